#pragma once
// Codec: a multi-channel raster of 32-bit signed integers that travels to and
// from an open file descriptor as one gzip stream. It is the payload layer of
// the GeoImage file; it knows nothing of what the channels mean.
//
// Buffer: m_channels[c] holds m_width * m_height samples, row-major, sample
// (x, y) at index y * m_width + x. Samples live as int32 in memory and take
// m_samplebytes (1 to 4) bytes on the stream: the low-order bytes, most
// significant first; reading sign-extends.
//
// Stream (decompressed): codec id, width, height, channels (4 bytes each,
// big-endian), bits per sample (1 byte, = m_samplebytes * 8), then the payload:
//   CODEC_FLAT     every sample, pixel by pixel, channels interleaved;
//   CODEC_PYRAMID  the largest power-of-two block in the top-left corner as a
//                  recursive 2 x 2 difference pyramid, the rest stored plainly,
//                  channel by channel. Exact: differences wrap in 32 bits.
//
// Compression: Save writes the whole stream as one gzip member, compressed
// in one libdeflate call (geoimage/CodecStream.h), so that a reader that
// inflates once to the end of the gzip stream reads all of it, as the format
// has always promised; it falls back to zlib's streaming deflate, still one
// member, when the stream and its compressed copy would not fit the memory
// limit. Load reads the section into memory and decompresses each member in
// one libdeflate call, so multi-member files (1 MiB members, as the previous
// version wrote) load as before; where that cannot give the result zlib's
// gzip layer would (a cut or damaged member, a header zlib checks more
// strictly, a section too large for the memory budget), it carries on with
// zlib's streaming inflate from that member, which delivers what the gzip
// layer delivers: all of a cut member, and of a damaged one what came before
// the 16 KiB read that met the damage. A section that is not gzip at all is
// read as plain bytes.
//
// Load and Save work on a dup() of the caller's descriptor at its current
// position (a pipe or standard input will do) and close only the duplicate.
// Load is safe on untrusted input: a header whose load would hold more than
// the memory limit (geoimage/LoadLimit.h), or a pyramid block outside the
// raster, is rejected before anything is allocated; the section is held in
// memory whole only while it fits what the limit leaves beside the raster;
// memory that still cannot be had is reported, never fatal; a stream that
// ends early decodes the missing values as 0 and clears m_ok.

#include "LoadLimit.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace octree_engine
{

enum
{
    CODEC_FLAT = 1,
    CODEC_PYRAMID = 2,
};

// Decodes 4-byte samples byte by byte even on a little-endian host, where a
// word-swapping fast path is used otherwise; the portable path is what other
// hosts run. For tests, which check that both give the same values.
extern bool g_codecPortableDecode;

// Decompressed bytes per gzip member of the files the previous version wrote
// (the last one shorter): the room Load tries first for a member whose size
// its trailer does not tell.
const size_t CODEC_MEMBER_BYTES = 1 << 20;

// libdeflate compression level of Save: 0 (stored) to 12, or negative (the
// default) for each codec's own level, CodecSaveLevel. Those are the lowest
// that write files no larger than zlib level 9 (what earlier versions wrote)
// on real terrain, an elevation model alone and tiled 6 x 6, and on a smooth
// surface (bench/codec_bench prints the table): the flat codec's interleaved
// pixels repeat at distances that only libdeflate's near-optimal levels (10
// and up) find as well as zlib's level 9 does; the pyramid's differences
// need no more than level 9.
extern int g_codecLevel;
const int CODEC_FLAT_LEVEL = 10;
const int CODEC_PYRAMID_LEVEL = 9;

// The level Save uses for a codec: g_codecLevel (at most 12) when it is not
// negative, else the codec's own.
int CodecSaveLevel(int codec);

struct CodecInput;  // Load's source of decompressed bytes (CodecStream.h)
struct CodecOutput; // Save's compressed output (CodecStream.h)

// A load that hands its samples to the caller as they are decoded, past the
// channel buffers: what GeoImage::Load uses, so that a load holds little
// more than the caller's own pixel block. Every block it returns is in
// C-allocator storage and belongs to the caller, who frees it (free); the
// codec's m_channels are then left empty (the dimensions are set as usual).
struct CodecDirect
{
    // In: a stream of CODEC_FLAT, 32-bit samples and this many channels
    // may be handed over as its decompressed bytes (`interleaved`); 0: never.
    int interleavedChannels = 0;
    // In: the lane of each stored channel in the caller's pixels of `lanes`
    // 32-bit lanes each. Fills lane[0 .. channels - 1] (each below `lanes`,
    // no two alike) and returns true, or returns false for a channel count
    // the caller cannot take: nothing is then decoded (the header is read
    // and checked as always) and `block` stays null.
    int lanes = 8;
    bool (*mapChannels)(int channels, int* lane) = nullptr;

    // Out. Either the samples in `block`: m_width * m_height pixels of
    // `lanes` int32 lanes, row-major, stored channel c in lane[c] (lanes no
    // channel maps to are left undefined); or, with `interleaved`, the
    // stream itself in `block`: samples pixel by pixel, channels
    // interleaved, each 4 bytes big-endian, from block + samplesAt, the
    // block `blockBytes` long.
    int32_t* block = nullptr;
    size_t blockBytes = 0;
    bool interleaved = false;
    size_t samplesAt = 0;

    CodecDirect() = default;
    CodecDirect(const CodecDirect&) = delete;
    CodecDirect& operator=(const CodecDirect&) = delete;
    ~CodecDirect();
};

class Codec
{
public:
    bool m_ok = true;      // no early end or read error since Load/Save began
    int m_width = 0;       // samples per row
    int m_height = 0;      // rows
    int m_nchannels = 0;   // m_channels.size()
    int m_samplebytes = 4; // bytes per sample on the stream: bits / 8, truncated
    std::vector<std::vector<int32_t>> m_channels; // each m_width * m_height

    Codec() = default; // empty, as Init(0, 0, 0, 32) leaves it

    // Sizes the buffer. Existing samples keep their linear index, new ones are
    // 0, surplus channels are dropped: more channels at the same size keep the
    // old ones and append zero channels. Arguments must be >= 0.
    void Init(int width, int height, int channels, int bits);

    // Reads one stream from fd's current position, sizing the buffer itself.
    // True once a known codec and sane dimensions were read, also when the
    // stream ended early (m_ok false, missing values 0). False, with a line on
    // stderr and the buffer unchanged, for an unreadable or corrupt header, a
    // raster whose load exceeds the memory limit ("too large"), or memory
    // that could not be allocated. extraPerSample: bytes per sample that the
    // caller will allocate for the same raster while this buffer lives,
    // counted against the limit with the codec's own.
    bool Load(int fd, size_t extraPerSample = 0);

    // Load that hands the samples over through `direct` instead of
    // m_channels (see CodecDirect); results and messages as Load's.
    bool Load(int fd, size_t extraPerSample, CodecDirect& direct);

    // Writes the buffer as one stream with codec id CODEC_FLAT or
    // CODEC_PYRAMID (a raster under 4 x 4 falls back to flat, with a note).
    // False, with a line on stderr, for an unknown id or when the gzip stream
    // could not be opened, written or closed. CODEC_PYRAMID leaves transform
    // coefficients in the coded block: discard the buffer afterwards.
    // heldBytes: what the caller holds beside the codec meanwhile; with the
    // codec's own buffers it decides whether the whole stream and its
    // compressed copy still fit the memory limit, or the stream is
    // compressed as it comes (see Compression above).
    bool Save(int fd, int codec, uint64_t heldBytes = 0);

    // One big-endian integer of n (1..4) bytes from a gzip stream the caller
    // opened, sign-extended; 0 once the stream has ended (m_ok false) or
    // failed. Reads ahead into the codec's staging buffer, so one Codec reads
    // one stream at a time.
    int ReadInt(gzFile stream, int n);

private:
    // Decompressed bytes not yet decoded: m_win[m_inpos, m_inend). They come
    // from m_input during Load, else from m_gz through the staging m_in.
    const unsigned char* m_win = nullptr;
    size_t m_inpos = 0, m_inend = 0;
    bool m_ineof = false;
    CodecInput* m_input = nullptr; // Load's, null outside it
    gzFile m_gz = nullptr;         // the caller's stream of ReadInt, not owned
    std::vector<unsigned char> m_in;
    // Where Load decodes: sample i of stored channel c at
    // m_planes[c][i * m_stride], in m_channels' data (stride 1) or in the
    // lanes of a CodecDirect block.
    std::vector<int32_t*> m_planes;
    size_t m_stride = 1;
    // Decompressed bytes of the window before this offset have been given
    // back to the system (a whole-stream window read front to back).
    size_t m_released = 0;

    // Encoded bytes not yet compressed: m_out[0, m_outlen) of m_outcap, the
    // member m_output fills next.
    CodecOutput* m_output = nullptr; // Save's, null outside it
    unsigned char* m_out = nullptr;
    size_t m_outlen = 0, m_outcap = 0;

    struct StreamHeader; // Load's view of the stream header (Codec.cpp)

    size_t Fill(size_t want);
    int ReadValue(int n);
    void ReadRun(int32_t* dst, size_t count);
    void ReadPlane(int32_t* dst, size_t count); // count samples at m_stride
    void ReleaseRead();
    void WriteInt(uint32_t value, int n);
    void WriteRun(const int32_t* src, size_t count);
    void Flush();

    bool LoadStream(int fd, size_t extraPerSample, CodecDirect* direct);
    bool ReadHeader(StreamHeader& h, size_t extraPerSample);
    void TakeSection(CodecInput& input, const StreamHeader& h);
    bool HandOverStream(CodecInput& input, const StreamHeader& h, CodecDirect& direct);
    bool DecodeInto(CodecInput& input, const StreamHeader& h, CodecDirect* direct);
    void DecodePayload(const StreamHeader& h, CodecDirect* direct);
    void CheckMemberEnd(CodecInput& input);
    void SetSize(const StreamHeader& h);
    void LoadFlat();
    void SaveFlat();
    void LoadPyramid(int bw, int bh); // block size read and checked by Load
    bool LoadPyramidWhole(int bw, int bh);
    void RebuildLevel(const unsigned char* p, size_t bw, size_t bh);
    void SavePyramid();
    void LoadLevel(int bw, int bh);
    void SaveLevel(int bw, int bh);
};

} // namespace octree_engine
