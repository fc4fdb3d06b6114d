// Files above 2^26 samples, where a pixel block passes 2 GiB and 32-bit
// byte counts wrap: whatever Save writes, Load reads back. Gigabytes of
// memory and some seconds of compression: ctest label "large", run in the
// plain build only.
#include "TestFiles.h"

#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/geoimage/LoadLimit.h>

using namespace octree_engine;

namespace
{

class LargeFileTest : public ScratchDir
{
};

// The sample at (x, y): a constant background, which level-9 compression
// gets through quickly, and scattered markers that carry their own position
// in whole numbers that survive the file exactly, so that a misplaced or
// lost sample anywhere in the raster shows.
GeoPixel Expected(size_t x, size_t y)
{
    if ((x * 7 + y * 13) % 4099 == 0)
        return GeoPixel(Vec3((float)x, (float)y, (float)(x % 5)), Vec3(0, 1, 0), (float)(y % 3), 2);
    return GeoPixel(Vec3(1, 2, 3), Vec3(0, 0, 1), 0.5f, -1);
}

TEST_F(LargeFileTest, RoundTripAbove2To26Samples)
{
    // 8192 x 8193: 2^26 + 8192 samples, a pixel block of 2 GiB + 256 KiB.
    const int w = 8192, h = 8193;
    const uint64_t need = CodecLoadBytes(CODEC_PYRAMID, w, h, 8, sizeof(GeoPixel));
    if (need > CodecMaxBytes())
        GTEST_SKIP() << "loading takes " << need << " bytes, the limit here is " << CodecMaxBytes();
    const std::string path = Path("large");
    {
        GeoImage g(h, w);
        for (size_t y = 0; y < (size_t)h; ++y)
            for (size_t x = 0; x < (size_t)w; ++x)
                g.m_pixels[y * w + x] = Expected(x, y);
        g.ComputeDerived(false);
        EXPECT_EQ(g.MemoryUsage(), (int64_t)sizeof(GeoImage) + (int64_t)32 * w * h);
        ASSERT_TRUE(g.Save(path.c_str(), CODEC_PYRAMID));
    } // freed before loading: the machine holds one copy at a time

    GeoImage back;
    ASSERT_TRUE(back.Load(path.c_str()));
    EXPECT_TRUE(back.m_complete);
    ASSERT_EQ(back.m_width, w);
    ASSERT_EQ(back.m_height, h);
    size_t wrong = 0, first = SIZE_MAX;
    for (size_t y = 0; y < (size_t)h; ++y)
        for (size_t x = 0; x < (size_t)w; ++x)
        {
            const GeoPixel e = Expected(x, y), &p = back.m_pixels[y * w + x];
            if (memcmp(&e, &p, sizeof e) != 0 && wrong++ == 0)
                first = y * w + x;
        }
    EXPECT_EQ(wrong, 0u) << "first wrong sample at index " << first;
    EXPECT_EQ(back.m_pixels[(size_t)w * h - 1].pos, Expected(w - 1, h - 1).pos);
}

} // namespace
