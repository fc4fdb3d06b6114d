// verify's comparison: what a save and reload may change, and no more.
#include "tools/geoimage/Compare.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace octree_engine;

namespace
{

// One sample moved in one channel by `delta`, from a value of `base`.
struct Case
{
    const char* name;
    int channel; // 0-2 position, 3-5 normal, 6-7 u and v
    double base, delta;
    bool beyond;
};

TEST(VerifyCompare, ToleranceIsOneStepAndTwoFloatRoundings)
{
    const int exponent = 10; // position step 2^-10
    const Case cases[] = {
        {"position, one step", 0, 1, std::ldexp(1.0, -10), false},
        {"position, two steps", 0, 1, std::ldexp(1.0, -9), true},
        // At 2^20 a float's own step is 2^-3; 2^-22 relative is 2^-2.
        {"large position, float rounding", 2, 1 << 20, std::ldexp(1.0, -3), false},
        {"large position, 2^-18 relative", 2, 1 << 20, 4, true},
        {"normal, four steps", 4, 0.5, 4.0 / 65536, false},
        {"normal, eight steps", 4, 0.5, 8.0 / 65536, true},
        {"u, one step", 6, 3, 1.0 / 65536, false},
        {"v at 2^12, 2^-16 relative", 7, 4096, 1.0 / 16, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GeoImage a(1, 2), b(1, 2);
        for (GeoImage* g : {&a, &b})
            for (int i = 0; i < 2; ++i)
                g->m_pixels[i] = GeoPixel(Vec3(1, 2, 3), Vec3(0, 0, 1), 0.5f, 0.25f);
        float* moved = &a.m_pixels[1].pos.x + c.channel;
        float* other = &b.m_pixels[1].pos.x + c.channel;
        *moved = (float)c.base;
        *other = (float)(c.base + c.delta);
        ASSERT_EQ((double)*other - (double)*moved, c.delta) << "the difference is exact in float";
        Difference d = Compare(a, b, exponent);
        EXPECT_EQ(d.m_identical, 1u);
        EXPECT_EQ(d.m_beyond, c.beyond ? 1u : 0u);
    }
}

} // namespace
