// GeoImage::Load and GeoImage::Save: the file header and the conversion
// between the image's floats and the codec's integer channels.
#include "../common/Log.h"
#include "AtomicFile.h"
#include "Codec.h"
#include "FdIo.h"
#include "GeoImage.h"
#include "GeoImageDerived.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace octree_engine
{

namespace
{

const char MAGIC[4] = {'q', 'G', 'E', 'O'};
const int VERSION = 2;
const size_t HEADER_BYTES = 17; // version 2: magic, version, error, exponent, flags

int32_t BigEndian32(const unsigned char* p)
{
    return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3]);
}

void PutBigEndian32(unsigned char* p, int32_t value)
{
    uint32_t v = (uint32_t)value;
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Truncates toward zero into 32 bits; NaN becomes 0 and values beyond the
// range saturate, each counted in `clamped`.
inline int32_t ToFixed(double v, int& clamped)
{
    if (v >= 2147483648.0)
    {
        ++clamped;
        return INT32_MAX;
    }
    if (v <= -2147483649.0)
    {
        ++clamped;
        return INT32_MIN;
    }
    if (v != v)
    {
        ++clamped;
        return 0;
    }
    return (int32_t)v;
}

// One rounding from the exact double product to float; beyond the float
// range the result is the infinity IEEE rounding would give.
inline float ToFloat(double v)
{
    if (v > FLT_MAX)
        return INFINITY;
    if (v < -FLT_MAX)
        return -INFINITY;
    return (float)v;
}

// Stored channel of GeoPixel channel k for a file of n channels; -1 where the
// file has none (the value is 0): 3 = pos; 5 = pos, u, v; 6 = pos, normal.
constexpr int StoredChannel(int n, int k)
{
    if (k < 3 || n == 8)
        return k;
    if (n == 6)
        return k < 6 ? k : -1;
    if (n == 5)
        return k == 6 ? 3 : k == 7 ? 4 : -1;
    return -1;
}

#if defined(__SSE2__)
// Big-endian to host order in each 32-bit lane: bytes swapped within each
// 16-bit half, then the halves swapped.
inline __m128i SwapBytes32(__m128i x)
{
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
}
#endif

// Fills `count` pixels from the stream's bytes of an 8-channel file: eight
// big-endian 32-bit samples a pixel, in GeoPixel's order, so each pixel is
// its own eight samples converted as ConvertPixels converts them. `in` may
// lie at or after `pixels` in the same block: each pixel is read whole
// before it is written, and reading stays ahead of writing.
void ConvertInterleaved(const unsigned char* in, double positionScale, GeoPixel* pixels, size_t count)
{
    const double fixed = 1.0 / 65536.0;
    float* out = &pixels[0].pos.x;
    size_t i = 0;
    if (positionScale >= 0x1p-96 && positionScale <= 0x1p96)
    {
        const float ps = (float)positionScale, fs = (float)fixed;
#if defined(__SSE2__)
        const __m128 low = _mm_setr_ps(ps, ps, ps, fs), high = _mm_set1_ps(fs);
        for (; i + 2 <= count; i += 2)
        {
            const unsigned char* p = in + 32 * i;
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
            float* o = out + 8 * i;
            _mm_storeu_ps(o, _mm_mul_ps(_mm_cvtepi32_ps(SwapBytes32(a)), low));
            _mm_storeu_ps(o + 4, _mm_mul_ps(_mm_cvtepi32_ps(SwapBytes32(b)), high));
            _mm_storeu_ps(o + 8, _mm_mul_ps(_mm_cvtepi32_ps(SwapBytes32(c)), low));
            _mm_storeu_ps(o + 12, _mm_mul_ps(_mm_cvtepi32_ps(SwapBytes32(d)), high));
        }
#endif
        for (; i < count; ++i)
        {
            float v[8];
            for (int k = 0; k < 8; ++k)
                v[k] = (float)BigEndian32(in + 32 * i + 4 * k) * (k < 3 ? ps : fs);
            memcpy(out + 8 * i, v, sizeof v);
        }
        return;
    }
    for (; i < count; ++i)
    {
        float v[8];
        for (int k = 0; k < 8; ++k)
            v[k] = ToFloat(BigEndian32(in + 32 * i + 4 * k) * (k < 3 ? positionScale : fixed));
        memcpy(out + 8 * i, v, sizeof v);
    }
}

// Fills `count` pixels in place from their own int32 lanes, as the codec
// left them for a file of N channels (stored channel s in lane
// LaneOfStored(N, s), the other lanes undefined): each value is the exact
// product sample * 2^-e (positions) or sample * 2^-16 (the rest) rounded
// once to float, lanes without a stored channel 0. Where 2^-e is a normal
// float far from the ends of the range, float arithmetic gives that same
// rounding (the sample rounds, the scaling is exact) at a fraction of the
// cost; other exponents take the double path.
template <int N>
void ConvertLanes(GeoPixel* pixels, double positionScale, size_t count)
{
    static_assert(sizeof(GeoPixel) == 8 * sizeof(int32_t), "a pixel is eight lanes");
    const double fixed = 1.0 / 65536.0;
    float* lanes = &pixels[0].pos.x;
    size_t i = 0;
    if (positionScale >= 0x1p-96 && positionScale <= 0x1p96)
    {
        const float ps = (float)positionScale, fs = (float)fixed;
#if defined(__SSE2__)
        auto mask = [](int k) { return StoredChannel(N, k) >= 0 ? -1 : 0; };
        const __m128 keepLow = _mm_castsi128_ps(_mm_setr_epi32(mask(0), mask(1), mask(2), mask(3)));
        const __m128 keepHigh = _mm_castsi128_ps(_mm_setr_epi32(mask(4), mask(5), mask(6), mask(7)));
        const __m128 low = _mm_setr_ps(ps, ps, ps, fs), high = _mm_set1_ps(fs);
        for (; i < count; ++i)
        {
            float* p = lanes + 8 * i;
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
            _mm_storeu_ps(p, _mm_and_ps(_mm_mul_ps(_mm_cvtepi32_ps(a), low), keepLow));
            _mm_storeu_ps(p + 4, _mm_and_ps(_mm_mul_ps(_mm_cvtepi32_ps(b), high), keepHigh));
        }
#endif
        for (; i < count; ++i)
        {
            int32_t in[8];
            float v[8];
            memcpy(in, lanes + 8 * i, sizeof in);
            for (int k = 0; k < 8; ++k)
                v[k] = StoredChannel(N, k) < 0 ? 0.0f : (float)in[k] * (k < 3 ? ps : fs);
            memcpy(lanes + 8 * i, v, sizeof v);
        }
        return;
    }
    for (; i < count; ++i)
    {
        int32_t in[8];
        float v[8];
        memcpy(in, lanes + 8 * i, sizeof in);
        for (int k = 0; k < 8; ++k)
            v[k] = StoredChannel(N, k) < 0 ? 0.0f : ToFloat(in[k] * (k < 3 ? positionScale : fixed));
        memcpy(lanes + 8 * i, v, sizeof v);
    }
}

// The lane of each stored channel in a GeoPixel: the inverse of StoredChannel.
bool GeoPixelLanes(int channels, int* lane)
{
    if (channels != 3 && channels != 5 && channels != 6 && channels != 8)
        return false;
    for (int k = 0; k < 8; ++k)
        if (StoredChannel(channels, k) >= 0)
            lane[StoredChannel(channels, k)] = k;
    return true;
}

// Pixels converted per stretch before their derived data is taken: small
// enough to be still in cache for it.
const size_t CONVERT_STRETCH = 1024;

// What the file's header says besides the codec stream.
struct FileHeader
{
    float error = 0;
    double multiplier = 1.0; // of the stored positions
    bool hasFlags = false;
    bool wrapx = false, wrapy = false;
};

// Reads the header up to the codec stream; false, with the message, for a
// file that is not one this version reads.
bool ReadFileHeader(int fd, const char* path, FileHeader& h)
{
    unsigned char field[4];
    if (ReadFully(fd, field, 4) != 4 || memcmp(field, MAGIC, 4) != 0)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Load: file %s not a VANTOR GeoImage", path);
        return false;
    }
    if (ReadFully(fd, field, 4) != 4)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Load: read of %s failed in header", path);
        return false;
    }
    const int version = BigEndian32(field);
    if (version > VERSION)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Load: file %s version %d, I only know version %d and lower",
                   path, version, VERSION);
        return false;
    }
    // Version 0 (and a negative version) carries neither error nor exponent:
    // its positions are stored unscaled (e = 0).
    if (version >= 1)
    {
        unsigned char fields[8];
        if (ReadFully(fd, fields, 8) != 8)
        {
            LogMessage(LOG_ERROR, "geoimage", "GeoImage::Load: read of %s failed in header", path);
            return false;
        }
        h.error = (float)(BigEndian32(fields) / 65536.0);
        h.multiplier = 1.0 / pow(2.0, BigEndian32(fields + 4));
    }
    if (version >= 2)
    {
        unsigned char flags;
        if (ReadFully(fd, &flags, 1) != 1)
        {
            LogMessage(LOG_ERROR, "geoimage", "GeoImage::Load: read of %s failed in header", path);
            return false;
        }
        h.hasFlags = true;
        h.wrapx = (flags & 1) != 0;
        h.wrapy = (flags & 2) != 0;
    }
    return true;
}

// Turns the codec's samples into pixels in their own block, stretch by
// stretch, with the derived data of each while it is in cache when the file
// carries its normals.
GeoPixel* ConvertLoaded(CodecDirect& direct, int channels, size_t count, double multiplier, DerivedBounds& bounds)
{
    GeoPixel* block = reinterpret_cast<GeoPixel*>(direct.block);
    const bool normalsStored = channels == 6 || channels == 8;
    for (size_t i = 0; i < count; i += CONVERT_STRETCH)
    {
        const size_t n = std::min(CONVERT_STRETCH, count - i);
        if (direct.interleaved)
            ConvertInterleaved(reinterpret_cast<const unsigned char*>(block) + direct.samplesAt + i * sizeof(GeoPixel),
                               multiplier, block + i, n);
        else if (channels == 3)
            ConvertLanes<3>(block + i, multiplier, n);
        else if (channels == 5)
            ConvertLanes<5>(block + i, multiplier, n);
        else if (channels == 6)
            ConvertLanes<6>(block + i, multiplier, n);
        else
            ConvertLanes<8>(block + i, multiplier, n);
        if (normalsStored)
            AccumulateDerived(block + i, n, bounds);
    }
    // Giving back the tail of a larger block (the stream's) moves nothing.
    if (direct.blockBytes > count * sizeof(GeoPixel))
    {
        if (GeoPixel* fitted = static_cast<GeoPixel*>(realloc(block, std::max<size_t>(1, count) * sizeof(GeoPixel))))
            block = fitted;
    }
    direct.block = nullptr;
    direct.blockBytes = 0;
    return block;
}

} // namespace

bool GeoImage::Load(const char* path)
{
    m_valid.clear();
    const bool standard = strcmp(path, "-") == 0;
    int fd = standard ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Load: could not open file %s", path);
        return false;
    }
    FileHeader header;
    bool read = ReadFileHeader(fd, path, header);
    if (read && header.hasFlags)
    {
        m_wrapx = header.wrapx;
        m_wrapy = header.wrapy;
    }
    // The samples come past the codec's channel buffers: an 8-channel flat
    // file's decompressed stream as it stands, anything else decoded into
    // the lanes of the pixel block itself, which is counted with the codec's
    // buffers.
    Codec codec;
    CodecDirect direct;
    direct.interleavedChannels = 8;
    direct.lanes = 8;
    direct.mapChannels = GeoPixelLanes;
    read = read && codec.Load(fd, sizeof(GeoPixel), direct);
    if (!standard)
        close(fd);
    if (!read)
        return false;

    const int channels = codec.m_nchannels;
    if (channels != 3 && channels != 5 && channels != 6 && channels != 8)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Load: file %s indecipherable", path);
        return false;
    }
    const size_t count = (size_t)codec.m_width * (size_t)codec.m_height;
    DerivedBounds bounds;
    GeoPixel* block = ConvertLoaded(direct, channels, count, header.multiplier, bounds);

    free(m_pixels);
    m_pixels = block;
    m_width = codec.m_width;
    m_height = codec.m_height;
    m_error = header.error;
    if (channels == 6 || channels == 8)
        StoreDerived(*this, bounds);
    else
        ComputeDerived(true);
    m_valid.clear();
    m_complete = codec.m_ok;
    return true;
}

bool GeoImage::Save(const char* path, int codec) const
{
    // The file is written beside the target and replaces it only once whole
    // (geoimage/AtomicFile.h): a failure leaves the target as it was.
    AtomicFile file;
    if (!file.Open(path, "GeoImage::Save"))
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Save: could not open file %s", path);
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Save: %s", file.Error());
        return false;
    }
    const int fd = file.Fd();

    const size_t count = m_pixels ? (size_t)m_width * (size_t)m_height : 0;

    // Largest finite position magnitude; non-finite components are clamped below.
    double largest = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const Vec3& p = m_pixels[i].pos;
        for (float c : {p.x, p.y, p.z})
        {
            double a = std::fabs((double)c);
            if (std::isfinite(a) && a > largest)
                largest = a;
        }
    }
    // The exponent puts the largest magnitude in the upper half of the
    // positive 32-bit range. Scaling happens in double: 2^e can exceed the
    // float range for tiny positions.
    int exponent = 0;
    if (largest > 0)
    {
        exponent = (int)std::floor(std::log(2147483647.0 / largest) / std::log(2.0));
        while (largest * std::ldexp(1.0, exponent) > 2147483647.0)
            --exponent;
    }
    const double multiplier = std::ldexp(1.0, exponent);

    int clamped = 0;
    unsigned char header[HEADER_BYTES];
    memcpy(header, MAGIC, 4);
    PutBigEndian32(header + 4, VERSION);
    PutBigEndian32(header + 8, ToFixed((double)m_error * 65536.0, clamped));
    PutBigEndian32(header + 12, exponent);
    header[16] = (unsigned char)((m_wrapx ? 1 : 0) | (m_wrapy ? 2 : 0));
    if (!WriteFully(fd, header, HEADER_BYTES))
    {
        LogErrno("geoimage", "GeoImage::Save", errno);
        return false;
    }

    // The codec's copy of the channels is as large as the pixel block: memory
    // that cannot be had fails the save, not the program.
    Codec out;
    try
    {
        out.Init(m_width > 0 ? m_width : 0, m_height > 0 ? m_height : 0, 8, 32);
    }
    catch (const std::exception&)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Save: out of memory for %s (%dx%d)", path, m_width,
                   m_height);
        return false;
    }
    int32_t* ch[8];
    for (int c = 0; c < 8; ++c)
        ch[c] = out.m_channels[(size_t)c].data();
    for (size_t i = 0; i < count; ++i)
    {
        const GeoPixel& p = m_pixels[i];
        ch[0][i] = ToFixed(p.pos.x * multiplier, clamped);
        ch[1][i] = ToFixed(p.pos.y * multiplier, clamped);
        ch[2][i] = ToFixed(p.pos.z * multiplier, clamped);
        ch[3][i] = ToFixed(p.normal.x * 65536.0, clamped);
        ch[4][i] = ToFixed(p.normal.y * 65536.0, clamped);
        ch[5][i] = ToFixed(p.normal.z * 65536.0, clamped);
        ch[6][i] = ToFixed(p.u * 65536.0, clamped);
        ch[7][i] = ToFixed(p.v * 65536.0, clamped);
    }
    if (clamped)
        LogMessage(LOG_WARNING, "geoimage", "GeoImage::Save: %d values of %s out of range, clamped", clamped, path);

    // The pixel block is held beside the codec's buffers while it writes.
    if (!out.Save(fd, codec, (uint64_t)count * sizeof(GeoPixel)))
        return false;
    if (!file.Commit())
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Save: %s", file.Error());
        return false;
    }
    // Written all the same: the file is sound, and a machine with a higher
    // limit reads it.
    if (count > 0)
    {
        const uint64_t need = CodecLoadBytes(codec, m_width, m_height, 8, sizeof(GeoPixel));
        const uint64_t limit = CodecMaxBytes();
        if (need > limit)
            LogMessage(LOG_WARNING, "geoimage",
                       "GeoImage::Save: loading %s takes %llu bytes, above this process's limit of %llu "
                       "(GEOIMAGE_MAX_BYTES)",
                       path, (unsigned long long)need, (unsigned long long)limit);
    }
    return true;
}

} // namespace octree_engine
