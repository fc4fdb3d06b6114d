#include "Codec.h"
#include "FdIo.h"

#include <libdeflate.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace octree_engine
{

bool g_codecPortableDecode = false;
int g_codecLevel = 6;

namespace
{

// Reading. ReadInt on a caller's gzip stream asks gzread for this much at a
// time; zlib drops what it decoded in a call that ends in a data error, so
// the size also bounds what a damaged stream loses ahead of the damage.
const size_t GZ_READ_BYTES = 16 * 1024;
// Section bytes Load reads before it knows the header, then per later read.
// The streaming path holds about these two, its 16 KiB refill and zlib's 44
// KiB: within the fixed part of the load's count (geoimage/LoadLimit.cpp).
const size_t FIRST_READ = 64 * 1024;
const size_t READ_CHUNK = 128 * 1024;
// Decompressed bytes per refill of zlib's streaming inflate, the size of the
// gzread calls of earlier versions: a refill that ends in a data error
// delivers nothing, as such a gzread call did. While the header is read, only
// a few, since the rest is decompressed again by libdeflate.
const size_t INFLATE_STAGE = 16 * 1024;
const size_t INFLATE_PROBE = 64;
// Most decompressed bytes read past the last needed one to reach the end of
// its member and check it.
const size_t CHECK_BYTES = 64 * 1024;
// Room beyond the stream size the header promises, for a member that holds a
// few bytes more than the raster needs; larger excess goes through zlib.
const size_t STAGE_SLACK = 64 * 1024;

// Values of one flat chunk: pixels are decoded through an interleaved block of
// this many samples and then scattered to their channels.
const size_t FLAT_CHUNK = 16 * 1024;

// Only the word-swapping fast path depends on the host's byte order; every
// other path assembles values from bytes with shifts.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const bool LITTLE_ENDIAN_HOST = true;
#else
const bool LITTLE_ENDIAN_HOST = false;
#endif

inline uint32_t Load32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Decodes n samples of `bytes` bytes each, big-endian, sign-extended.
void Decode(const unsigned char* p, int32_t* dst, size_t n, int bytes)
{
    switch (bytes)
    {
    case 4:
    {
        size_t i = 0;
        if (LITTLE_ENDIAN_HOST && !g_codecPortableDecode)
        {
            // Two samples per 64-bit swap. On a little-endian host the swap
            // turns eight stream bytes into their big-endian value, which
            // holds the two samples in reverse order; the rotation restores
            // it, and the store puts the low half (the first sample) first.
            // Measured: some 15% faster than two 32-bit stores.
            for (; i + 2 <= n; i += 2)
            {
                uint64_t v;
                memcpy(&v, p + 4 * i, 8);
                v = __builtin_bswap64(v);
                v = v << 32 | v >> 32;
                memcpy(dst + i, &v, 8);
            }
        }
        for (; i < n; ++i)
            dst[i] = (int32_t)Load32(p + 4 * i);
        break;
    }
    case 3:
        for (size_t i = 0; i < n; ++i, p += 3)
        {
            uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | (uint32_t)p[2];
            dst[i] = (int32_t)(p[0] & 0x80 ? v | 0xFF000000u : v);
        }
        break;
    case 2:
        for (size_t i = 0; i < n; ++i, p += 2)
            dst[i] = (int16_t)(uint16_t)((uint32_t)p[0] << 8 | (uint32_t)p[1]);
        break;
    default:
        for (size_t i = 0; i < n; ++i, ++p)
            dst[i] = (int8_t)p[0];
        break;
    }
}

// Encodes n samples as their low-order `bytes` bytes, most significant first.
void Encode(const int32_t* src, unsigned char* p, size_t n, int bytes)
{
    switch (bytes)
    {
    case 4:
        for (size_t i = 0; i < n; ++i, p += 4)
        {
            uint32_t v = (uint32_t)src[i];
            p[0] = (unsigned char)(v >> 24);
            p[1] = (unsigned char)(v >> 16);
            p[2] = (unsigned char)(v >> 8);
            p[3] = (unsigned char)v;
        }
        break;
    case 3:
        for (size_t i = 0; i < n; ++i, p += 3)
        {
            uint32_t v = (uint32_t)src[i];
            p[0] = (unsigned char)(v >> 16);
            p[1] = (unsigned char)(v >> 8);
            p[2] = (unsigned char)v;
        }
        break;
    case 2:
        for (size_t i = 0; i < n; ++i, p += 2)
        {
            uint32_t v = (uint32_t)src[i];
            p[0] = (unsigned char)(v >> 8);
            p[1] = (unsigned char)v;
        }
        break;
    default:
        for (size_t i = 0; i < n; ++i, ++p)
            p[0] = (unsigned char)(uint32_t)src[i];
        break;
    }
}

// Deinterleaves n pixels of N channels (or of `channels` when N is 0).
template <size_t N>
void Scatter(const int32_t* in, int32_t* const* out, size_t n, size_t channels = N)
{
    const size_t c = N ? N : channels;
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < c; ++j)
            out[j][k] = in[k * c + j];
}

// Largest power of two not above n (n >= 1).
int FloorPowerOfTwo(int n)
{
    int p = 1;
    while (p <= n / 2)
        p *= 2;
    return p;
}

} // namespace


namespace
{

bool IsGzipMagic(const unsigned char* p)
{
    return p[0] == 0x1f && p[1] == 0x8b;
}

// Processors this process may run on.
unsigned UsableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return (unsigned)CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// A byte buffer in C-allocator storage: it grows without zero-filling what it
// adds, and a grown block of mmap size is remapped rather than copied.
struct Buffer
{
    unsigned char* m_data = nullptr; // owned
    size_t m_size = 0;               // bytes in use
    size_t m_cap = 0;                // bytes allocated

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { free(m_data); }

    // False, with the buffer as it was, when memory runs out.
    bool Reserve(size_t n)
    {
        if (n <= m_cap)
            return true;
        size_t cap = std::max(n, m_cap + m_cap / 2);
        unsigned char* p = (unsigned char*)realloc(m_data, cap);
        if (!p)
            return false;
        m_data = p;
        m_cap = cap;
        return true;
    }
};

enum Refill
{
    REFILL_MORE,   // the window holds new bytes
    REFILL_END,    // no more bytes; the window keeps the unread ones
    REFILL_FAILED, // a read or data error (errno value returned beside it)
};

} // namespace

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
    Buffer m_packed;        // section bytes read, from section offset m_base
    size_t m_pos = 0;       // first byte of m_packed not yet used
    uint64_t m_base = 0;    // > 0 once used bytes were dropped to read more
    Mode m_mode = PLAIN;
    z_stream m_z{};
    bool m_zready = false;
    bool m_probing = true;  // reading the header: small inflate refills
    libdeflate_decompressor* m_decompressor = nullptr;
    Buffer m_stage;         // decompressed bytes (INFLATE, MEMBERS)
    uint64_t m_produced = 0; // decompressed bytes produced, skipped ones included
    uint64_t m_skip = 0;     // decompressed bytes still to drop (MEMBERS restart)
    size_t m_stagelimit = 0; // MEMBERS: the most one member may decompress to
    size_t m_memberguess = CODEC_MEMBER_BYTES; // MEMBERS: room tried first
    Refill m_pending = REFILL_MORE; // REFILL_END or _FAILED once reached
    int m_pendingerrno = 0;
    bool m_memberend = false; // INFLATE ends with the member (its check read)

    ~CodecInput()
    {
        if (m_zready)
            inflateEnd(&m_z);
        libdeflate_free_decompressor(m_decompressor);
    }

    size_t Unused() const { return m_packed.m_size - m_pos; }

    // Appends up to `chunk` bytes of the descriptor to m_packed; at the end of
    // the file or a failed read, m_fdend.
    void ReadMore(size_t chunk)
    {
        if (!m_packed.Reserve(m_packed.m_size + chunk))
        {
            m_fdend = true;
            m_readerrno = ENOMEM;
            return;
        }
        size_t got = ReadFully(m_fd, m_packed.m_data + m_packed.m_size, chunk, &m_readerrno);
        m_packed.m_size += got;
        if (got < chunk)
            m_fdend = true;
    }

    // Makes n unused bytes available if the section has them, dropping the
    // used ones first.
    bool Want(size_t n)
    {
        while (Unused() < n && !m_fdend)
        {
            if (m_pos > 0)
            {
                memmove(m_packed.m_data, m_packed.m_data + m_pos, Unused());
                m_packed.m_size = Unused();
                m_base += m_pos;
                m_pos = 0;
            }
            ReadMore(std::max(m_packed.m_size == 0 && m_base == 0 ? FIRST_READ : READ_CHUNK, n));
        }
        return Unused() >= n;
    }

    // Reads the first bytes and picks PLAIN or INFLATE as zlib's gzip layer
    // would. False when zlib cannot be set up (out of memory).
    bool Start()
    {
        Want(2);
        if (Unused() >= 2 && IsGzipMagic(m_packed.m_data))
        {
            if (inflateInit2(&m_z, 15 + 16) != Z_OK)
                return false;
            m_zready = true;
            m_mode = INFLATE;
        }
        return true;
    }

    // Switches to MEMBERS once the header promised streamBytes decompressed
    // bytes, of which the codec has taken `consumed`. Only a section that is
    // still whole in memory, or can be read whole within `budget` bytes
    // together with the member buffer, is taken; otherwise INFLATE goes on.
    void TakeWholeSection(uint64_t streamBytes, uint64_t consumed, uint64_t budget)
    {
        m_probing = false;
        if (m_mode != INFLATE || m_base != 0 || m_pending != REFILL_MORE)
            return;
        // A section is never much larger than its content: stored deflate
        // blocks add 5 bytes in 65535, a member 18. A larger one is padded
        // with something, and is read through the streaming path.
        const uint64_t most = streamBytes + streamBytes / 1024 + 64 * 1024;
        if (most + CODEC_MEMBER_BYTES + INFLATE_STAGE > budget)
            return;
        // A regular file is read to its end in one call, into a block of its size.
        struct stat st;
        off_t at = lseek(m_fd, 0, SEEK_CUR);
        if (fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size >= at &&
            (uint64_t)(st.st_size - at) + m_packed.m_size <= most)
            m_packed.Reserve(m_packed.m_size + (size_t)(st.st_size - at) + 1);
        while (!m_fdend && m_packed.m_size <= most)
        {
            size_t room = m_packed.m_cap - m_packed.m_size;
            size_t chunk = room >= READ_CHUNK ? room : std::max(READ_CHUNK, m_packed.m_size / 2);
            ReadMore((size_t)std::min<uint64_t>(chunk, most + 1 - m_packed.m_size)); // one byte past `most` tells

        }
        if (!m_fdend || m_readerrno || m_packed.m_size > most)
            return; // too large, or a failed read: zlib reports it where it happened
        m_decompressor = libdeflate_alloc_decompressor();
        if (!m_decompressor)
            return;
        m_stagelimit = (size_t)std::min<uint64_t>(streamBytes + STAGE_SLACK, budget - m_packed.m_size - INFLATE_STAGE);
        // The last member's size (its trailer's last field, modulo 2^32) sizes
        // the first try too: a file of one member, as earlier versions wrote,
        // is then decompressed once, not tried at 1 MiB first.
        if (m_packed.m_size >= 4)
        {
            const unsigned char* t = m_packed.m_data + m_packed.m_size - 4;
            const size_t last = (size_t)((uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24);
            if (last > m_memberguess && last <= m_stagelimit)
                m_memberguess = last;
        }
        m_mode = MEMBERS;
        m_pos = 0;
        m_skip = consumed;
        m_produced = 0;
    }

    // Zlib's streaming inflate into out[0, room): the bytes produced. Sets
    // m_pending where the stream ends (end of input, a cut member, bytes after
    // a member that are not another) or fails (damaged data, a failed read).
    size_t Inflate(unsigned char* out, size_t room)
    {
        m_z.next_out = out;
        m_z.avail_out = (uInt)std::min<size_t>(room, UINT_MAX);
        while (m_z.avail_out > 0 && m_pending == REFILL_MORE)
        {
            if (!Want(1))
            {
                m_pending = m_readerrno ? REFILL_FAILED : REFILL_END;
                m_pendingerrno = m_readerrno;
                break;
            }
            m_z.next_in = m_packed.m_data + m_pos;
            m_z.avail_in = (uInt)std::min<size_t>(Unused(), UINT_MAX);
            int ret = inflate(&m_z, Z_NO_FLUSH);
            m_pos = (size_t)(m_z.next_in - m_packed.m_data);
            if (ret == Z_STREAM_END)
            {
                if (m_memberend)
                    m_pending = REFILL_END;
                else if (Want(2) && IsGzipMagic(m_packed.m_data + m_pos))
                    inflateReset(&m_z);
                else
                {
                    m_pending = m_readerrno ? REFILL_FAILED : REFILL_END;
                    m_pendingerrno = m_readerrno;
                }
            }
            else if (ret != Z_OK && ret != Z_BUF_ERROR)
            {
                m_pending = REFILL_FAILED; // damaged data, not a failed system call
                m_pendingerrno = EIO;
            }
        }
        if (m_pending == REFILL_FAILED)
            return 0; // what came with the damage may be damaged too
        size_t got = room - m_z.avail_out;
        m_produced += got;
        return got;
    }

    // Hands the member at m_pos to zlib, which reproduces the gzip layer's
    // partial result for it.
    size_t InflateFromHere(unsigned char* out, size_t room)
    {
        m_mode = INFLATE;
        inflateReset(&m_z);
        return Inflate(out, room);
    }

    // libdeflate: the next member, whole, into out (room for m_stagelimit
    // bytes is made on demand). Returns its size; 0 also for an empty member.
    size_t Member(size_t have)
    {
        const size_t left = Unused();
        if (left < 2 || !IsGzipMagic(m_packed.m_data + m_pos))
        {
            m_pending = REFILL_END; // the end, or bytes after a member that gzread ignores
            return 0;
        }
        // zlib checks the optional header CRC; libdeflate skips it.
        const bool headerCrc = left > 3 && (m_packed.m_data[m_pos + 3] & 0x02);
        size_t room = std::min(m_stagelimit, m_memberguess);
        for (;;)
        {
            if (headerCrc || !m_stage.Reserve(have + std::max(room, INFLATE_STAGE)))
                break;
            size_t used = 0, got = 0;
            libdeflate_result r = libdeflate_gzip_decompress_ex(m_decompressor, m_packed.m_data + m_pos, left,
                                                                m_stage.m_data + have, room, &used, &got);
            if (r == LIBDEFLATE_SUCCESS)
            {
                m_pos += used;
                m_produced += got;
                m_memberguess = std::max(m_memberguess, got);
                return got;
            }
            if (r != LIBDEFLATE_INSUFFICIENT_SPACE || room >= m_stagelimit)
                break;
            room = m_stagelimit; // a member larger than the ones seen so far
        }
        if (!m_stage.Reserve(have + INFLATE_STAGE))
        {
            m_pending = REFILL_FAILED;
            m_pendingerrno = ENOMEM;
            return 0;
        }
        return InflateFromHere(m_stage.m_data + have, INFLATE_STAGE);
    }

    // Puts the window's unread bytes win[inpos, inend) first and new bytes
    // after them. On REFILL_END the window holds just the unread bytes.
    Refill Next(const unsigned char*& win, size_t& inpos, size_t& inend, int& errnum)
    {
        const size_t have = inend - inpos;
        if (m_memberend && m_mode != INFLATE)
            return REFILL_END; // plain bytes have no check; libdeflate checked whole members
        if (m_mode == PLAIN)
        {
            // The window is m_packed itself.
            if (win)
                m_pos = inpos;
            if (Unused() <= have)
                Want(have + 1);
            win = m_packed.m_data;
            inpos = m_pos;
            inend = m_packed.m_size;
            if (Unused() > have)
                return REFILL_MORE;
            errnum = m_readerrno;
            return m_readerrno ? REFILL_FAILED : REFILL_END;
        }
        // The unread bytes are in m_stage already (the window is m_stage
        // whenever it holds any): to its front, which a growing block keeps.
        if (have)
            memmove(m_stage.m_data, win + inpos, have);
        if (!m_stage.Reserve(have + INFLATE_STAGE))
        {
            errnum = ENOMEM;
            return REFILL_FAILED;
        }
        win = m_stage.m_data;
        inpos = 0;
        inend = have;
        for (;;)
        {
            if (m_pending != REFILL_MORE)
            {
                errnum = m_pendingerrno;
                return m_pending;
            }
            size_t got = m_mode == MEMBERS
                             ? Member(have)
                             : Inflate(m_stage.m_data + have, m_probing ? INFLATE_PROBE : INFLATE_STAGE);
            win = m_stage.m_data; // Member may have moved it
            size_t start = have;
            if (m_skip > 0)
            {
                assert(have == 0); // set only with an empty window
                size_t drop = (size_t)std::min<uint64_t>(m_skip, got);
                m_skip -= drop;
                start = drop;
            }
            if (have + got > start)
            {
                inpos = have ? 0 : start;
                inend = have + got;
                return REFILL_MORE;
            }
        }
    }
};

// Save's gzip members: each slot takes CODEC_MEMBER_BYTES encoded bytes and
// compresses them with its own compressor, on a thread of its own when the
// machine has more than one core. Members are written in the order they were
// filled; a slot is refilled only after its member was written, so at most
// m_count members are in memory.
struct CodecSlot
{
    Buffer m_raw;        // encoded bytes, CODEC_MEMBER_BYTES allocated
    size_t m_rawlen = 0;
    Buffer m_packed;     // the compressed member
    size_t m_packedlen = 0;
    libdeflate_compressor* m_compressor = nullptr;
    std::thread m_worker;
    bool m_busy = false; // holds a member not yet written

    ~CodecSlot()
    {
        if (m_worker.joinable())
            m_worker.join();
        libdeflate_free_compressor(m_compressor);
    }

    void Compress()
    {
        m_packedlen = libdeflate_gzip_compress(m_compressor, m_raw.m_data, m_rawlen, m_packed.m_data, m_packed.m_cap);
    }
};

struct CodecOutput
{
    int m_fd = -1; // the duplicate Save writes; Save closes it
    bool m_failed = false;
    std::unique_ptr<CodecSlot[]> m_slots;
    size_t m_count = 0;
    size_t m_next = 0; // slot filled next
    bool m_threads = false;

    // Slots for a stream of streamBytes decompressed bytes. False when memory
    // runs out (errno set).
    bool Open(int fd, uint64_t streamBytes)
    {
        m_fd = fd;
        const uint64_t members = (streamBytes + CODEC_MEMBER_BYTES - 1) / CODEC_MEMBER_BYTES;
        const unsigned cores = UsableCores();
        m_threads = cores > 1 && members > 1;
        m_count = m_threads ? (size_t)std::min<uint64_t>(cores + 1, members) : 1;
        m_slots.reset(new CodecSlot[m_count]);
        const int level = std::min(12, std::max(0, g_codecLevel));
        for (size_t i = 0; i < m_count; ++i)
        {
            CodecSlot& slot = m_slots[i];
            slot.m_compressor = libdeflate_alloc_compressor(level);
            if (!slot.m_compressor ||
                !slot.m_raw.Reserve(CODEC_MEMBER_BYTES) ||
                !slot.m_packed.Reserve(libdeflate_gzip_compress_bound(slot.m_compressor, CODEC_MEMBER_BYTES)))
            {
                errno = ENOMEM;
                return false;
            }
        }
        return true;
    }

    // Waits for the slot's member and writes it.
    void Retire(CodecSlot& slot)
    {
        if (!slot.m_busy)
            return;
        if (slot.m_worker.joinable())
            slot.m_worker.join();
        slot.m_busy = false;
        if (m_failed)
            return;
        if (slot.m_packedlen == 0)
        {
            fprintf(stderr, "Codec::Save: compression failed\n");
            m_failed = true;
        }
        else if (!WriteFully(m_fd, slot.m_packed.m_data, slot.m_packedlen))
        {
            perror("Codec::Save");
            m_failed = true;
        }
    }

    // The buffer of the next member, CODEC_MEMBER_BYTES long.
    unsigned char* Take()
    {
        CodecSlot& slot = m_slots[m_next];
        Retire(slot);
        return slot.m_raw.m_data;
    }

    // Compresses the first `length` bytes of the buffer Take gave.
    void Submit(size_t length)
    {
        CodecSlot& slot = m_slots[m_next];
        m_next = (m_next + 1) % m_count;
        slot.m_rawlen = length;
        slot.m_packedlen = 0;
        slot.m_busy = true;
        if (m_failed)
            return;
        if (m_threads)
        {
            try
            {
                slot.m_worker = std::thread(&CodecSlot::Compress, &slot);
                return;
            }
            catch (const std::system_error&)
            {
                // No thread to be had: compress here.
            }
        }
        slot.Compress();
    }

    // Writes every member still in flight, oldest first. False after any failure.
    bool Close()
    {
        for (size_t i = 0; i < m_count; ++i)
            Retire(m_slots[(m_next + i) % m_count]);
        return !m_failed;
    }
};

void Codec::Init(int width, int height, int channels, int bits)
{
    assert(width >= 0 && height >= 0 && channels >= 0);
    m_width = width;
    m_height = height;
    m_nchannels = channels;
    m_samplebytes = bits / 8;
    m_channels.resize((size_t)channels);
    for (std::vector<int32_t>& channel : m_channels)
        channel.resize((size_t)width * (size_t)height); // new samples value-initialised: 0
}

// Makes at least `want` unread bytes available if the stream has them;
// returns the unread byte count. A failure of the source is reported once
// and ends the stream: a damaged stream stays damaged, and zlib's errors are
// sticky.
size_t Codec::Fill(size_t want)
{
    size_t have = m_inend - m_inpos;
    while (have < want && !m_ineof)
    {
        int errnum = 0;
        Refill status = REFILL_END;
        if (m_input)
            status = m_input->Next(m_win, m_inpos, m_inend, errnum);
        else if (m_gz)
        {
            if (m_in.empty())
                m_in.assign(GZ_READ_BYTES + 4, 0); // room for a read behind up to 3 unread bytes
            if (have)
                memmove(m_in.data(), m_win + m_inpos, have);
            m_win = m_in.data();
            m_inpos = 0;
            m_inend = have;
            int got = gzread(m_gz, m_in.data() + have, (unsigned)GZ_READ_BYTES);
            status = got > 0 ? REFILL_MORE : got == 0 ? REFILL_END : REFILL_FAILED;
            if (got > 0)
                m_inend += (size_t)got;
            else if (got < 0)
            {
                int code = Z_OK;
                gzerror(m_gz, &code);
                errnum = code == Z_ERRNO ? errno : EIO; // EIO: damaged data, not a failed system call
            }
        }
        if (status == REFILL_END)
            m_ineof = true;
        else if (status == REFILL_FAILED)
        {
            errno = errnum;
            perror("Codec::ReadInt");
            m_ok = false;
            m_ineof = true;
            m_inpos = m_inend = 0;
        }
        have = m_inend - m_inpos;
    }
    return have;
}

int Codec::ReadInt(gzFile stream, int n)
{
    if (stream != m_gz)
    {
        m_gz = stream;
        m_win = nullptr;
        m_inpos = m_inend = 0;
        m_ineof = false;
    }
    return ReadValue(n);
}

int Codec::ReadValue(int n)
{
    assert(n >= 1 && n <= 4);
    if (!m_ok)
        return 0;
    size_t have = Fill((size_t)n);
    if (!m_ok)
        return 0;
    if (have == 0)
    {
        m_ok = false;
        fprintf(stderr, "Codec::ReadInt: premature EOF\n");
        return 0;
    }
    // A value cut short by the end of the stream keeps the bytes that came in
    // its high-order places; the missing low-order bytes count as 0. It is
    // still an early end: not every value arrived.
    unsigned char buf[4] = {0, 0, 0, 0};
    size_t got = std::min(have, (size_t)n);
    memcpy(buf + 4 - n, m_win + m_inpos, got);
    m_inpos += got;
    if (got < (size_t)n)
    {
        m_ok = false;
        fprintf(stderr, "Codec::ReadInt: premature EOF\n");
    }
    if (n <= 3 && (buf[4 - n] & 0x80))
        memset(buf, 0xFF, (size_t)(4 - n));
    return (int32_t)Load32(buf);
}

// Reads `count` consecutive samples; bit for bit what as many ReadValue calls
// would give, but whole runs are decoded straight from the window.
void Codec::ReadRun(int32_t* dst, size_t count)
{
    const size_t bytes = (size_t)m_samplebytes;
    while (count > 0)
    {
        if (!m_ok)
        {
            std::fill(dst, dst + count, 0);
            return;
        }
        size_t whole = Fill(bytes) / bytes;
        if (whole == 0)
        {
            // End of stream (or error) inside or right at this sample.
            *dst++ = ReadValue((int)bytes);
            --count;
            continue;
        }
        size_t n = std::min(whole, count);
        Decode(m_win + m_inpos, dst, n, (int)bytes);
        m_inpos += n * bytes;
        dst += n;
        count -= n;
    }
}

// Hands the full member buffer to the compressor and takes the next one.
void Codec::Flush()
{
    m_output->Submit(m_outlen);
    m_out = m_output->Take();
    m_outlen = 0;
}

void Codec::WriteInt(uint32_t value, int n)
{
    if (m_outcap - m_outlen < (size_t)n)
        Flush();
    int32_t v = (int32_t)value;
    Encode(&v, m_out + m_outlen, 1, n);
    m_outlen += (size_t)n;
}

void Codec::WriteRun(const int32_t* src, size_t count)
{
    const size_t bytes = (size_t)m_samplebytes;
    while (count > 0)
    {
        size_t room = (m_outcap - m_outlen) / bytes;
        if (room == 0)
        {
            Flush();
            continue;
        }
        size_t n = std::min(room, count);
        Encode(src, m_out + m_outlen, n, (int)bytes);
        m_outlen += n * bytes;
        src += n;
        count -= n;
    }
}

bool Codec::Load(int fd, size_t extraPerSample)
{
    m_ok = true;
    int copy = dup(fd);
    if (copy < 0)
    {
        perror("Codec::Load");
        return false;
    }
    CodecInput input;
    input.m_fd = copy;
    if (!input.Start())
    {
        errno = ENOMEM;
        perror("Codec::Load");
        close(copy);
        return false;
    }
    m_input = &input;
    m_gz = nullptr;
    m_win = nullptr;
    m_inpos = m_inend = 0;
    m_ineof = false;
    auto finish = [&](bool result) {
        m_input = nullptr;
        m_win = nullptr;
        m_inpos = m_inend = 0;
        close(copy);
        return result;
    };

    int codec = ReadValue(4);
    if (codec != CODEC_FLAT && codec != CODEC_PYRAMID)
    {
        fprintf(stderr, "Codec::Load: unknown codec %d\n", codec);
        return finish(false);
    }
    int width = ReadValue(4);
    int height = ReadValue(4);
    int channels = ReadValue(4);
    int bits = ReadValue(1);
    // Fewer than 8 bits would be samples of 0 bytes: nothing could be read.
    if (width < 1 || height < 1 || channels < 1 || bits < 8 || bits > 32)
    {
        fprintf(stderr, "Codec::Load: invalid image dimensions (%dx%dx%dx%dbpp)\n", width, height,
                channels, bits);
        return finish(false);
    }
    // Everything the load will hold, counted from the header before anything
    // is allocated: a few bytes of header must not commit the machine's
    // memory. Sample indices are 64-bit, so the limit is the only bound.
    if (CodecLoadBytes(codec, width, height, channels, extraPerSample) > CodecMaxBytes())
    {
        fprintf(stderr, "Codec::Load: image too large (%dx%dx%dx%dbpp)\n", width, height, channels,
                bits);
        return finish(false);
    }

    int bw = 0, bh = 0;
    if (codec == CODEC_PYRAMID)
    {
        // Read ahead of Init so that a rejected stream leaves the buffer as it was.
        bw = ReadValue(4);
        bh = ReadValue(4);
        // A block size cut short by the end of the stream is an early end,
        // like any other: the raster decodes as zeros.
        if (m_ok && (bw < 1 || bw > width || bh < 1 || bh > height) && Fill(1) == 0 && m_ok)
        {
            m_ok = false;
            fprintf(stderr, "Codec::ReadInt: premature EOF\n");
        }
        if (m_ok && (bw < 1 || bw > width || bh < 1 || bh > height))
        {
            fprintf(stderr, "Codec::Load: invalid pyramid block size (%dx%d) for %dx%d image\n", bw, bh,
                    width, height);
            return finish(false);
        }
    }

    // The header is sound: the rest of the section may be read whole, within
    // what the memory limit leaves beside the codec's own buffers. (The
    // caller's extraPerSample comes after Load, when the section is gone.)
    const uint64_t samples = (uint64_t)width * (uint64_t)height;
    const uint64_t streamBytes =
        17 + (codec == CODEC_PYRAMID ? 8 : 0) + samples * (uint64_t)channels * (uint64_t)(bits / 8);
    if (m_ok)
    {
        const uint64_t limit = CodecMaxBytes();
        const uint64_t held = CodecLoadBytes(codec, width, height, channels, 0);
        input.TakeWholeSection(streamBytes, input.m_produced - (m_inend - m_inpos),
                               limit > held ? limit - held : 0);
        if (input.m_mode == CodecInput::MEMBERS)
        {
            m_win = nullptr; // decoding starts over behind the header
            m_inpos = m_inend = 0;
        }
    }

    // Memory the limit allows but the machine does not give fails this load,
    // not the program; the buffer is then restored as it was.
    std::vector<std::vector<int32_t>> previous;
    previous.swap(m_channels);
    const int previousSize[4] = {m_width, m_height, m_nchannels, m_samplebytes};
    try
    {
        Init(width, height, channels, bits);
        if (codec == CODEC_FLAT)
            LoadFlat();
        else if (m_ok)
            LoadPyramid(bw, bh);
        // else: ended inside BW/BH, and Init left every sample 0
    }
    catch (const std::exception&)
    {
        fprintf(stderr, "Codec::Load: out of memory for %dx%dx%dx%dbpp image\n", width, height, channels,
                bits);
        m_channels.swap(previous);
        m_width = previousSize[0];
        m_height = previousSize[1];
        m_nchannels = previousSize[2];
        m_samplebytes = previousSize[3];
        return finish(false);
    }

    // Every value is in. On the streaming path the member the last one came
    // from may hold damage that only its check value shows: read on to its
    // end (a bounded way), so that a damaged stream is not taken as whole.
    if (m_ok && input.m_mode == CodecInput::INFLATE)
    {
        input.m_memberend = true;
        size_t checked = 0;
        while (m_ok && !m_ineof && checked < CHECK_BYTES)
        {
            m_inpos = m_inend;
            checked += Fill(1);
        }
    }
    return finish(true);
}

bool Codec::Save(int fd, int codec)
{
    m_ok = true;
    // Checked before anything is written: a rejected id leaves the file untouched.
    if (codec != CODEC_FLAT && codec != CODEC_PYRAMID)
    {
        fprintf(stderr, "Codec::Save: unknown codec %d\n", codec);
        return false;
    }
    assert(m_samplebytes >= 1 && m_samplebytes <= 4);
    assert((int)m_channels.size() == m_nchannels);
    for (const std::vector<int32_t>& channel : m_channels)
        assert(channel.size() == (size_t)m_width * (size_t)m_height && "Save: channel not sized by Init");
    if (m_samplebytes < 1 || m_samplebytes > 4)
    {
        fprintf(stderr, "Codec::Save: cannot store %d-byte samples\n", m_samplebytes);
        return false;
    }
    int copy = dup(fd);
    if (copy < 0)
    {
        perror("Codec::Save");
        return false;
    }

    if (codec == CODEC_PYRAMID && (m_width < 4 || m_height < 4))
    {
        fprintf(stderr, "Codec::Save: reverting to CODEC_FLAT for %dx%d\n", m_width, m_height);
        codec = CODEC_FLAT;
    }

    const uint64_t streamBytes = 17 + (codec == CODEC_PYRAMID ? 8 : 0) +
                                 (uint64_t)m_width * (uint64_t)m_height * (uint64_t)m_nchannels *
                                     (uint64_t)m_samplebytes;
    bool ok;
    {
        CodecOutput output;
        ok = output.Open(copy, streamBytes);
        if (!ok)
            perror("Codec::Save");
        else
        {
            m_output = &output;
            m_out = output.Take();
            m_outcap = CODEC_MEMBER_BYTES;
            m_outlen = 0;
            // The pyramid's level arrays are allocated here: memory that
            // cannot be had fails the save, not the program.
            try
            {
                WriteInt((uint32_t)codec, 4);
                WriteInt((uint32_t)m_width, 4);
                WriteInt((uint32_t)m_height, 4);
                WriteInt((uint32_t)m_nchannels, 4);
                WriteInt((uint32_t)(m_samplebytes * 8), 1);
                if (codec == CODEC_FLAT)
                    SaveFlat();
                else
                    SavePyramid();
                if (m_outlen)
                    output.Submit(m_outlen);
                ok = output.Close();
            }
            catch (const std::exception&)
            {
                fprintf(stderr, "Codec::Save: out of memory for %dx%dx%dx%dbpp image\n", m_width, m_height,
                        m_nchannels, m_samplebytes * 8);
                ok = false;
            }
            m_output = nullptr;
            m_out = nullptr;
            m_outlen = m_outcap = 0;
        }
    }
    if (close(copy) != 0 && ok)
    {
        perror("Codec::Save");
        ok = false;
    }
    return ok;
}

void Codec::LoadFlat()
{
    const size_t channels = (size_t)m_nchannels;
    const size_t pixels = (size_t)m_width * (size_t)m_height;
    const size_t chunk = std::max<size_t>(1, FLAT_CHUNK / channels);
    std::vector<int32_t> block(chunk * channels);
    std::vector<int32_t*> out(channels);
    for (size_t i = 0; i < pixels; i += chunk)
    {
        size_t n = std::min(chunk, pixels - i);
        ReadRun(block.data(), n * channels);
        for (size_t c = 0; c < channels; ++c)
            out[c] = m_channels[c].data() + i;
        if (channels == 8) // the GeoImage layout, with a loop the compiler unrolls
            Scatter<8>(block.data(), out.data(), n);
        else
            Scatter<0>(block.data(), out.data(), n, channels);
    }
}

void Codec::SaveFlat()
{
    const size_t channels = (size_t)m_nchannels;
    const size_t pixels = (size_t)m_width * (size_t)m_height;
    if (channels == 0)
        return;
    const size_t chunk = std::max<size_t>(1, FLAT_CHUNK / channels);
    std::vector<int32_t> block(chunk * channels);
    std::vector<const int32_t*> in(channels);
    for (size_t i = 0; i < pixels; i += chunk)
    {
        size_t n = std::min(chunk, pixels - i);
        for (size_t c = 0; c < channels; ++c)
            in[c] = m_channels[c].data() + i;
        int32_t* p = block.data();
        for (size_t k = 0; k < n; ++k)
            for (size_t c = 0; c < channels; ++c)
                *p++ = in[c][k];
        WriteRun(block.data(), n * channels);
    }
}

void Codec::LoadPyramid(int bw, int bh)
{
    const size_t w = (size_t)m_width, h = (size_t)m_height;
    for (std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < (size_t)bh; ++y)
            ReadRun(channel.data() + y * w + (size_t)bw, w - (size_t)bw);
        ReadRun(channel.data() + (size_t)bh * w, (h - (size_t)bh) * w);
    }
    LoadLevel(bw, bh);
}

void Codec::SavePyramid()
{
    const int bw = FloorPowerOfTwo(m_width), bh = FloorPowerOfTwo(m_height);
    const size_t w = (size_t)m_width, h = (size_t)m_height;
    WriteInt((uint32_t)bw, 4);
    WriteInt((uint32_t)bh, 4);
    for (const std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < (size_t)bh; ++y)
            WriteRun(channel.data() + y * w + (size_t)bw, w - (size_t)bw);
        WriteRun(channel.data() + (size_t)bh * w, (h - (size_t)bh) * w);
    }
    SaveLevel(bw, bh);
}

// Level layout inside the corner (row stride W), after the transform:
//
//     +---------+---------+
//     | a       | b - a   |   rows 0 .. hh-1
//     +---------+---------+
//     | d1 - a  | d2 - a  |   rows hh .. bh-1
//     +---------+---------+
//
// The top-left quadrant is the next coarser level. Written after it: the
// top-right quadrant row by row, then the bottom rows whole.
void Codec::SaveLevel(int bw, int bh)
{
    const size_t w = (size_t)m_width;
    if (bw <= 1 || bh <= 1)
    {
        for (std::vector<int32_t>& channel : m_channels)
            for (size_t y = 0; y < (size_t)bh; ++y)
                WriteRun(channel.data() + y * w, (size_t)bw);
        return;
    }
    const size_t hw = (size_t)bw / 2, hh = (size_t)bh / 2, tw = (size_t)bw;
    std::vector<int32_t> t((size_t)bw * (size_t)bh, 0);
    for (std::vector<int32_t>& channel : m_channels)
    {
        int32_t* s = channel.data();
        for (size_t y = 0; y < hh; ++y)
        {
            const int32_t* row0 = s + 2 * y * w;
            const int32_t* row1 = row0 + w;
            int32_t* top = t.data() + y * tw;
            int32_t* bottom = t.data() + (hh + y) * tw;
            for (size_t x = 0; x < hw; ++x)
            {
                uint32_t a = (uint32_t)row0[2 * x];
                top[x] = (int32_t)a;
                top[hw + x] = (int32_t)((uint32_t)row0[2 * x + 1] - a);
                bottom[x] = (int32_t)((uint32_t)row1[2 * x] - a);
                bottom[hw + x] = (int32_t)((uint32_t)row1[2 * x + 1] - a);
            }
        }
        for (size_t y = 0; y < (size_t)bh; ++y)
            memcpy(s + y * w, t.data() + y * tw, tw * sizeof(int32_t));
    }
    SaveLevel((int)hw, (int)hh);
    for (std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < hh; ++y)
            WriteRun(channel.data() + y * w + hw, tw - hw);
        for (size_t y = hh; y < (size_t)bh; ++y)
            WriteRun(channel.data() + y * w, tw);
    }
}

// The decoder stops one level above the encoder (at a side of 2) and reads the
// half-size coarsest block there: the same value sequence for every block the
// encoder writes. Block sizes come from the stream: 1 <= bw <= W and
// 1 <= bh <= H are checked by Load, which keeps every index inside the corner
// even for sizes that are not powers of two.
void Codec::LoadLevel(int bw, int bh)
{
    const size_t w = (size_t)m_width;
    const size_t hw = (size_t)bw / 2, hh = (size_t)bh / 2, tw = (size_t)bw;
    if (bw <= 2 || bh <= 2)
    {
        for (std::vector<int32_t>& channel : m_channels)
            for (size_t y = 0; y < hh; ++y)
                ReadRun(channel.data() + y * w, hw);
    }
    else
        LoadLevel((int)hw, (int)hh);

    for (std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < hh; ++y)
            ReadRun(channel.data() + y * w + hw, tw - hw);
        for (size_t y = hh; y < (size_t)bh; ++y)
            ReadRun(channel.data() + y * w, tw);
    }

    // Even sides (every block a stream written by Save has) fill all of T;
    // only odd ones leave a last row or column at its initial 0.
    std::unique_ptr<int32_t[]> t(new int32_t[(size_t)bw * (size_t)bh]);
    const bool odd = (bw & 1) || (bh & 1);
    for (std::vector<int32_t>& channel : m_channels)
    {
        int32_t* s = channel.data();
        if (odd)
            std::fill(t.get(), t.get() + (size_t)bw * (size_t)bh, 0);
        for (size_t y = 0; y < hh; ++y)
        {
            const int32_t* top = s + y * w;
            const int32_t* bottom = s + (hh + y) * w;
            int32_t* row0 = t.get() + 2 * y * tw;
            int32_t* row1 = row0 + tw;
            for (size_t x = 0; x < hw; ++x)
            {
                uint32_t a = (uint32_t)top[x];
                row0[2 * x] = (int32_t)a;
                row0[2 * x + 1] = (int32_t)(a + (uint32_t)top[hw + x]);
                row1[2 * x] = (int32_t)(a + (uint32_t)bottom[x]);
                row1[2 * x + 1] = (int32_t)(a + (uint32_t)bottom[hw + x]);
            }
        }
        for (size_t y = 0; y < (size_t)bh; ++y)
            memcpy(s + y * w, t.get() + y * tw, tw * sizeof(int32_t));
    }
}

} // namespace octree_engine
