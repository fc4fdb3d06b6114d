#include "geoimage/Codec.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

bool g_codecPortableDecode = false;

namespace
{

// Staging sizes. A read of at least twice zlib's own buffer is inflated
// straight into the staging buffer, skipping one copy. zlib drops what it
// decoded in a call that ends in a data error, so the read size also bounds
// what a corrupt stream loses ahead of the damage: no more than zlib's own
// buffering loses when values are read one at a time.
const unsigned GZ_BUFFER = 8 * 1024;
const size_t READ_BYTES = 2 * GZ_BUFFER;
const size_t STAGE_BYTES = 256 * 1024;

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

// Makes at least `want` unread bytes available if the stream has them, reading
// as much as the staging buffer holds; returns the unread byte count. A read
// error of the gzip layer is reported once and ends the stream: zlib's errors
// are sticky, so every later read would fail the same way.
size_t Codec::Fill(gzFile stream, size_t want)
{
    size_t have = m_inend - m_inpos;
    if (have >= want || m_ineof)
        return have;
    if (m_in.empty())
        m_in.assign(READ_BYTES + 4, 0); // ReadInt on a stream Load did not open
    memmove(m_in.data(), m_in.data() + m_inpos, have);
    m_inpos = 0;
    m_inend = have;
    while (m_inend < want && !m_ineof)
    {
        int got = gzread(stream, m_in.data() + m_inend, (unsigned)READ_BYTES);
        if (got < 0)
        {
            int errnum = Z_OK;
            gzerror(stream, &errnum);
            if (errnum != Z_ERRNO)
                errno = EIO; // corrupt compressed data, not a failed system call
            perror("Codec::ReadInt");
            m_ok = false;
            m_ineof = true;
            m_inpos = m_inend = 0;
            break;
        }
        if (got == 0)
            m_ineof = true;
        m_inend += (size_t)got;
    }
    return m_inend - m_inpos;
}

int Codec::ReadInt(gzFile stream, int n)
{
    assert(n >= 1 && n <= 4);
    if (!m_ok)
        return 0;
    size_t have = Fill(stream, (size_t)n);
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
    memcpy(buf + 4 - n, m_in.data() + m_inpos, got);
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

// Reads `count` consecutive samples; bit for bit what as many ReadInt calls
// would give, but whole runs are decoded straight from the staging buffer.
void Codec::ReadRun(gzFile stream, int32_t* dst, size_t count)
{
    const size_t bytes = (size_t)m_samplebytes;
    while (count > 0)
    {
        if (!m_ok)
        {
            std::fill(dst, dst + count, 0);
            return;
        }
        size_t whole = Fill(stream, bytes) / bytes;
        if (whole == 0)
        {
            // End of stream (or error) inside or right at this sample.
            *dst++ = ReadInt(stream, (int)bytes);
            --count;
            continue;
        }
        size_t n = std::min(whole, count);
        Decode(m_in.data() + m_inpos, dst, n, (int)bytes);
        m_inpos += n * bytes;
        dst += n;
        count -= n;
    }
}

void Codec::Flush(gzFile stream)
{
    if (m_outlen && !m_writefailed)
    {
        if (gzwrite(stream, m_out.data(), (unsigned)m_outlen) != (int)m_outlen)
        {
            int errnum = Z_OK;
            gzerror(stream, &errnum);
            if (errnum != Z_ERRNO)
                errno = EIO;
            perror("Codec::Save");
            m_writefailed = true;
        }
    }
    m_outlen = 0;
}

void Codec::WriteInt(gzFile stream, uint32_t value, int n)
{
    if (m_out.size() - m_outlen < (size_t)n)
        Flush(stream);
    int32_t v = (int32_t)value;
    Encode(&v, m_out.data() + m_outlen, 1, n);
    m_outlen += (size_t)n;
}

void Codec::WriteRun(gzFile stream, const int32_t* src, size_t count)
{
    const size_t bytes = (size_t)m_samplebytes;
    while (count > 0)
    {
        size_t room = (m_out.size() - m_outlen) / bytes;
        if (room == 0)
        {
            Flush(stream);
            continue;
        }
        size_t n = std::min(room, count);
        Encode(src, m_out.data() + m_outlen, n, (int)bytes);
        m_outlen += n * bytes;
        src += n;
        count -= n;
    }
}

bool Codec::Load(int fd, size_t extraPerSample)
{
    m_ok = true;
    int copy = dup(fd);
    gzFile stream = copy >= 0 ? gzdopen(copy, "r") : nullptr;
    if (!stream)
    {
        perror("Codec::Load");
        if (copy >= 0)
            close(copy);
        return false;
    }
    gzbuffer(stream, GZ_BUFFER);
    m_in.assign(READ_BYTES + 4, 0); // a read behind up to 3 leftover bytes
    m_inpos = m_inend = 0;
    m_ineof = false;

    int codec = ReadInt(stream, 4);
    if (codec != CODEC_FLAT && codec != CODEC_PYRAMID)
    {
        fprintf(stderr, "Codec::Load: unknown codec %d\n", codec);
        gzclose(stream);
        return false;
    }
    int width = ReadInt(stream, 4);
    int height = ReadInt(stream, 4);
    int channels = ReadInt(stream, 4);
    int bits = ReadInt(stream, 1);
    // Fewer than 8 bits would be samples of 0 bytes: nothing could be read.
    if (width < 1 || height < 1 || channels < 1 || bits < 8 || bits > 32)
    {
        fprintf(stderr, "Codec::Load: invalid image dimensions (%dx%dx%dx%dbpp)\n", width, height,
                channels, bits);
        gzclose(stream);
        return false;
    }
    // Everything the load will hold, counted from the header before anything
    // is allocated: a few bytes of header must not commit the machine's
    // memory. Sample indices are 64-bit, so the limit is the only bound.
    if (CodecLoadBytes(codec, width, height, channels, extraPerSample) > CodecMaxBytes())
    {
        fprintf(stderr, "Codec::Load: image too large (%dx%dx%dx%dbpp)\n", width, height, channels,
                bits);
        gzclose(stream);
        return false;
    }

    int bw = 0, bh = 0;
    if (codec == CODEC_PYRAMID)
    {
        // Read ahead of Init so that a rejected stream leaves the buffer as it was.
        bw = ReadInt(stream, 4);
        bh = ReadInt(stream, 4);
        // A block size cut short by the end of the stream is an early end,
        // like any other: the raster decodes as zeros.
        if (m_ok && (bw < 1 || bw > width || bh < 1 || bh > height) && Fill(stream, 1) == 0 && m_ok)
        {
            m_ok = false;
            fprintf(stderr, "Codec::ReadInt: premature EOF\n");
        }
        if (m_ok && (bw < 1 || bw > width || bh < 1 || bh > height))
        {
            fprintf(stderr, "Codec::Load: invalid pyramid block size (%dx%d) for %dx%d image\n", bw, bh,
                    width, height);
            gzclose(stream);
            return false;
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
            LoadFlat(stream);
        else if (m_ok)
            LoadPyramid(stream, bw, bh);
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
        gzclose(stream);
        m_in.clear();
        m_in.shrink_to_fit();
        return false;
    }

    gzclose(stream);
    m_in.clear();
    m_in.shrink_to_fit();
    return true;
}

bool Codec::Save(int fd, int codec)
{
    m_ok = true;
    // Checked before the stream is opened: closing even an unused gzip stream
    // writes an empty member, and a rejected id must leave the file untouched.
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
    gzFile stream = copy >= 0 ? gzdopen(copy, "wb") : nullptr;
    if (!stream)
    {
        perror("Codec::Save");
        if (copy >= 0)
            close(copy);
        return false;
    }
    gzbuffer(stream, GZ_BUFFER);
    gzsetparams(stream, 9, Z_DEFAULT_STRATEGY);

    if (codec == CODEC_PYRAMID && (m_width < 4 || m_height < 4))
    {
        fprintf(stderr, "Codec::Save: reverting to CODEC_FLAT for %dx%d\n", m_width, m_height);
        codec = CODEC_FLAT;
    }

    m_outlen = 0;
    m_writefailed = false;
    // The staging buffer and the pyramid's level arrays are allocated here:
    // memory that cannot be had fails the save, not the program.
    try
    {
        m_out.assign(STAGE_BYTES, 0);
        WriteInt(stream, (uint32_t)codec, 4);
        WriteInt(stream, (uint32_t)m_width, 4);
        WriteInt(stream, (uint32_t)m_height, 4);
        WriteInt(stream, (uint32_t)m_nchannels, 4);
        WriteInt(stream, (uint32_t)(m_samplebytes * 8), 1);
        if (codec == CODEC_FLAT)
            SaveFlat(stream);
        else
            SavePyramid(stream);
        Flush(stream);
    }
    catch (const std::exception&)
    {
        fprintf(stderr, "Codec::Save: out of memory for %dx%dx%dx%dbpp image\n", m_width, m_height,
                m_nchannels, m_samplebytes * 8);
        m_writefailed = true;
    }
    m_out.clear();
    m_out.shrink_to_fit();

    // The final close writes the last compressed block and can fail on its own.
    int closed = gzclose(stream);
    if (closed != Z_OK && !m_writefailed)
    {
        if (closed != Z_ERRNO)
            errno = EIO;
        perror("Codec::Save");
        m_writefailed = true;
    }
    return !m_writefailed;
}

void Codec::LoadFlat(gzFile stream)
{
    const size_t channels = (size_t)m_nchannels;
    const size_t pixels = (size_t)m_width * (size_t)m_height;
    const size_t chunk = std::max<size_t>(1, FLAT_CHUNK / channels);
    std::vector<int32_t> block(chunk * channels);
    std::vector<int32_t*> out(channels);
    for (size_t i = 0; i < pixels; i += chunk)
    {
        size_t n = std::min(chunk, pixels - i);
        ReadRun(stream, block.data(), n * channels);
        for (size_t c = 0; c < channels; ++c)
            out[c] = m_channels[c].data() + i;
        if (channels == 8) // the GeoImage layout, with a loop the compiler unrolls
            Scatter<8>(block.data(), out.data(), n);
        else
            Scatter<0>(block.data(), out.data(), n, channels);
    }
}

void Codec::SaveFlat(gzFile stream)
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
        WriteRun(stream, block.data(), n * channels);
    }
}

void Codec::LoadPyramid(gzFile stream, int bw, int bh)
{
    const size_t w = (size_t)m_width, h = (size_t)m_height;
    for (std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < (size_t)bh; ++y)
            ReadRun(stream, channel.data() + y * w + (size_t)bw, w - (size_t)bw);
        ReadRun(stream, channel.data() + (size_t)bh * w, (h - (size_t)bh) * w);
    }
    LoadLevel(stream, bw, bh);
}

void Codec::SavePyramid(gzFile stream)
{
    const int bw = FloorPowerOfTwo(m_width), bh = FloorPowerOfTwo(m_height);
    const size_t w = (size_t)m_width, h = (size_t)m_height;
    WriteInt(stream, (uint32_t)bw, 4);
    WriteInt(stream, (uint32_t)bh, 4);
    for (const std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < (size_t)bh; ++y)
            WriteRun(stream, channel.data() + y * w + (size_t)bw, w - (size_t)bw);
        WriteRun(stream, channel.data() + (size_t)bh * w, (h - (size_t)bh) * w);
    }
    SaveLevel(stream, bw, bh);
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
void Codec::SaveLevel(gzFile stream, int bw, int bh)
{
    const size_t w = (size_t)m_width;
    if (bw <= 1 || bh <= 1)
    {
        for (std::vector<int32_t>& channel : m_channels)
            for (size_t y = 0; y < (size_t)bh; ++y)
                WriteRun(stream, channel.data() + y * w, (size_t)bw);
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
    SaveLevel(stream, (int)hw, (int)hh);
    for (std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < hh; ++y)
            WriteRun(stream, channel.data() + y * w + hw, tw - hw);
        for (size_t y = hh; y < (size_t)bh; ++y)
            WriteRun(stream, channel.data() + y * w, tw);
    }
}

// The decoder stops one level above the encoder (at a side of 2) and reads the
// half-size coarsest block there: the same value sequence for every block the
// encoder writes. Block sizes come from the stream: 1 <= bw <= W and
// 1 <= bh <= H are checked by Load, which keeps every index inside the corner
// even for sizes that are not powers of two.
void Codec::LoadLevel(gzFile stream, int bw, int bh)
{
    const size_t w = (size_t)m_width;
    const size_t hw = (size_t)bw / 2, hh = (size_t)bh / 2, tw = (size_t)bw;
    if (bw <= 2 || bh <= 2)
    {
        for (std::vector<int32_t>& channel : m_channels)
            for (size_t y = 0; y < hh; ++y)
                ReadRun(stream, channel.data() + y * w, hw);
    }
    else
        LoadLevel(stream, (int)hw, (int)hh);

    for (std::vector<int32_t>& channel : m_channels)
    {
        for (size_t y = 0; y < hh; ++y)
            ReadRun(stream, channel.data() + y * w + hw, tw - hw);
        for (size_t y = hh; y < (size_t)bh; ++y)
            ReadRun(stream, channel.data() + y * w, tw);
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
