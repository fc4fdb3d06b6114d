// The raster core: construction, copying, sizing and derived data.
#include <octree-engine/common/Log.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

using namespace octree_engine;

namespace
{

GeoImage Grid(int w, int h)
{
    GeoImage g(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            g.m_pixels[y * w + x] = GeoPixel(Vec3((float)x, (float)y, 0), Vec3(0, 0, 2), (float)x, (float)y);
    return g;
}

bool Finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

TEST(GeoImageCore, ConstructionAndMemoryUsage)
{
    GeoImage empty;
    EXPECT_EQ(empty.m_width, 0);
    EXPECT_EQ(empty.m_height, 0);
    EXPECT_EQ(empty.m_pixels, nullptr);
    EXPECT_EQ(empty.MemoryUsage(), (int64_t)sizeof(GeoImage));

    GeoImage flat(0, 5);
    EXPECT_EQ(flat.m_width, 5);
    EXPECT_EQ(flat.m_height, 0);
    EXPECT_EQ(flat.m_pixels, nullptr);
    EXPECT_EQ(flat.MemoryUsage(), (int64_t)sizeof(GeoImage));

    GeoImage g(3, 4);
    EXPECT_EQ(g.m_width, 4);
    EXPECT_EQ(g.m_height, 3);
    EXPECT_NE(g.m_pixels, nullptr);
    EXPECT_EQ(g.MemoryUsage(), (int64_t)sizeof(GeoImage) + 32 * 12);
}

// A negative side is no size: one line through the log hook and the empty
// image, from the constructor and from SetSize alike (0 stays a size).
TEST(GeoImageCore, NegativeSizesGiveTheEmptyImageAndOneLine)
{
    struct Lines
    {
        std::vector<std::string> texts;
        static void Collect(LogLevel, const char*, const char* text, void* user)
        {
            static_cast<Lines*>(user)->texts.push_back(text);
        }
    };
    struct Case
    {
        int rows, columns;
    };
    for (Case c : {Case{-1, 5}, Case{5, -1}, Case{INT_MIN, 2}, Case{-3, -3}, Case{INT_MIN, INT_MIN}})
    {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.columns);
        Lines lines;
        SetLogHandler(Lines::Collect, &lines);
        GeoImage g(c.rows, c.columns);
        GeoImage sized = Grid(3, 3);
        sized.m_wrapx = true;
        sized.SetSize(c.rows, c.columns);
        SetLogHandler(nullptr);
        for (const GeoImage* image : {&g, &sized})
        {
            EXPECT_EQ(image->m_width, 0);
            EXPECT_EQ(image->m_height, 0);
            EXPECT_EQ(image->m_pixels, nullptr);
            EXPECT_EQ(image->MemoryUsage(), (int64_t)sizeof(GeoImage));
        }
        EXPECT_FALSE(sized.m_wrapx);
        ASSERT_EQ(lines.texts.size(), 2u);
        EXPECT_EQ(lines.texts[0].rfind("GeoImage::GeoImage: impossible size ", 0), 0u) << lines.texts[0];
        EXPECT_EQ(lines.texts[1].rfind("GeoImage::SetSize: impossible size ", 0), 0u) << lines.texts[1];
        EXPECT_NE(lines.texts[0].find(std::to_string(c.columns) + "x" + std::to_string(c.rows)), std::string::npos);
    }
}

TEST(GeoImageCore, MemoryUsageOfLargeImagesDoesNotWrap)
{
    // Sizes only: no pixel block is needed to count one. From 2^26 samples
    // the bytes pass 2^31.
    struct Case
    {
        int rows, columns;
        int64_t samples;
    };
    for (Case c : {Case{8192, 8192, (int64_t)1 << 26}, Case{20000, 20000, 400000000},
                   Case{INT_MAX, 1024, (int64_t)INT_MAX * 1024}})
    {
        SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.columns);
        GeoImage g;
        g.m_height = c.rows;
        g.m_width = c.columns;
        EXPECT_EQ(g.MemoryUsage(), (int64_t)sizeof(GeoImage) + 32 * c.samples);
        g.m_height = g.m_width = 0;
    }
}

TEST(GeoImageCore, CopyAndAssignment)
{
    GeoImage g = Grid(3, 2);
    g.m_error = 0.5f;
    g.m_wrapx = true;
    g.m_complete = true;
    g.ComputeDerived(false);
    Silhouette s;
    g.ExtractSilhouette(1, 1, 5, s, false, true);
    ASSERT_EQ(g.m_valid.size(), 1u);

    GeoImage copy(g);
    EXPECT_NE(copy.m_pixels, g.m_pixels);
    EXPECT_EQ(memcmp(copy.m_pixels, g.m_pixels, 6 * sizeof(GeoPixel)), 0);
    EXPECT_EQ(copy.m_error, 0.5f);
    EXPECT_EQ(copy.m_max, g.m_max);
    EXPECT_EQ(copy.m_radius, g.m_radius);
    EXPECT_TRUE(copy.m_wrapx);
    EXPECT_TRUE(copy.m_valid.empty());
    EXPECT_TRUE(copy.m_facenormals.empty());
    EXPECT_FALSE(copy.m_complete);

    // Assignment over the same samples still invalidates the destination's
    // cache; the destination keeps its own cache array and m_complete.
    GeoImage target(g);
    target.ExtractSilhouette(1, 1, 5, s, false, true);
    target.m_complete = true;
    ASSERT_EQ(target.m_valid.size(), 1u);
    const size_t cacheSize = target.m_facenormals.size();
    target = g;
    EXPECT_TRUE(target.m_valid.empty());
    EXPECT_EQ(target.m_facenormals.size(), cacheSize);
    EXPECT_TRUE(target.m_complete);

    // Assigning an empty image frees the block.
    target = GeoImage();
    EXPECT_EQ(target.m_pixels, nullptr);
    EXPECT_EQ(target.m_width, 0);
    const GeoImage& self = g;
    g.ExtractSilhouette(1, 1, 5, s, false, true);
    g = self; // self-assignment keeps the contents, drops the cache
    EXPECT_EQ(g.m_pixels[5].pos, Vec3(2, 1, 0));
    EXPECT_TRUE(g.m_valid.empty());
}

TEST(GeoImageCore, SetSizeKeepsLeadingBytesAndDerivedData)
{
    GeoImage g = Grid(4, 4);
    g.ComputeDerived(false);
    const Vec3 max = g.m_max;
    g.SetSize(2, 8);
    EXPECT_EQ(g.m_width, 8);
    EXPECT_EQ(g.m_height, 2);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(g.m_pixels[i].pos, Vec3((float)(i % 4), (float)(i / 4), 0)); // not moved
    EXPECT_EQ(g.m_max, max);
    g.SetSize(0, 3);
    EXPECT_EQ(g.m_pixels, nullptr);
    EXPECT_EQ(g.m_width, 3);
}

TEST(GeoImageCore, ComputeDerivedExamples)
{
    GeoImage g = Grid(2, 2);
    g.ComputeDerived(true);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(g.m_pixels[i].normal, Vec3(0, 0, -1));
    EXPECT_EQ(g.m_min, Vec3(0, 0, 0));
    EXPECT_EQ(g.m_max, Vec3(1, 1, 0));
    EXPECT_FLOAT_EQ(g.m_radius, std::sqrt(2.0f));

    GeoImage r = Grid(3, 3);
    r.m_pixels[4].pos = Vec3(3, 4, 0);
    r.m_pixels[8].pos = Vec3(-1, 2, -2);
    r.m_pixels[0].normal = Vec3(0, 3, 4);
    r.ComputeDerived(false);
    EXPECT_EQ(r.m_radius, 5.0f);
    EXPECT_EQ(r.m_min, Vec3(-1, 0, -2));
    EXPECT_EQ(r.m_max, Vec3(3, 4, 0));
    EXPECT_FLOAT_EQ(r.m_pixels[0].normal.y, 0.6f); // direction kept, unit length
    EXPECT_FLOAT_EQ(r.m_pixels[0].normal.z, 0.8f);
    EXPECT_EQ(r.m_pixels[1].normal, Vec3(0, 0, 1));

    GeoImage zero = Grid(2, 3);
    for (int i = 0; i < 6; ++i)
        zero.m_pixels[i].pos = Vec3(0, 0, 0);
    zero.ComputeDerived(false);
    EXPECT_EQ(zero.m_radius, 0.0f);
    EXPECT_EQ(zero.m_min, Vec3(0, 0, 0));
    EXPECT_EQ(zero.m_max, Vec3(0, 0, 0));
}

TEST(GeoImageCore, DegenerateInputsGiveNoNaN)
{
    // All positions equal: every triangle is degenerate, every normal has
    // zero length and stays (0, 0, 0).
    GeoImage g = Grid(3, 3);
    for (int i = 0; i < 9; ++i)
        g.m_pixels[i].pos = Vec3(1, 1, 1);
    g.ComputeDerived(true);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(g.m_pixels[i].normal, Vec3(0, 0, 0));

    // A single row has no triangles.
    GeoImage row = Grid(4, 1);
    row.ComputeDerived(true);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Finite(row.m_pixels[i].normal));
    EXPECT_EQ(row.m_max, Vec3(3, 0, 0));

    // No samples: the zero box, radius 0, and no read of sample 0.
    GeoImage empty(0, 4);
    empty.m_min = Vec3(5, 5, 5);
    empty.m_radius = 7;
    empty.ComputeDerived(true);
    EXPECT_EQ(empty.m_min, Vec3(0, 0, 0));
    EXPECT_EQ(empty.m_max, Vec3(0, 0, 0));
    EXPECT_EQ(empty.m_radius, 0.0f);
}

TEST(GeoImageCore, MoveTakesTheBlockAndLeavesTheSourceEmpty)
{
    static_assert(std::is_nothrow_move_constructible<GeoImage>::value, "vectors must move, not copy");
    static_assert(std::is_nothrow_move_assignable<GeoImage>::value, "move assignment allocates nothing");

    GeoImage g = Grid(5, 4);
    g.m_error = 0.25f;
    g.m_wrapy = true;
    g.m_complete = true;
    g.ComputeDerived(true);
    Silhouette s;
    g.ExtractSilhouette(2, 2, 9, s, false, true);
    ASSERT_EQ(g.m_valid.count(&g.m_facenormals), 1u);
    const GeoPixel* block = g.m_pixels;
    const Vec3* cache = g.m_facenormals.data();
    const Vec3 lowest = g.m_min;

    auto expectTaken = [&](const GeoImage& to) {
        EXPECT_EQ(to.m_pixels, block); // the same storage, not a copy
        EXPECT_EQ(to.m_width, 5);
        EXPECT_EQ(to.m_height, 4);
        EXPECT_EQ(to.m_error, 0.25f);
        EXPECT_TRUE(to.m_wrapy);
        EXPECT_TRUE(to.m_complete);
        EXPECT_EQ(to.m_min, lowest);
        EXPECT_EQ(to.m_facenormals.data(), cache);
        // The cache stays valid, under its new address only.
        EXPECT_EQ(to.m_valid.size(), 1u);
        EXPECT_EQ(to.m_valid.count(&to.m_facenormals), 1u);
    };
    auto expectEmpty = [](const GeoImage& from) {
        EXPECT_EQ(from.m_pixels, nullptr);
        EXPECT_EQ(from.m_width, 0);
        EXPECT_EQ(from.m_height, 0);
        EXPECT_TRUE(from.m_valid.empty());
        EXPECT_TRUE(from.m_facenormals.empty());
        EXPECT_FALSE(from.m_complete);
        EXPECT_EQ(from.MemoryUsage(), (int64_t)sizeof(GeoImage));
    };

    GeoImage moved(std::move(g));
    expectTaken(moved);
    expectEmpty(g);

    // Assignment over an image with a block of its own frees that block
    // (the sanitizer build sees a leak otherwise) and takes the source's.
    GeoImage target = Grid(3, 3);
    target = std::move(moved);
    expectTaken(target);
    expectEmpty(moved);

    // The source is a usable image: it can be filled and moved again.
    g = Grid(2, 2);
    EXPECT_EQ(g.m_width, 2);
    GeoImage& same = target;
    target = std::move(same); // self-move keeps the image
    EXPECT_EQ(target.m_pixels, block);

    // The moved cache is reused: nothing recomputes it, so silhouettes of
    // the moved image equal those of a fresh copy.
    Silhouette fromMoved, fromCopy;
    GeoImage copy(target);
    target.ExtractSilhouette(2, 2, 9, fromMoved, false, true);
    copy.ExtractSilhouette(2, 2, 9, fromCopy, false, true);
    EXPECT_EQ(fromMoved.edges.size(), fromCopy.edges.size());
}

TEST(GeoImageCore, GrowingVectorMovesImages)
{
    std::vector<GeoImage> images;
    std::vector<const GeoPixel*> blocks;
    for (int i = 0; i < 40; ++i)
    {
        images.push_back(Grid(3 + i % 4, 2));
        blocks.push_back(images.back().m_pixels);
    }
    ASSERT_GT(images.capacity(), 1u);
    for (size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(images[i].m_pixels, blocks[i]) << i; // reallocation moved each image's block, copied none
}

} // namespace
