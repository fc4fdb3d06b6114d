// Sizes whose pixel block cannot be had: one line through the log hook and
// the empty image, never an abort. A binary of its own, as the sanitizer's
// allocator must hand back null here rather than stop the process.
#include <octree-engine/common/Log.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace octree_engine;

extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace
{

struct Line
{
    LogLevel level;
    std::string source, text;
};

void Collect(LogLevel level, const char* source, const char* text, void* user)
{
    static_cast<std::vector<Line>*>(user)->push_back({level, source, text});
}

struct Capture
{
    std::vector<Line> lines;
    Capture() { SetLogHandler(Collect, &lines); }
    ~Capture() { SetLogHandler(nullptr); }
};

void ExpectEmpty(const GeoImage& g)
{
    EXPECT_EQ(g.m_width, 0);
    EXPECT_EQ(g.m_height, 0);
    EXPECT_EQ(g.m_pixels, nullptr);
    EXPECT_EQ(g.MemoryUsage(), (int64_t)sizeof(GeoImage));
}

// 320 GB (beyond this machine's memory and the kernel's overcommit
// heuristic), and sizes whose byte count passes 2^64, which must not wrap
// into a small block.
struct Size
{
    int rows, columns;
};
const Size TOO_LARGE[] = {{100000, 100000}, {INT_MAX, INT_MAX}, {INT_MAX, 1 << 30}};

TEST(GeoImageAllocation, ConstructorThatCannotAllocateGivesTheEmptyImage)
{
    for (Size size : TOO_LARGE)
    {
        SCOPED_TRACE(::testing::Message() << size.rows << " x " << size.columns);
        Capture capture;
        GeoImage g(size.rows, size.columns);
        ExpectEmpty(g);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].level, LOG_ERROR);
        EXPECT_EQ(capture.lines[0].source, "geoimage");
        EXPECT_EQ(capture.lines[0].text.rfind("GeoImage::GeoImage: out of memory for ", 0), 0u)
            << capture.lines[0].text;
        EXPECT_NE(capture.lines[0].text.find(std::to_string(size.columns) + "x" + std::to_string(size.rows)),
                  std::string::npos)
            << capture.lines[0].text;
    }
}

TEST(GeoImageAllocation, SetSizeThatCannotAllocateEmptiesTheImage)
{
    for (Size size : TOO_LARGE)
    {
        SCOPED_TRACE(::testing::Message() << size.rows << " x " << size.columns);
        GeoImage g(4, 4);
        ASSERT_NE(g.m_pixels, nullptr);
        g.m_wrapx = true;
        Capture capture;
        g.SetSize(size.rows, size.columns); // the old block is freed: a leak otherwise
        ExpectEmpty(g);
        EXPECT_FALSE(g.m_wrapx);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].text.rfind("GeoImage::SetSize: out of memory", 0), 0u) << capture.lines[0].text;

        // Empty, and usable as any empty image.
        g.SetSize(2, 3);
        ASSERT_NE(g.m_pixels, nullptr);
        EXPECT_EQ(g.m_width, 3);
    }
}

TEST(GeoImageAllocation, ArithmeticOnAnImageThatCouldNotBeMadeStaysEmpty)
{
    Capture capture;
    GeoImage huge(100000, 100000);
    GeoImage scaled = huge * 2.0f;
    ExpectEmpty(scaled);
    GeoImage other(4, 4);
    for (int i = 0; i < 16; ++i)
        other.m_pixels[i] = GeoPixel(Vec3((float)(i % 4), (float)(i / 4), 0), Vec3(0, 0, 1), 0, 0);
    GeoImage sum = huge + other;
    EXPECT_EQ(sum.m_width, 4); // the empty operand is resampled to zeros of the other's size
    EXPECT_NE(sum.m_pixels, nullptr);
    EXPECT_EQ(capture.lines.size(), 1u); // only the constructor's line
}

} // namespace
