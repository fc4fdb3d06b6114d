// Arithmetic and level of detail: scaling, sums, blends, halving and the
// projected error.
#include <octree-engine/geoimage/GeoImage.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace octree_engine;

namespace
{

// Sample (x, y): pos (x, y, x + y), normal +z, u = x, v = -y.
GeoImage Ramp(int w, int h)
{
    GeoImage g(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            g.m_pixels[y * w + x] = GeoPixel(Vec3((float)x, (float)y, (float)(x + y)), Vec3(0, 0, 1), (float)x,
                                             (float)-y);
    g.ComputeDerived(false);
    return g;
}

TEST(GeoImageArithmetic, ScaleByMinusOne)
{
    GeoImage g = Ramp(4, 3);
    g.m_error = 0.5f;
    g.m_wrapx = true;
    GeoImage n = g * -1.0f;
    ASSERT_EQ(n.m_width, 4);
    ASSERT_EQ(n.m_height, 3);
    EXPECT_FALSE(n.m_wrapx);
    EXPECT_EQ(n.m_error, -0.5f);
    for (int i = 0; i < 12; ++i)
    {
        const GeoPixel &a = g.m_pixels[i], &b = n.m_pixels[i];
        EXPECT_EQ(b.pos, a.pos * -1.0f);
        EXPECT_EQ(b.u, -a.u);
        EXPECT_EQ(b.v, -a.v);
        EXPECT_EQ(b.normal, Vec3(0, 0, -1));
    }
    EXPECT_EQ(n.m_min, Vec3(-3, -2, -5));
    EXPECT_EQ(n.m_max, Vec3(0, 0, 0));

    // A weight of 0 gives zero normals, not NaN.
    GeoImage z = g * 0.0f;
    EXPECT_EQ(z.m_pixels[5].normal, Vec3(0, 0, 0));
}

TEST(GeoImageArithmetic, SumResamplesToTheLargerSize)
{
    GeoImage a = Ramp(8, 4); // 4 rows of 8
    GeoImage b = Ramp(4, 8); // 8 rows of 4
    a.m_error = 1;
    b.m_error = 2;
    GeoImage sum = a + b;
    EXPECT_EQ(sum.m_width, 8);
    EXPECT_EQ(sum.m_height, 8);
    EXPECT_EQ(b.m_width, 8); // resampled in place
    EXPECT_EQ(b.m_height, 8);
    EXPECT_EQ(a.m_height, 4); // untouched
    EXPECT_EQ(sum.m_error, 0.0f); // both had to change size
    // Corners are exact under bilinear resampling.
    EXPECT_EQ(sum.m_pixels[0].pos, Vec3(0, 0, 0));
    EXPECT_EQ(sum.m_pixels[63].pos, Vec3(7 + 3, 3 + 7, 10 + 10));
    EXPECT_EQ(sum.m_pixels[63].u, 10.0f);

    // Equal sizes add sample by sample and keep the summed error.
    GeoImage c = Ramp(5, 5), d = Ramp(5, 5);
    c.m_error = 1;
    d.m_error = 2;
    GeoImage twice = c + d;
    EXPECT_EQ(twice.m_error, 3.0f);
    EXPECT_EQ(twice.m_pixels[7].pos, Vec3(4, 2, 6));
    EXPECT_EQ(twice.m_pixels[7].normal, Vec3(0, 0, 1));
}

TEST(GeoImageArithmetic, SumBelowFourReadsTheFirstSamples)
{
    GeoImage a = Ramp(2, 2), b = Ramp(2, 2);
    GeoImage sum = a + b;
    ASSERT_EQ(sum.m_width, 2);
    ASSERT_EQ(sum.m_height, 2);
    EXPECT_EQ(b.m_width, 4);
    // b is now 4 x 4 with rows 0, 0, 0, 1 interpolated: sample (1, 0) holds 1/3.
    EXPECT_FLOAT_EQ(sum.m_pixels[1].pos.x, 2 * b.m_pixels[1].pos.x);
}

TEST(GeoImageArithmetic, BlendWeightsAndTargetSize)
{
    GeoImage a = Ramp(16, 16), b = Ramp(32, 32);
    a.m_error = 1;
    b.m_error = 1;
    GeoImage result = Blend(a, b, 3, 1, 0, 0, FILTER_BILINEAR);
    // 16 * 0.75 + 32 * 0.25 = 20.
    EXPECT_EQ(result.m_width, 20);
    EXPECT_EQ(result.m_height, 20);
    EXPECT_EQ(a.m_width, 20);
    EXPECT_EQ(b.m_width, 20);
    EXPECT_EQ(result.m_error, 0.0f); // inputs were resampled
    // The corner samples: 0.75 * (15, 15, 30) + 0.25 * (31, 31, 62).
    const GeoPixel& last = result.m_pixels[399];
    EXPECT_NEAR(last.pos.x, 0.75 * 15 + 0.25 * 31, 1e-4);
    EXPECT_NEAR(last.u, 0.75 * 15 + 0.25 * 31, 1e-4);
    EXPECT_NEAR(Length(last.normal), 1.0, 1e-6);
}

TEST(GeoImageArithmetic, BlendAtTheInputsSizeKeepsWeightedErrors)
{
    GeoImage a = Ramp(8, 8), b = Ramp(8, 8);
    a.m_error = 2;
    b.m_error = 4;
    GeoImage result = Blend(a, b, 1, 1, 8, 8, FILTER_BOXBLEND);
    EXPECT_NEAR(result.m_error, 3.0, 1e-6);
    EXPECT_NEAR(result.m_pixels[9].pos.x, 1.0, 1e-6);

    // An error of 0 on either side makes both 0.
    GeoImage c = Ramp(8, 8), d = Ramp(8, 8);
    c.m_error = 0;
    d.m_error = 4;
    EXPECT_EQ(Blend(c, d, 1, 1, 8, 8, FILTER_BILINEAR).m_error, 0.0f);

    // A zero weight selects the other image's size.
    GeoImage e = Ramp(8, 8), f = Ramp(12, 10);
    GeoImage only = Blend(e, f, 0, 1, 5, 5, FILTER_POINT);
    EXPECT_EQ(only.m_width, 12);
    EXPECT_EQ(only.m_height, 10);
}

TEST(GeoImageArithmetic, HalveSizes)
{
    struct Case
    {
        int w, h;
        bool ok;
        int nw, nh;
    };
    for (Case c : {Case{6, 6, true, 4, 4}, Case{5, 6, false, 5, 6}, Case{6, 5, false, 6, 5},
                   Case{9, 8, true, 5, 5}, Case{0, 0, false, 0, 0}})
    {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        GeoImage g = Ramp(c.w, c.h);
        g.m_error = 0.5f;
        EXPECT_EQ(g.Halve(), c.ok);
        EXPECT_EQ(g.m_width, c.nw);
        EXPECT_EQ(g.m_height, c.nh);
        EXPECT_EQ(g.m_error, 0.5f);
    }
}

TEST(GeoImageArithmetic, HalveAveragesPairsAndKeepsCorners)
{
    GeoImage g = Ramp(8, 7);
    Silhouette s;
    g.ExtractSilhouette(0, 0, 10, s, false, true);
    const Vec3 max = g.m_max;
    ASSERT_TRUE(g.Halve());
    EXPECT_TRUE(g.m_valid.empty());
    EXPECT_EQ(g.m_max, max); // derived data not recomputed
    ASSERT_EQ(g.m_width, 5);
    ASSERT_EQ(g.m_height, 4);
    // First row: 0, mean(1, 2), mean(3, 4), mean(5, 6), 7.
    const float row[5] = {0, 1.5f, 3.5f, 5.5f, 7};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(g.m_pixels[i].pos.x, row[i]);
    // First column from rows 0, (1, 2), (3, 4) and the last row, 6; row 5 unused.
    const float column[4] = {0, 1.5f, 3.5f, 6};
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(g.m_pixels[j * 5].pos.y, column[j]);
    // Inside: the mean of four.
    EXPECT_EQ(g.m_pixels[5 + 1].pos, Vec3(1.5f, 1.5f, 3));
    EXPECT_EQ(g.m_pixels[19].pos, Vec3(7, 6, 13));
}

TEST(GeoImageArithmetic, ProjectedError)
{
    GeoImage g;
    g.m_error = 2;
    EXPECT_FLOAT_EQ(g.ProjectedError(100, 480, 90), 0.02f);
    EXPECT_FLOAT_EQ(g.ProjectedError(50, 960, 90), 0.08f);
    for (float e : {0.0f, -1.0f, NAN})
    {
        g.m_error = e;
        EXPECT_EQ(g.ProjectedError(100, 480, 90), 1.0f);
    }
}

} // namespace
