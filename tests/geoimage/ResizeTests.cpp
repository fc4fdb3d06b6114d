// Resampling: output sizes, the three filters, and resizing in place.
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/geoimage/LoadLimit.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace octree_engine;

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Sample (x, y) carries x in pos.x and u, y in pos.y and v, and x + 10 y in
// pos.z and every normal channel.
GeoImage Ramp(int w, int h)
{
    // GeoImage takes the height first, so the arguments swap here: Ramp(3, 2) is 3 columns wide
    // and 2 rows high.
    GeoImage g(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // Up to ten columns k is unique per sample and reads as two digits: x = 2, y = 1 gives
            // 12. Whole numbers this small are exact in float.
            float k = (float)(x + 10 * y);
            g.m_pixels[y * w + x] = GeoPixel(Vec3((float)x, (float)y, k), Vec3(k, k, k), (float)x, (float)y);
        }
    return g;
}

TEST(GeoImageResize, OutputSizeIsRaisedToFourAndRoundedUp)
{
    GeoImage source = Ramp(8, 8);
    struct Case
    {
        float request;
        int size;
    };
    // The request goes in as rows, the first size argument. Fractions round up (4.2 gives 5),
    // while negative and NaN requests fall to the minimum of 4.
    for (Case c : {Case{0, 4}, Case{3, 4}, Case{4, 4}, Case{4.2f, 5}, Case{10.5f, 11}, Case{-7, 4},
                   Case{NAN, 4}})
    {
        SCOPED_TRACE(c.request);
        GeoImage out = source.Resize(c.request, 6, FILTER_BILINEAR);
        EXPECT_EQ(out.m_height, c.size);
        EXPECT_EQ(out.m_width, 6);
    }
}

TEST(GeoImageResize, SameSizeCopiesWhateverTheFilter)
{
    GeoImage source = Ramp(4, 4);
    // A same-size copy keeps m_error, whereas a real resample sets it back to 0, as
    // InPlaceKeepsWrapAndResetsDerived checks.
    source.m_error = 0.25f;
    // 7 and -1 name no filter. The empty stderr below shows that the copy is made before the
    // filter is looked at.
    for (int filter : {(int)FILTER_POINT, (int)FILTER_BOXBLEND, 7, -1})
    {
        CaptureStderr();
        // 3.5 columns round up to 4, so sizes are compared after rounding and this request still
        // counts as the same size.
        GeoImage out = source.Resize(4, 3.5f, filter);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_EQ(out.m_width, 4);
        EXPECT_EQ(memcmp(out.m_pixels, source.m_pixels, 16 * sizeof(GeoPixel)), 0);
        EXPECT_EQ(out.m_error, 0.25f);
    }
}

TEST(GeoImageResize, PointTruncatesPositions)
{
    // 2 x 2 to 4 x 4: rowStep = 4096 / 3 = 1365; rows 0, 0, 0 and the last, 1.
    GeoImage out = Ramp(2, 2).Resize(4, 4, FILTER_POINT);
    // Position 3 * 1365 = 4095 shifted right by 12 is still 0, so the last row has to be pinned to
    // the source's last one. The image is square, so the same table serves the columns.
    const float rows[4] = {0, 0, 0, 1};
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(out.m_pixels[j * 4 + i].pos.y, rows[j]);
            EXPECT_EQ(out.m_pixels[j * 4 + i].pos.x, rows[i]);
        }
}

TEST(GeoImageResize, BilinearInterpolatesAndKeepsBorders)
{
    GeoImage source = Ramp(5, 3);
    GeoImage out = source.Resize(5, 9, FILTER_BILINEAR);
    ASSERT_EQ(out.m_width, 9);
    ASSERT_EQ(out.m_height, 5);
    // Steps: columns 4 * 4096 / 8 = 2048, rows 2 * 4096 / 4 = 2048: halves.
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 9; ++i)
        {
            const GeoPixel& p = out.m_pixels[j * 9 + i];
            EXPECT_FLOAT_EQ(p.pos.x, 0.5f * i);
            EXPECT_FLOAT_EQ(p.pos.y, 0.5f * j);
            // k = x + 10 y is linear, so at x = 0.5 i and y = 0.5 j bilinear weights must
            // reproduce 0.5 i + 5 j.
            EXPECT_FLOAT_EQ(p.normal.z, 0.5f * i + 5.0f * j);
            EXPECT_FLOAT_EQ(p.v, 0.5f * j);
        }
    // Uneven steps still land the borders on the source's border samples exactly.
    GeoImage odd = source.Resize(7.3f, 13.7f, FILTER_BILINEAR);
    // 7.3 rows and 13.7 columns round up to 8 and 14.
    const int w = odd.m_width, h = odd.m_height;
    ASSERT_EQ(w, 14);
    ASSERT_EQ(h, 8);
    for (int j = 0; j < h; ++j)
    {
        EXPECT_EQ(odd.m_pixels[j * w].pos.x, 0.0f);
        // The whole-number column step is 4 * 4096 / 13 = 1260, and 13 * 1260 = 16380 falls short
        // of 16384. Only a pinned border gives exactly 4, hence the exact comparison.
        EXPECT_EQ(odd.m_pixels[j * w + w - 1].pos.x, 4.0f);
    }
    for (int i = 0; i < w; ++i)
    {
        EXPECT_EQ(odd.m_pixels[i].pos.y, 0.0f);
        EXPECT_EQ(odd.m_pixels[(h - 1) * w + i].pos.y, 2.0f);
    }
    EXPECT_EQ(odd.m_pixels[0].pos, source.m_pixels[0].pos);
    EXPECT_EQ(odd.m_pixels[h * w - 1].pos, source.m_pixels[14].pos);
}

TEST(GeoImageResize, BoxBlendWeighsByReduction)
{
    // Enlarging: pure bilinear.
    GeoImage small = Ramp(5, 3);
    GeoImage a = small.Resize(5, 9, FILTER_BOXBLEND);
    GeoImage b = small.Resize(5, 9, FILTER_BILINEAR);
    // Byte equality, not closeness: when enlarging, the box must add nothing at all. 45 is 9 x 5
    // samples.
    EXPECT_EQ(memcmp(a.m_pixels, b.m_pixels, 45 * sizeof(GeoPixel)), 0);

    // 64 x 64 to 16 x 16 (t = 1): the pure box: 1 sample at the corners, 2
    // along the borders, 4 inside.
    GeoImage source(64, 64);
    // pos.z runs 0, 37, 74, 10 and so on, so neighbours differ widely and a box that takes a wrong
    // sample shows.
    for (int i = 0; i < 64 * 64; ++i)
        source.m_pixels[i] = GeoPixel(Vec3((float)(i % 64), (float)(i / 64), (float)((i * 37) % 101)),
                                      Vec3(), 0, 0);
    // The root of the area ratio 4096 / 256 is 4, and 4 - 1 = 3 is held at 1, which leaves no
    // bilinear share.
    GeoImage out = source.Resize(16, 16, FILTER_BOXBLEND);
    ASSERT_EQ(out.m_width, 16);
    const int step = (int)(63 * 4096.0f / 15); // 17203
    auto S = [&](int c, int r) { return source.m_pixels[r * 64 + c].pos.z; };
    for (int j = 0; j < 16; ++j)
    {
        // The last row is set by hand: 15 * 17203 = 258045 shifted right by 12 gives 62, not 63.
        int r = j == 0 ? 0 : j == 15 ? 63 : (j * step) >> 12;
        for (int i = 0; i < 16; ++i)
        {
            int c = i == 0 ? 0 : i == 15 ? 63 : (i * step) >> 12;
            // Only the first and last output samples reach columns or rows 0 and 63; there the box
            // does not extend along that axis, so c + 1 and r + 1 stay inside the source.
            bool inX = c >= 1 && c < 63, inY = r >= 1 && r < 63;
            float expected;
            if (inX && inY)
                expected = (S(c, r) + S(c + 1, r) + S(c, r + 1) + S(c + 1, r + 1)) * 0.25f;
            else if (inX)
                expected = (S(c, r) + S(c + 1, r)) * 0.5f;
            else if (inY)
                expected = (S(c, r) + S(c, r + 1)) * 0.5f;
            else
                expected = S(c, r);
            EXPECT_FLOAT_EQ(out.m_pixels[j * 16 + i].pos.z, expected) << i << "," << j;
        }
    }
}

TEST(GeoImageResize, BoxBlendWeightIsTheRootOfTheAreaRatio)
{
    // 8 x 8 to 6 x 6: area ratio 64 / 36, t = sqrt(64 / 36) - 1 = 1/3 (not
    // 64 / 36 - 1). Every sample is bilinear * (1 - t) + box * t, with the
    // box taken as the filter defines it at the same taps.
    GeoImage source(8, 8);
    for (int i = 0; i < 64; ++i)
        source.m_pixels[i] = GeoPixel(Vec3(0, 0, (float)((i * i * 13) % 29)), Vec3(), 0, 0);
    GeoImage blended = source.Resize(6, 6, FILTER_BOXBLEND);
    GeoImage bilinear = source.Resize(6, 6, FILTER_BILINEAR);
    ASSERT_EQ(blended.m_width, 6);
    const float t = 1.0f / 3.0f;
    const int step = (int)(7 * 4096.0f / 5); // 5734
    auto S = [&](int c, int r) { return source.m_pixels[r * 8 + c].pos.z; };
    int differing = 0;
    for (int j = 0; j < 6; ++j)
    {
        int r = j == 0 ? 0 : j == 5 ? 7 : (j * step) >> 12;
        for (int i = 0; i < 6; ++i)
        {
            // The taps are 0, 1, 2, 4, 5 and 7; for example 3 * 5734 = 17202, which shifts down to
            // 4.
            int c = i == 0 ? 0 : i == 5 ? 7 : (i * step) >> 12;
            bool inX = c >= 1 && c < 7, inY = r >= 1 && r < 7;
            float box;
            if (inX && inY)
                box = (S(c, r) + S(c + 1, r) + S(c, r + 1) + S(c + 1, r + 1)) * 0.25f;
            else if (inX)
                box = (S(c, r) + S(c + 1, r)) * 0.5f;
            else if (inY)
                box = (S(c, r) + S(c, r + 1)) * 0.5f;
            else
                box = S(c, r);
            const float b = bilinear.m_pixels[j * 6 + i].pos.z;
            // Where box and bilinear agree, any weight would pass, so the samples that can expose
            // a wrong t are counted.
            differing += std::fabs(box - b) > 1;
            EXPECT_NEAR(blended.m_pixels[j * 6 + i].pos.z, b * (1 - t) + box * t, 1e-4) << i << "," << j;
        }
    }
    EXPECT_GT(differing, 10); // the weight shows wherever box and bilinear differ
}

TEST(GeoImageResize, ImpossibleSizesAreRefused)
{
    // Infinite, beyond the int range, or a pixel block beyond the memory
    // limit: a message, false, and the destination untouched.
    GeoImage source = Ramp(5, 5);
    // Set on the source so that a refused resize which had already copied the flags would show in
    // dst.m_wrapx.
    source.m_wrapx = true;
    struct Case
    {
        float rows, columns;
        const char* message;
    };
    // 2147483648 is one more than the largest int. The 4e8 sides each fit an int, but their
    // product is too large. 1e9 x 1e9 samples of 32 bytes exceed even a 64-bit byte count.
    for (Case c : {Case{INFINITY, 4, "GeoImage::Resize: size inf x 4 too large\n"},
                   Case{6, INFINITY, "GeoImage::Resize: size 6 x inf too large\n"},
                   Case{3e9f, 4, "GeoImage::Resize: size 3e+09 x 4 too large\n"},
                   Case{2147483648.0f, 8, "GeoImage::Resize: size 2.14748e+09 x 8 too large\n"},
                   Case{1e9f, 1e9f, "GeoImage::Resize: size 1e+09 x 1e+09 too large\n"},
                   Case{4e8f, 4e8f, "GeoImage::Resize: size 4e+08 x 4e+08 too large\n"}})
    {
        SCOPED_TRACE(c.message);
        GeoImage dst = Ramp(3, 2);
        CaptureStderr();
        EXPECT_FALSE(source.Resize(dst, c.rows, c.columns, FILTER_BILINEAR));
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(dst.m_width, 3);
        EXPECT_EQ(dst.m_height, 2);
        EXPECT_FALSE(dst.m_wrapx);
        EXPECT_EQ(dst.m_pixels[5].pos, Vec3(2, 1, 12));

        // In place: the source keeps its size and samples.
        GeoImage self = Ramp(5, 5);
        CaptureStderr();
        EXPECT_FALSE(self.Resize(self, c.rows, c.columns, FILTER_BOXBLEND));
        // The capture must be ended before the next one can start; the text itself was checked
        // above.
        GetCapturedStderr();
        EXPECT_EQ(self.m_width, 5);
        EXPECT_EQ(self.m_pixels[24].pos, Vec3(4, 4, 44));

        GeoImage fresh = source.Resize(c.rows, c.columns, FILTER_POINT);
        // The returning form has no success flag, so a refusal shows as an image without pixels.
        EXPECT_EQ(fresh.m_pixels, nullptr);
    }
    // The limit decides for sizes a machine could hold: 256 x 256 samples
    // are 2 MiB of pixels.
    size_t previous = g_codecMaxBytes;
    // 256 * 256 * 32 bytes is exactly 2 MiB and must pass; one more row adds 8 KiB and must not.
    g_codecMaxBytes = 2u << 20;
    GeoImage dst;
    CaptureStderr();
    bool atLimit = source.Resize(dst, 256, 256, FILTER_POINT);
    bool beyond = source.Resize(dst, 257, 256, FILTER_POINT);
    std::string err = GetCapturedStderr();
    // The limit is global, so it is restored before the checks and later tests do not inherit it.
    g_codecMaxBytes = previous;
    EXPECT_TRUE(atLimit);
    EXPECT_FALSE(beyond);
    EXPECT_EQ(err, "GeoImage::Resize: size 257 x 256 too large\n");
    // The height comes from the first call; the refused second one left it alone.
    EXPECT_EQ(dst.m_height, 256);
}

TEST(GeoImageResize, InPlaceKeepsWrapAndResetsDerived)
{
    GeoImage g = Ramp(6, 6);
    g.ComputeDerived(false);
    g.m_error = 2;
    g.m_wrapx = true;
    g.m_wrapy = true;
    Silhouette s;
    // This has to follow ComputeDerived, which empties m_valid; the other order would leave no
    // cache for the resize to drop.
    g.ExtractSilhouette(0, 0, 100, s, false, true);
    g.Resize(g, 11, 11, FILTER_BILINEAR);
    EXPECT_EQ(g.m_width, 11);
    EXPECT_TRUE(g.m_wrapx);
    EXPECT_TRUE(g.m_wrapy);
    EXPECT_EQ(g.m_radius, 0.0f);
    EXPECT_EQ(g.m_max, Vec3(0, 0, 0));
    EXPECT_EQ(g.m_error, 0.0f);
    EXPECT_TRUE(g.m_valid.empty());
    // Sample 12 is row 1, column 1 of the 11-wide result. The step is 5 / 10, so x = 0.5,
    // interpolated from the old samples although source and destination are the same object.
    EXPECT_FLOAT_EQ(g.m_pixels[12].pos.x, 0.5f);
}

TEST(GeoImageResize, UnknownFilterIsReported)
{
    GeoImage out;
    CaptureStderr();
    Ramp(4, 4).Resize(out, 8, 8, 7);
    EXPECT_EQ(GetCapturedStderr(), "GeoImage::Resize: Unknown filter 7\n");
    // An unknown filter is reported, yet the destination still takes the new size.
    EXPECT_EQ(out.m_width, 8);
    EXPECT_EQ(out.m_height, 8);
}

TEST(GeoImageResize, EmptySourceGivesZeros)
{
    // No rows but three columns: there is no last row to pin a border to, so the resize must not
    // read any sample.
    GeoImage empty(0, 3);
    GeoImage out = empty.Resize(4, 4, FILTER_BOXBLEND);
    ASSERT_EQ(out.m_width, 4);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out.m_pixels[i].pos, Vec3(0, 0, 0));
}

TEST(GeoImageResize, ResizingIntoAnImageDropsItsCache)
{
    GeoImage dst = Ramp(4, 4);
    Silhouette s;
    dst.ExtractSilhouette(0, 0, 100, s, false, true);
    // Without a filled cache here, the final check would pass even if Resize never cleared it.
    ASSERT_FALSE(dst.m_valid.empty());
    Ramp(3, 3).Resize(dst, 6, 6, FILTER_POINT);
    EXPECT_TRUE(dst.m_valid.empty());
}

} // namespace
