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
// Load and Save work on a dup() of the caller's descriptor at its current
// position and close only the duplicate. Values move through a staging buffer
// and large gzread/gzwrite blocks: one gzip call per value costs far more than
// the compression itself. Load is safe on untrusted input: a header whose
// load would hold more than the memory limit (geoimage/LoadLimit.h), or a
// pyramid block outside the raster, is rejected before anything is
// allocated; memory that still cannot be had is reported, never fatal; a
// stream that ends early decodes the missing values as 0 and clears m_ok.

#include "geoimage/LoadLimit.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

enum
{
    CODEC_FLAT = 1,
    CODEC_PYRAMID = 2,
};

// Decodes 4-byte samples byte by byte even on a little-endian host, where a
// word-swapping fast path is used otherwise; the portable path is what other
// hosts run. For tests, which check that both give the same values.
extern bool g_codecPortableDecode;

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

    // Writes the buffer as one stream with codec id CODEC_FLAT or
    // CODEC_PYRAMID (a raster under 4 x 4 falls back to flat, with a note).
    // False, with a line on stderr, for an unknown id or when the gzip stream
    // could not be opened, written or closed. CODEC_PYRAMID leaves transform
    // coefficients in the coded block: discard the buffer afterwards.
    bool Save(int fd, int codec);

    // One big-endian integer of n (1..4) bytes, sign-extended; 0 once the
    // stream has ended (m_ok false) or failed. Reads ahead into the codec's
    // staging buffer, so one Codec reads one stream at a time.
    int ReadInt(gzFile stream, int n);

private:
    // Staging buffers: bytes decompressed but not yet decoded, and bytes
    // encoded but not yet compressed.
    std::vector<unsigned char> m_in;
    size_t m_inpos = 0, m_inend = 0;
    bool m_ineof = false;
    std::vector<unsigned char> m_out;
    size_t m_outlen = 0;
    bool m_writefailed = false;

    size_t Fill(gzFile stream, size_t want);
    void ReadRun(gzFile stream, int32_t* dst, size_t count);
    void WriteInt(gzFile stream, uint32_t value, int n);
    void WriteRun(gzFile stream, const int32_t* src, size_t count);
    void Flush(gzFile stream);

    void LoadFlat(gzFile stream);
    void SaveFlat(gzFile stream);
    void LoadPyramid(gzFile stream, int bw, int bh); // block size read and checked by Load
    void SavePyramid(gzFile stream);
    void LoadLevel(gzFile stream, int bw, int bh);
    void SaveLevel(gzFile stream, int bw, int bh);
};
