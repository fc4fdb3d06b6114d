#include "Codec.h"
#include "CodecStream.h"
#include "../common/Log.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

namespace octree_engine
{

bool g_codecPortableDecode = false;
int g_codecLevel = -1;

int CodecSaveLevel(int codec)
{
    if (g_codecLevel >= 0)
        return std::min(12, g_codecLevel);
    return codec == CODEC_FLAT ? CODEC_FLAT_LEVEL : CODEC_PYRAMID_LEVEL;
}

namespace
{

// Reading. ReadInt on a caller's gzip stream asks gzread for this much at a
// time; zlib drops what it decoded in a call that ends in a data error, so
// the size also bounds what a damaged stream loses ahead of the damage.
const size_t GZ_READ_BYTES = 16 * 1024;
// Most decompressed bytes read past the last needed one to reach the end of
// its member and check it.
const size_t CHECK_BYTES = 64 * 1024;

// Values of one flat chunk: pixels are decoded through an interleaved block of
// this many samples and then scattered to their channels.
const size_t FLAT_CHUNK = 16 * 1024;

// Bytes of a whole-stream window read before they are given back: in the
// order of reading, and per region of a pyramid level, which is read in 2
// regions a channel at once.
const size_t RELEASE_BYTES = 4 << 20;
const size_t LEVEL_RELEASE_BYTES = 256 << 10;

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

// Deinterleaves n pixels of N channels (or of `channels` when N is 0) into
// the planes, sample i of a plane at i * stride, from sample index `at` on.
template <size_t N>
void Scatter(const int32_t* in, int32_t* const* planes, size_t stride, size_t at, size_t n, size_t channels = N)
{
    const size_t c = N ? N : channels;
    if (N && stride == 1)
    {
        int32_t* out[N ? N : 1];
        for (size_t j = 0; j < c; ++j)
            out[j] = planes[j] + at;
        for (size_t k = 0; k < n; ++k)
            for (size_t j = 0; j < c; ++j)
                out[j][k] = in[k * c + j];
        return;
    }
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < c; ++j)
            planes[j][(at + k) * stride] = in[k * c + j];
}

bool IsPowerOfTwo(int n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

// Gives the whole pages of [begin, end) back to the system: they were read
// and are not read again, and a large load should not hold its whole
// decompressed stream beside the raster it builds from it. The block stays
// allocated; its pages read as zeros if touched again.
void ReleasePages(const unsigned char* begin, const unsigned char* end)
{
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t from = ((uintptr_t)begin + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t)end & ~(page - 1);
    if (to > from)
        madvise((void*)from, to - from, MADV_DONTNEED);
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
        CodecRefill status = REFILL_END;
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
                errnum = code == Z_ERRNO ? errno : CODEC_CORRUPT; // damaged data, not a failed system call
            }
        }
        m_released = m_inpos; // the window may have moved
        if (status == REFILL_END)
            m_ineof = true;
        else if (status == REFILL_FAILED)
        {
            if (errnum == CODEC_CORRUPT)
                LogMessage(LOG_ERROR, "codec", "Codec::ReadInt: corrupt compressed data");
            else
                LogErrno("codec", "Codec::ReadInt", errnum);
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
        LogMessage(LOG_WARNING, "codec", "Codec::ReadInt: premature EOF");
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
        LogMessage(LOG_WARNING, "codec", "Codec::ReadInt: premature EOF");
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
        if (m_inpos - m_released >= RELEASE_BYTES)
            ReleaseRead();
    }
}

// A whole-stream window is read once, front to back: what lies behind the
// read position goes back to the system as the load goes on.
void Codec::ReleaseRead()
{
    if (!m_input || m_input->m_mode != CodecInput::MEMBERS || m_win != m_input->m_stage.m_data)
        return;
    ReleasePages(m_win + m_released, m_win + m_inpos);
    m_released = m_inpos;
}

void Codec::ReadPlane(int32_t* dst, size_t count)
{
    if (m_stride == 1)
    {
        ReadRun(dst, count);
        return;
    }
    int32_t run[1024];
    while (count > 0)
    {
        const size_t n = std::min(count, sizeof run / sizeof run[0]);
        ReadRun(run, n);
        for (size_t k = 0; k < n; ++k)
            dst[k * m_stride] = run[k];
        dst += n * m_stride;
        count -= n;
    }
}

// Hands the filled region to the compression layer and takes the next one.
void Codec::Flush()
{
    m_output->Submit(m_outlen);
    m_out = m_output->Take(m_outcap);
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

// What Load knows of a stream once its header is read and checked.
struct Codec::StreamHeader
{
    int codec = 0, width = 0, height = 0, channels = 0, bits = 0;
    int bw = 0, bh = 0;       // the pyramid's block, read and checked
    uint64_t samples = 0;     // per channel
    uint64_t streamBytes = 0; // the whole decompressed stream
    size_t extraPerSample = 0; // the caller's, held beside the load
};

CodecDirect::~CodecDirect()
{
    free(block);
}

bool Codec::Load(int fd, size_t extraPerSample)
{
    return LoadStream(fd, extraPerSample, nullptr);
}

bool Codec::Load(int fd, size_t extraPerSample, CodecDirect& direct)
{
    free(direct.block);
    direct.block = nullptr;
    direct.blockBytes = direct.samplesAt = 0;
    direct.interleaved = false;
    return LoadStream(fd, extraPerSample, &direct);
}

// A load in its steps: open the section, read and check the header, take
// the rest of the section whole where the memory limit allows it, decode,
// and check the end of the last member.
bool Codec::LoadStream(int fd, size_t extraPerSample, CodecDirect* direct)
{
    m_ok = true;
    int copy = dup(fd);
    if (copy < 0)
    {
        LogErrno("codec", "Codec::Load", errno);
        return false;
    }
    CodecInput input;
    input.m_fd = copy;
    if (!input.Start())
    {
        LogErrno("codec", "Codec::Load", ENOMEM);
        close(copy);
        return false;
    }
    m_input = &input;
    m_gz = nullptr;
    m_win = nullptr;
    m_inpos = m_inend = m_released = 0;
    m_ineof = false;

    StreamHeader h;
    bool ok = ReadHeader(h, extraPerSample);
    if (ok)
    {
        TakeSection(input, h);
        ok = DecodeInto(input, h, direct);
    }

    m_input = nullptr;
    m_win = nullptr;
    m_inpos = m_inend = m_released = 0;
    m_planes.clear();
    m_stride = 1;
    close(copy);
    return ok;
}

// The codec id, the dimensions, the memory the load will hold and, for the
// pyramid, its block size; false, with the message, for a stream that
// cannot be loaded. Nothing is allocated before this has passed.
bool Codec::ReadHeader(StreamHeader& h, size_t extraPerSample)
{
    h.extraPerSample = extraPerSample;
    h.codec = ReadValue(4);
    if (h.codec != CODEC_FLAT && h.codec != CODEC_PYRAMID)
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Load: unknown codec %d", h.codec);
        return false;
    }
    h.width = ReadValue(4);
    h.height = ReadValue(4);
    h.channels = ReadValue(4);
    h.bits = ReadValue(1);
    // Fewer than 8 bits would be samples of 0 bytes: nothing could be read.
    if (h.width < 1 || h.height < 1 || h.channels < 1 || h.bits < 8 || h.bits > 32)
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Load: invalid image dimensions (%dx%dx%dx%dbpp)", h.width, h.height,
                   h.channels, h.bits);
        return false;
    }
    // Everything the load will hold, counted from the header before anything
    // is allocated: a few bytes of header must not commit the machine's
    // memory. Sample indices are 64-bit, so the limit is the only bound.
    if (CodecLoadBytes(h.codec, h.width, h.height, h.channels, extraPerSample) > CodecMaxBytes())
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Load: image too large (%dx%dx%dx%dbpp)", h.width, h.height,
                   h.channels, h.bits);
        return false;
    }
    h.samples = (uint64_t)h.width * (uint64_t)h.height;
    h.streamBytes = 17 + (h.codec == CODEC_PYRAMID ? 8 : 0) + h.samples * (uint64_t)h.channels * (uint64_t)(h.bits / 8);
    if (h.codec != CODEC_PYRAMID)
        return true;

    // Read ahead of the buffers so that a rejected stream leaves them as they were.
    h.bw = ReadValue(4);
    h.bh = ReadValue(4);
    const bool outside = h.bw < 1 || h.bw > h.width || h.bh < 1 || h.bh > h.height;
    // A block size cut short by the end of the stream is an early end, like
    // any other: the raster decodes as zeros.
    if (m_ok && outside && Fill(1) == 0 && m_ok)
    {
        m_ok = false;
        LogMessage(LOG_WARNING, "codec", "Codec::ReadInt: premature EOF");
    }
    if (m_ok && outside)
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Load: invalid pyramid block size (%dx%d) for %dx%d image", h.bw,
                   h.bh, h.width, h.height);
        return false;
    }
    return true;
}

// The header is sound: the rest of the section may be read whole, within
// what the memory limit leaves beside the load's own buffers and the
// caller's block, which a direct load fills while the section is held.
void Codec::TakeSection(CodecInput& input, const StreamHeader& h)
{
    if (!m_ok)
        return;
    const uint64_t limit = CodecMaxBytes();
    const uint64_t held = CodecLoadBytes(h.codec, h.width, h.height, h.channels, h.extraPerSample);
    input.TakeWholeSection(h.streamBytes, input.m_produced - (m_inend - m_inpos), limit > held ? limit - held : 0);
    if (input.m_mode == CodecInput::MEMBERS)
    {
        m_win = nullptr; // decoding starts over behind the header
        m_inpos = m_inend = m_released = 0;
    }
}

void Codec::SetSize(const StreamHeader& h)
{
    m_width = h.width;
    m_height = h.height;
    m_nchannels = h.channels;
    m_samplebytes = h.bits / 8;
}

// Decodes the payload into the channels or the caller's block. Memory the
// limit allows but the machine does not give fails this load, not the
// program; the buffer is then as it was.
bool Codec::DecodeInto(CodecInput& input, const StreamHeader& h, CodecDirect* direct)
{
    if (direct && HandOverStream(input, h, *direct))
        return true;
    std::vector<std::vector<int32_t>> previous;
    previous.swap(m_channels);
    const int previousSize[4] = {m_width, m_height, m_nchannels, m_samplebytes};
    try
    {
        DecodePayload(h, direct);
    }
    catch (const std::exception&)
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Load: out of memory for %dx%dx%dx%dbpp image", h.width, h.height,
                   h.channels, h.bits);
        if (direct)
        {
            free(direct->block);
            direct->block = nullptr;
            direct->blockBytes = 0;
        }
        m_channels.swap(previous);
        m_width = previousSize[0];
        m_height = previousSize[1];
        m_nchannels = previousSize[2];
        m_samplebytes = previousSize[3];
        return false;
    }
    CheckMemberEnd(input);
    return true;
}

// A flat stream whose samples are already the caller's layout, decompressed
// whole by its first member, is given as it stands. Anything else (several
// members, an early end, the streaming path) is decoded.
bool Codec::HandOverStream(CodecInput& input, const StreamHeader& h, CodecDirect& direct)
{
    if (!m_ok || h.codec != CODEC_FLAT || h.bits != 32 || h.channels != direct.interleavedChannels ||
        input.m_mode != CodecInput::MEMBERS)
        return false;
    const size_t need = (size_t)h.samples * (size_t)h.channels * 4;
    // A member libdeflate could not take whole has gone to zlib, whose end
    // is checked below: decoded, not handed over.
    if (Fill(1) < need || m_win != input.m_stage.m_data || input.m_mode != CodecInput::MEMBERS)
        return false;
    direct.block = reinterpret_cast<int32_t*>(input.m_stage.m_data);
    direct.blockBytes = input.m_stage.m_cap;
    direct.samplesAt = m_inpos;
    direct.interleaved = true;
    input.m_stage.m_data = nullptr;
    input.m_stage.m_cap = input.m_stage.m_size = 0;
    m_channels.clear();
    SetSize(h);
    return true;
}

void Codec::DecodePayload(const StreamHeader& h, CodecDirect* direct)
{
    const size_t samples = (size_t)h.samples;
    m_planes.assign((size_t)h.channels, nullptr);
    if (direct)
    {
        std::vector<int> lane((size_t)h.channels, 0);
        SetSize(h);
        if (!direct->mapChannels || !direct->mapChannels(h.channels, lane.data()))
            return; // a layout the caller cannot take: nothing to decode
        // One block of the caller's pixels, not zero-filled: every sample is
        // written by the decoder (zeros where the stream ended early).
        const size_t bytes = std::max<size_t>(1, samples) * (size_t)direct->lanes * sizeof(int32_t);
        direct->block = static_cast<int32_t*>(malloc(bytes));
        if (!direct->block)
            throw std::bad_alloc();
        direct->blockBytes = bytes; // faulted in as written: a pyramid's stream goes meanwhile
        m_stride = (size_t)direct->lanes;
        for (size_t c = 0; c < (size_t)h.channels; ++c)
            m_planes[c] = direct->block + lane[c];
    }
    else
    {
        Init(h.width, h.height, h.channels, h.bits);
        m_stride = 1;
        for (size_t c = 0; c < (size_t)h.channels; ++c)
            m_planes[c] = m_channels[c].data();
    }
    if (h.codec == CODEC_FLAT)
        LoadFlat();
    else if (!m_ok) // ended inside BW/BH: every sample 0
    {
        for (int32_t* s : m_planes)
            for (size_t i = 0; i < samples; ++i)
                s[i * m_stride] = 0;
    }
    else if (!LoadPyramidWhole(h.bw, h.bh))
        LoadPyramid(h.bw, h.bh);
}

// Every value is in. On the streaming path the member the last one came
// from may hold damage that only its check value shows: read on to its end
// (a bounded way), so that a damaged stream is not taken as whole; a member
// whose end was not in the file (cut inside its trailer) is not whole
// either, though every value came.
void Codec::CheckMemberEnd(CodecInput& input)
{
    if (!m_ok || input.m_mode != CodecInput::INFLATE)
        return;
    input.m_memberend = true;
    size_t checked = 0;
    while (m_ok && !m_ineof && checked < CHECK_BYTES)
    {
        m_inpos = m_inend;
        checked += Fill(1);
    }
    if (m_ok && input.m_cutmember)
    {
        m_ok = false;
        LogMessage(LOG_WARNING, "codec", "Codec::ReadInt: premature EOF");
    }
}

bool Codec::Save(int fd, int codec, uint64_t heldBytes)
{
    m_ok = true;
    // Checked before anything is written: a rejected id leaves the file untouched.
    if (codec != CODEC_FLAT && codec != CODEC_PYRAMID)
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Save: unknown codec %d", codec);
        return false;
    }
    assert(m_samplebytes >= 1 && m_samplebytes <= 4);
    assert((int)m_channels.size() == m_nchannels);
    for (const std::vector<int32_t>& channel : m_channels)
        assert(channel.size() == (size_t)m_width * (size_t)m_height && "Save: channel not sized by Init");
    if (m_samplebytes < 1 || m_samplebytes > 4)
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Save: cannot store %d-byte samples", m_samplebytes);
        return false;
    }
    int copy = dup(fd);
    if (copy < 0)
    {
        LogErrno("codec", "Codec::Save", errno);
        return false;
    }

    if (codec == CODEC_PYRAMID && (m_width < 4 || m_height < 4))
    {
        LogMessage(LOG_INFO, "codec", "Codec::Save: reverting to CODEC_FLAT for %dx%d", m_width, m_height);
        codec = CODEC_FLAT;
    }

    const uint64_t streamBytes = 17 + (codec == CODEC_PYRAMID ? 8 : 0) +
                                 (uint64_t)m_width * (uint64_t)m_height * (uint64_t)m_nchannels *
                                     (uint64_t)m_samplebytes;
    bool ok;
    {
        CodecOutput output;
        const uint64_t streaming = CodecStreamingSaveBytes(codec, m_width, m_height, m_nchannels, heldBytes);
        output.m_level = CodecSaveLevel(codec);
        ok = output.Open(copy, streamBytes, CodecSaveGathersWhole(streamBytes, streaming));
        if (!ok)
            LogErrno("codec", "Codec::Save", errno);
        else
        {
            m_output = &output;
            m_outlen = 0;
            // The pyramid's level arrays are allocated here: memory that
            // cannot be had fails the save, not the program.
            try
            {
                m_out = output.Take(m_outcap);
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
                LogMessage(LOG_ERROR, "codec", "Codec::Save: out of memory for %dx%dx%dx%dbpp image", m_width,
                           m_height, m_nchannels, m_samplebytes * 8);
                ok = false;
            }
            m_output = nullptr;
            m_out = nullptr;
            m_outlen = m_outcap = 0;
        }
    }
    if (close(copy) != 0 && ok)
    {
        LogErrno("codec", "Codec::Save", errno);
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
    for (size_t i = 0; i < pixels; i += chunk)
    {
        size_t n = std::min(chunk, pixels - i);
        ReadRun(block.data(), n * channels);
        if (channels == 8) // the GeoImage layout, with a loop the compiler unrolls
            Scatter<8>(block.data(), m_planes.data(), m_stride, i, n);
        else
            Scatter<0>(block.data(), m_planes.data(), m_stride, i, n, channels);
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
    const size_t w = (size_t)m_width, h = (size_t)m_height, st = m_stride;
    for (int32_t* s : m_planes)
    {
        for (size_t y = 0; y < (size_t)bh; ++y)
            ReadPlane(s + (y * w + (size_t)bw) * st, w - (size_t)bw);
        ReadPlane(s + (size_t)bh * w * st, (h - (size_t)bh) * w);
    }
    LoadLevel(bw, bh);
}

// The pyramid of a stream as Save writes it (32-bit samples, a block of
// powers of two) held whole in the window: each level is rebuilt straight
// from the window's differences, with no level array and no second copy of
// the samples, and the window's pages are given back as they are read.
// False, with nothing read, for any other stream.
bool Codec::LoadPyramidWhole(int bw, int bh)
{
    const size_t w = (size_t)m_width, h = (size_t)m_height, nc = (size_t)m_nchannels, st = m_stride;
    const size_t border = (size_t)bh * (w - (size_t)bw) + (h - (size_t)bh) * w;
    const size_t need = (border + (size_t)bw * (size_t)bh) * nc * 4;
    if (m_samplebytes != 4 || !IsPowerOfTwo(bw) || !IsPowerOfTwo(bh) || bw < 4 || bh < 4 || !m_input ||
        m_input->m_mode != CodecInput::MEMBERS || Fill(1) < need || m_win != m_input->m_stage.m_data)
        return false;
    const unsigned char* p = m_win + m_inpos;
    for (size_t c = 0; c < nc; ++c)
    {
        int32_t* s = m_planes[c];
        for (size_t y = 0; y < (size_t)bh; ++y)
            for (size_t x = (size_t)bw; x < w; ++x, p += 4)
                s[(y * w + x) * st] = (int32_t)Load32(p);
        for (size_t i = (size_t)bh * w; i < h * w; ++i, p += 4)
            s[i * st] = (int32_t)Load32(p);
    }
    // Levels from the block down to the first with a side of 2, whose
    // half-size corner is the coarsest block (the decoder's recursion).
    std::vector<std::pair<size_t, size_t>> levels;
    for (size_t lw = (size_t)bw, lh = (size_t)bh;; lw /= 2, lh /= 2)
    {
        levels.push_back({lw, lh});
        if (lw <= 2 || lh <= 2)
            break;
    }
    for (size_t c = 0; c < nc; ++c)
        for (size_t y = 0; y < levels.back().second / 2; ++y)
            for (size_t x = 0; x < levels.back().first / 2; ++x, p += 4)
                m_planes[c][(y * w + x) * st] = (int32_t)Load32(p);
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
    {
        ReleasePages(m_win + m_released, p); // everything before this level is read
        m_released = (size_t)(p - m_win);
        RebuildLevel(p, level->first, level->second);
        p += 3 * (level->first / 2) * (level->second / 2) * nc * 4;
    }
    m_inpos += need;
    return true;
}

// One level of the pyramid from the window at p: for each channel, the
// top-right quadrant's differences (hh rows of hw) and then the bottom rows
// (hh rows of bw: the vertical, then the diagonal differences). Rows are
// rebuilt from the last up, so that the coarser level's corner, which the
// two output rows of row y overwrite only at rows above y, is read first;
// what has been read of the window goes back to the system as it goes.
void Codec::RebuildLevel(const unsigned char* p, size_t bw, size_t bh)
{
    const size_t w = (size_t)m_width, st = m_stride, nc = (size_t)m_nchannels;
    const size_t hw = bw / 2, hh = bh / 2, per = 3 * hw * hh;
    std::vector<uint32_t> corner(hw);
    const size_t rowsPerRelease = std::max<size_t>(1, LEVEL_RELEASE_BYTES / (bw * 4));
    size_t releasedFrom = hh;
    for (size_t y = hh; y-- > 0;)
    {
        for (size_t c = 0; c < nc; ++c)
        {
            int32_t* s = m_planes[c];
            const unsigned char* hp = p + (c * per + y * hw) * 4;
            const unsigned char* vp = p + (c * per + hw * hh + y * bw) * 4;
            const unsigned char* dp = vp + hw * 4;
            for (size_t x = 0; x < hw; ++x)
                corner[x] = (uint32_t)s[(y * w + x) * st];
            int32_t* row0 = s + 2 * y * w * st;
            int32_t* row1 = row0 + w * st;
            for (size_t x = 0; x < hw; ++x)
            {
                const uint32_t a = corner[x];
                row0[2 * x * st] = (int32_t)a;
                row0[(2 * x + 1) * st] = (int32_t)(a + Load32(hp + 4 * x));
                row1[2 * x * st] = (int32_t)(a + Load32(vp + 4 * x));
                row1[(2 * x + 1) * st] = (int32_t)(a + Load32(dp + 4 * x));
            }
        }
        if (releasedFrom - y >= rowsPerRelease || y == 0)
        {
            for (size_t c = 0; c < nc; ++c)
            {
                const unsigned char* region = p + c * per * 4;
                ReleasePages(region + y * hw * 4, region + releasedFrom * hw * 4);
                ReleasePages(region + (hw * hh + y * bw) * 4, region + (hw * hh + releasedFrom * bw) * 4);
            }
            releasedFrom = y;
        }
    }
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
    const size_t w = (size_t)m_width, st = m_stride;
    const size_t hw = (size_t)bw / 2, hh = (size_t)bh / 2, tw = (size_t)bw;
    if (bw <= 2 || bh <= 2)
    {
        for (int32_t* s : m_planes)
            for (size_t y = 0; y < hh; ++y)
                ReadPlane(s + y * w * st, hw);
    }
    else
        LoadLevel((int)hw, (int)hh);

    for (int32_t* s : m_planes)
    {
        for (size_t y = 0; y < hh; ++y)
            ReadPlane(s + (y * w + hw) * st, tw - hw);
        for (size_t y = hh; y < (size_t)bh; ++y)
            ReadPlane(s + y * w * st, tw);
    }

    // Even sides (every block a stream written by Save has) fill all of T;
    // only odd ones leave a last row or column at its initial 0.
    std::unique_ptr<int32_t[]> t(new int32_t[(size_t)bw * (size_t)bh]);
    const bool odd = (bw & 1) || (bh & 1);
    for (int32_t* s : m_planes)
    {
        if (odd)
            std::fill(t.get(), t.get() + (size_t)bw * (size_t)bh, 0);
        for (size_t y = 0; y < hh; ++y)
        {
            const int32_t* top = s + y * w * st;
            const int32_t* bottom = s + (hh + y) * w * st;
            int32_t* row0 = t.get() + 2 * y * tw;
            int32_t* row1 = row0 + tw;
            for (size_t x = 0; x < hw; ++x)
            {
                uint32_t a = (uint32_t)top[x * st];
                row0[2 * x] = (int32_t)a;
                row0[2 * x + 1] = (int32_t)(a + (uint32_t)top[(hw + x) * st]);
                row1[2 * x] = (int32_t)(a + (uint32_t)bottom[x * st]);
                row1[2 * x + 1] = (int32_t)(a + (uint32_t)bottom[(hw + x) * st]);
            }
        }
        for (size_t y = 0; y < (size_t)bh; ++y)
        {
            if (st == 1)
                memcpy(s + y * w, t.get() + y * tw, tw * sizeof(int32_t));
            else
                for (size_t x = 0; x < tw; ++x)
                    s[(y * w + x) * st] = t[y * tw + x];
        }
    }
}

} // namespace octree_engine
