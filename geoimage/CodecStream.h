#pragma once
// The gzip stream layer beneath Codec: what turns the codec's decompressed
// bytes into the file's compressed section and back. Internal to the engine
// (not installed); Codec.cpp is its only user.
//
// Reading (CodecInput) accepts every stream zlib's gzip file layer accepts
// (one or several members, plain bytes, a cut or damaged stream) and gives
// exactly what that layer gives. Writing (CodecOutput) produces one gzip
// member for the whole stream, which any reader that inflates once to the
// end of the stream reads whole.

#include "Codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

struct libdeflate_decompressor;

namespace octree_engine
{

// Faults in the whole pages of a large block of C-allocator storage about
// to be written, in one call rather than one fault per 4 KiB page: a load
// writes each of its large blocks once, front to back. Only advice: where
// the system has none to give (MADV_POPULATE_WRITE is Linux 5.14), the
// pages come as they are written.
//
// Huge pages (MADV_HUGEPAGE) were measured and left to the system's default
// (bench/load_cold.sh, cold loads of terrain): they took a fifth off the
// median load at 512 x 512 and at 2048 x 2048, but some rounds stalled in
// the kernel while it found the pages, at up to 1.9 times the zlib inflate
// that the other rounds beat, at both sizes; without them no round passed
// 1.2.
inline void PrefaultLargeBlock(void* block, size_t bytes)
{
#if defined(MADV_POPULATE_WRITE)
    const uintptr_t page = 4096;
    if (bytes < ((size_t)1 << 20))
        return;
    const uintptr_t start = ((uintptr_t)block + page - 1) & ~(page - 1);
    const uintptr_t end = ((uintptr_t)block + bytes) & ~(page - 1);
    if (end > start)
        madvise((void*)start, end - start, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)bytes;
#endif
}

// A byte buffer in C-allocator storage: it grows without zero-filling what it
// adds, and a grown block of mmap size is remapped rather than copied.
struct CodecBuffer
{
    unsigned char* m_data = nullptr; // owned
    size_t m_size = 0;               // bytes in use
    size_t m_cap = 0;                // bytes allocated
    bool m_prefault = false;         // every byte it grows by is written next

    CodecBuffer() = default;
    CodecBuffer(const CodecBuffer&) = delete;
    CodecBuffer& operator=(const CodecBuffer&) = delete;
    ~CodecBuffer() { free(m_data); }

    // False, with the buffer as it was, when memory runs out.
    bool Reserve(size_t n)
    {
        if (n <= m_cap)
            return true;
        size_t cap = std::max(n, m_cap + m_cap / 2);
        unsigned char* p = (unsigned char*)realloc(m_data, cap);
        if (!p)
            return false;
        if (m_prefault)
            PrefaultLargeBlock(p + m_size, cap - m_size);
        m_data = p;
        m_cap = cap;
        return true;
    }
};

// The error number a failed refill gives for damaged compressed data (not
// a failed system call, so no errno value).
const int CODEC_CORRUPT = -1;

enum CodecRefill
{
    REFILL_MORE,   // the window holds new bytes
    REFILL_END,    // no more bytes; the window keeps the unread ones
    REFILL_FAILED, // a read or data error (errno value returned beside it)
};


// The codec section of one Load and its decompression. The section is read
// from the descriptor into m_packed and decompressed in one of three ways:
//   PLAIN    not gzip (no magic in the first two bytes): the bytes themselves,
//            as zlib's gzip layer passes them through;
//   INFLATE  zlib's streaming inflate, member after member, ending where the
//            input ends (a cut stream) or at bytes after a member that are not
//            another member (ignored): the gzip layer's rules exactly;
//   MEMBERS  libdeflate, one whole member per call, with the whole section in
//            memory. Any member it cannot decode as zlib would is handed to
//            INFLATE from that member's first byte.
// The header is read through INFLATE; once it is known to be sound, the rest
// of the section is read (within the memory budget) and decoding starts over
// in MEMBERS, dropping the bytes the codec already took.
struct CodecInput
{
    enum Mode
    {
        PLAIN,
        INFLATE,
        MEMBERS,
    };

    int m_fd = -1;          // the duplicate Load reads; Load closes it
    bool m_fdend = false;   // the descriptor reached its end, or a read failed
    int m_readerrno = 0;    // errno of that failed read
    CodecBuffer m_packed;        // section bytes read, from section offset m_base
                                 // (a load's buffers are written whole: prefaulted)
    size_t m_pos = 0;       // first byte of m_packed not yet used
    uint64_t m_base = 0;    // > 0 once used bytes were dropped to read more
    Mode m_mode = PLAIN;
    z_stream m_z{};
    bool m_zready = false;
    bool m_probing = true;  // reading the header: small inflate refills
    libdeflate_decompressor* m_decompressor = nullptr;
    CodecBuffer m_stage;         // decompressed bytes (INFLATE, MEMBERS)
    uint64_t m_produced = 0; // decompressed bytes produced, skipped ones included
    uint64_t m_skip = 0;     // decompressed bytes still to drop (MEMBERS restart)
    size_t m_stagelimit = 0; // MEMBERS: the most one member may decompress to
    size_t m_memberguess = CODEC_MEMBER_BYTES; // MEMBERS: room tried first
    CodecRefill m_pending = REFILL_MORE; // REFILL_END or _FAILED once reached
    int m_pendingerrno = 0;
    bool m_memberend = false; // INFLATE ends with the member (its check read)
    bool m_inmember = false;  // INFLATE is inside a member (its end not reached)
    bool m_cutmember = false; // the input ended inside a member

    CodecInput();
    ~CodecInput();

    size_t Unused() const { return m_packed.m_size - m_pos; }

    // Appends up to `chunk` bytes of the descriptor to m_packed; at the end of
    // the file or a failed read, m_fdend.
    void ReadMore(size_t chunk);

    // Makes n unused bytes available if the section has them, dropping the
    // used ones first.
    bool Want(size_t n);

    // Reads the first bytes and picks PLAIN or INFLATE as zlib's gzip layer
    // would. False when zlib cannot be set up (out of memory).
    bool Start();

    // Switches to MEMBERS once the header promised streamBytes decompressed
    // bytes, of which the codec has taken `consumed`. Only a section that is
    // still whole in memory, or can be read whole within `budget` bytes
    // together with the member buffer, is taken; otherwise INFLATE goes on.
    void TakeWholeSection(uint64_t streamBytes, uint64_t consumed, uint64_t budget);

    // Zlib's streaming inflate into out[0, room): the bytes produced. Sets
    // m_pending where the stream ends (end of input, a cut member, bytes after
    // a member that are not another) or fails (damaged data, a failed read).
    size_t Inflate(unsigned char* out, size_t room);

    // Hands the member at m_pos to zlib, which reproduces the gzip layer's
    // partial result for it.
    size_t InflateFromHere(unsigned char* out, size_t room);

    // libdeflate: the next member, whole, into out (room for m_stagelimit
    // bytes is made on demand). Returns its size; 0 also for an empty member.
    size_t Member(size_t have);

    // Puts the window's unread bytes win[inpos, inend) first and new bytes
    // after them. On REFILL_END the window holds just the unread bytes.
    CodecRefill Next(const unsigned char*& win, size_t& inpos, size_t& inend, int& errnum);
};

// Save's output: the encoded stream is gathered whole and compressed in one
// libdeflate call, at m_level, into one gzip member (a single call both
// compresses best and, of the ways to write one member, costs least). When
// the whole stream and its compressed copy would not fit the memory limit
// (geoimage/LoadLimit.h), or memory runs out, the stream is compressed as it
// comes through zlib's deflate at level 9 instead: still one member, in
// constant memory, at zlib's speed.
struct CodecOutput
{
    int m_fd = -1; // the duplicate Save writes; Save closes it
    bool m_failed = false;
    int m_level = 6;          // libdeflate's level for the whole stream
    bool m_streaming = false; // zlib, chunk by chunk
    CodecBuffer m_raw;             // whole: the stream so far; streaming: one chunk
    CodecBuffer m_packed;          // compressed bytes not yet written
    z_stream m_z{};
    bool m_zready = false;

    CodecOutput() = default;
    CodecOutput(const CodecOutput&) = delete;
    CodecOutput& operator=(const CodecOutput&) = delete;
    ~CodecOutput();

    // Prepares a stream of streamBytes decompressed bytes (a hint: more may
    // come), gathered whole when `whole` (CodecSaveGathersWhole) and memory
    // allows, else compressed as it comes. False when not even the
    // streaming path can be set up (errno set).
    bool Open(int fd, uint64_t streamBytes, bool whole);

    // Where the next encoded bytes go, with room for `room` of them (at least
    // 1). Throws std::bad_alloc when memory runs out.
    unsigned char* Take(size_t& room);

    // Accepts the first `length` bytes of the region Take gave.
    void Submit(size_t length);

    // Compresses what is left and writes the member. False after any failure,
    // reported on stderr.
    bool Close();

private:
    bool StartStreaming();
    bool Deflate(const unsigned char* data, size_t length, int flush);
};

} // namespace octree_engine
