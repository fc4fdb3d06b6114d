// The loader's pixels at sizes the small golden files do not reach: rasters
// of some hundred thousand samples whose pyramid block leaves a border on
// both sides, in every channel layout and sample width Load reads, whole,
// cut and split into members. Each loads to the pixel hash recorded when the
// test was written; whatever way Load decodes, it must decode to these.
#include "TestFiles.h"

#include <octree-engine/common/Log.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// A terrain-like sample of channel c at (x, y): smooth waves and a fixed
// pseudo-random roughness, within the signed range of `bits`.
int32_t Sample(int x, int y, int c, int bits, uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    const double wave = std::sin(x * 0.013 + c) * std::cos(y * 0.021 - c) + 0.3 * std::sin((x + 3 * y) * 0.002);
    const double range = bits >= 32 ? 1.9e9 : (double)((1u << (bits - 1)) - 1);
    const double rough = ((double)(state >> 8) / (double)(1u << 24) - 0.5) * 0.02;
    return (int32_t)((wave / 1.3 * 0.97 + rough) * range);
}

uint64_t Hash(const GeoImage& g)
{
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ ((const unsigned char*)p)[i]) * 1099511628211ull;
    };
    const int fields[5] = {g.m_width, g.m_height, g.m_complete, g.m_wrapx, g.m_wrapy};
    mix(fields, sizeof fields);
    const float derived[8] = {g.m_error, g.m_radius, g.m_min.x, g.m_min.y, g.m_min.z, g.m_max.x, g.m_max.y, g.m_max.z};
    mix(derived, sizeof derived);
    mix(g.m_pixels, (size_t)g.m_width * (size_t)g.m_height * sizeof(GeoPixel));
    return hash;
}

void Quiet(LogLevel, const char*, const char*, void*) {}

struct Case
{
    int codec, channels, bits;
    const char* framing; // "whole", "cut" (60% of the section), "members" (three)
    uint64_t hash;
};

class LoadReference : public ScratchDir
{
};

TEST_F(LoadReference, LargeRastersLoadToTheirRecordedPixels)
{
    const int width = 517, height = 300; // block 512 x 256: a border right and below
    const Case cases[] = {
        {CODEC_PYRAMID, 8, 32, "whole", 0xe9d5d848b7b18956ull},
        {CODEC_PYRAMID, 8, 32, "cut", 0xf671a7ef7306e155ull},
        {CODEC_PYRAMID, 8, 32, "members", 0xe9d5d848b7b18956ull},
        {CODEC_FLAT, 8, 32, "whole", 0xe9d5d848b7b18956ull},
        {CODEC_FLAT, 8, 32, "cut", 0xc0bca4c48ce2867ull},
        {CODEC_FLAT, 8, 32, "members", 0xe9d5d848b7b18956ull},
        {CODEC_PYRAMID, 6, 24, "whole", 0xf6c6ddf14d05360cull},
        {CODEC_PYRAMID, 5, 16, "whole", 0x2c865afc839e438aull},
        {CODEC_PYRAMID, 3, 8, "cut", 0xf8cd1757fcbcdef1ull},
        {CODEC_FLAT, 3, 32, "whole", 0x2ca44448081893cbull},
        {CODEC_FLAT, 6, 16, "cut", 0x5c6498a3f95f266cull},
        {CODEC_FLAT, 5, 32, "members", 0xcc2091b4f4653461ull},
    };
    SetLogHandler(Quiet); // the cut files report their early end
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "codec " << c.codec << ", " << c.channels << " channels, " << c.bits
                                          << " bits, " << c.framing);
        Codec codec;
        codec.Init(width, height, c.channels, c.bits);
        uint32_t state = 2027u + (uint32_t)c.channels;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    codec.m_channels[(size_t)ch][(size_t)y * width + x] = Sample(x, y, ch, c.bits, state);
        const Bytes stream = SavedStream(codec, c.codec, Path("stream"));
        ASSERT_GT(stream.size(), 17u);
        Bytes section;
        if (strcmp(c.framing, "members") == 0)
        {
            const size_t third = stream.size() / 3;
            for (size_t at = 0; at < stream.size(); at += third)
                section = Concat(section, Gzip(Bytes(stream.begin() + (long)at,
                                                     stream.begin() + (long)std::min(stream.size(), at + third))));
        }
        else
        {
            section = Gzip(stream);
            if (strcmp(c.framing, "cut") == 0)
                section.resize(section.size() * 6 / 10);
        }
        WriteFile(Path("image.geo"), Concat(FileHeader(2, 3 << 15, 20, 1), section));
        GeoImage g;
        ASSERT_TRUE(g.Load(Path("image.geo").c_str()));
        EXPECT_EQ(g.m_complete, strcmp(c.framing, "cut") != 0);
        EXPECT_EQ(Hash(g), c.hash) << std::hex << "0x" << Hash(g) << "ull";
    }
    SetLogHandler(nullptr);
}

} // namespace
