// GeoImage::Load and GeoImage::Save: the file header and the conversion
// between the image's floats and the codec's integer channels.
#include "../common/Log.h"
#include "AtomicFile.h"
#include "Codec.h"
#include "FdIo.h"
#include "GeoImage.h"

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
namespace octree_engine
{

#endif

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

// Fills the pixels from a codec of N channels: each value is the exact
// product sample * 2^-e (positions) or sample * 2^-16 (the rest) rounded once
// to float. Where 2^-e is a normal float far from the ends of the range,
// float arithmetic gives that same rounding (the sample rounds, the scaling
// is exact) at a fraction of the cost; other exponents take the double path.
// With SSE2, four pixels at a time: convert four samples of each channel,
// then transpose channels into pixels (measured: 15 instructions per value
// scalar, under 2 with the transpose).
template <int N>
void ConvertPixels(const Codec& codec, double positionScale, GeoPixel* pixels, size_t count)
{
    const int32_t* src[8];
    for (int k = 0; k < 8; ++k)
        src[k] = StoredChannel(N, k) >= 0 ? codec.m_channels[(size_t)StoredChannel(N, k)].data() : nullptr;
    const double fixed = 1.0 / 65536.0;
    size_t i = 0;
    if (positionScale >= 0x1p-96 && positionScale <= 0x1p96)
    {
        const float ps = (float)positionScale, fs = (float)fixed;
#if defined(__SSE2__)
        const __m128 vps = _mm_set1_ps(ps), vfs = _mm_set1_ps(fs);
        for (; i + 4 <= count; i += 4)
        {
            __m128 c[8];
            for (int k = 0; k < 8; ++k)
            {
                if (StoredChannel(N, k) < 0)
                    c[k] = _mm_setzero_ps();
                else
                {
                    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k] + i));
                    c[k] = _mm_mul_ps(_mm_cvtepi32_ps(raw), k < 3 ? vps : vfs);
                }
            }
            _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
            _MM_TRANSPOSE4_PS(c[4], c[5], c[6], c[7]);
            float* out = &pixels[i].pos.x;
            for (int p = 0; p < 4; ++p)
            {
                _mm_storeu_ps(out + 8 * p, c[p]);
                _mm_storeu_ps(out + 8 * p + 4, c[4 + p]);
            }
        }
#endif
        for (; i < count; ++i)
        {
            float v[8];
            for (int k = 0; k < 8; ++k)
                v[k] = StoredChannel(N, k) < 0 ? 0.0f : (float)src[k][i] * (k < 3 ? ps : fs);
            memcpy(&pixels[i], v, sizeof v);
        }
        return;
    }
    for (; i < count; ++i)
    {
        float v[8];
        for (int k = 0; k < 8; ++k)
            v[k] = StoredChannel(N, k) < 0 ? 0.0f : ToFloat(src[k][i] * (k < 3 ? positionScale : fixed));
        memcpy(&pixels[i], v, sizeof v);
    }
}

} // namespace

bool GeoImage::Load(const char* path)
{
    m_valid.clear();
    const bool standard = strcmp(path, "-") == 0;
    int fd = standard ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        fprintf(stderr, "GeoImage::Load: could not open file %s\n", path);
        return false;
    }
    auto fail = [&]() {
        if (!standard)
            close(fd);
        return false;
    };

    unsigned char field[4];
    if (ReadFully(fd, field, 4) != 4 || memcmp(field, MAGIC, 4) != 0)
    {
        fprintf(stderr, "GeoImage::Load: file %s not a VANTOR GeoImage\n", path);
        return fail();
    }
    if (ReadFully(fd, field, 4) != 4)
    {
        fprintf(stderr, "GeoImage::Load: read of %s failed in header\n", path);
        return fail();
    }
    int version = BigEndian32(field);
    if (version > VERSION)
    {
        fprintf(stderr, "GeoImage::Load: file %s version %d, I only know version %d and lower\n", path,
                version, VERSION);
        return fail();
    }

    // Version 0 (and a negative version) carries neither error nor exponent:
    // its positions are stored unscaled (e = 0).
    float error = 0;
    double multiplier = 1.0;
    if (version >= 1)
    {
        unsigned char fields[8];
        if (ReadFully(fd, fields, 8) != 8)
        {
            fprintf(stderr, "GeoImage::Load: read of %s failed in header\n", path);
            return fail();
        }
        error = (float)(BigEndian32(fields) / 65536.0);
        multiplier = 1.0 / pow(2.0, BigEndian32(fields + 4));
    }
    if (version >= 2)
    {
        unsigned char flags;
        if (ReadFully(fd, &flags, 1) != 1)
        {
            fprintf(stderr, "GeoImage::Load: read of %s failed in header\n", path);
            return fail();
        }
        m_wrapx = (flags & 1) != 0;
        m_wrapy = (flags & 2) != 0;
    }

    // The pixel block is counted with the codec's buffer: both are alive
    // while the samples are converted.
    Codec codec;
    if (!codec.Load(fd, sizeof(GeoPixel)))
        return fail();
    if (!standard)
        close(fd);

    const int channels = codec.m_nchannels;
    if (channels != 3 && channels != 5 && channels != 6 && channels != 8)
    {
        fprintf(stderr, "GeoImage::Load: file %s indecipherable\n", path);
        return false;
    }
    const size_t count = (size_t)codec.m_width * (size_t)codec.m_height;
    // realloc keeps the old block when it fails: the image stays as it was.
    GeoPixel* block = static_cast<GeoPixel*>(realloc(m_pixels, count * sizeof(GeoPixel)));
    if (!block)
    {
        fprintf(stderr, "GeoImage::Load: out of memory for %s (%dx%d)\n", path, codec.m_width,
                codec.m_height);
        return false;
    }
    m_pixels = block;
    m_width = codec.m_width;
    m_height = codec.m_height;
    m_error = error;

    // Converted straight from the stored channels rather than widening the
    // codec to 8 channels first, which would hold another full-size copy.
    switch (channels)
    {
    case 3:
        ConvertPixels<3>(codec, multiplier, m_pixels, count);
        break;
    case 5:
        ConvertPixels<5>(codec, multiplier, m_pixels, count);
        break;
    case 6:
        ConvertPixels<6>(codec, multiplier, m_pixels, count);
        break;
    default:
        ConvertPixels<8>(codec, multiplier, m_pixels, count);
        break;
    }

    ComputeDerived(channels == 3 || channels == 5);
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
