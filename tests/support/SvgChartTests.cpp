// The SVG chart writer: round ticks, the mapping of data onto the plot,
// broken lines, escaping, and the named parts readers look for.
#include "support/SvgChart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

// Counts the places where the text occurs by searching again one character after each hit, so
// overlapping hits count too. The tests pass tag openings such as "<svg", which a closing "</svg>"
// does not match because of its slash.
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every "x,y" pair of every polyline, in order.
std::vector<std::pair<double, double>> PolylinePoints(const std::string& svg)
{
    // A coordinate is read only in plain decimal form. A pair holding "nan", "inf" or an exponent
    // does not match as a whole, so it shows up as a wrong number of points or a wrong value in
    // the tests that use this.
    std::vector<std::pair<double, double>> out;
    std::regex line("<polyline points=\"([^\"]*)\"");
    std::regex pair("(-?[0-9.]+),(-?[0-9.]+)");
    for (auto m = std::sregex_iterator(svg.begin(), svg.end(), line); m != std::sregex_iterator(); ++m)
    {
        // The inner iterator keeps pointing into this string, so it needs a named variable that
        // outlives the loop; iterating over a temporary would leave it dangling.
        std::string points = (*m)[1];
        for (auto p = std::sregex_iterator(points.begin(), points.end(), pair); p != std::sregex_iterator();
             ++p)
            out.push_back({std::stod((*p)[1]), std::stod((*p)[2])});
    }
    return out;
}

// Checks properties rather than exact ticks: the step is 1, 2 or 5 times a power of ten, the ticks
// are even, and they enclose the data. The ranges include negative, narrow, tiny and large ones.
TEST(SvgChartTicks, RoundStepsThatCoverTheRange)
{
    struct Case
    {
        double lo, hi;
    } cases[] = {{0, 1}, {0, 97}, {3.2, 3.9}, {-40, 1250}, {12, 13}, {0.001, 0.0042}, {-5, -1}, {0, 1e6}};
    for (const Case& c : cases)
    {
        std::vector<double> t = SvgChartTicks(c.lo, c.hi, false);
        // Stops the test on a short result, since the lines below read the first two ticks and the
        // ends.
        ASSERT_GE(t.size(), 3u) << c.lo << ".." << c.hi;
        EXPECT_LE(t.size(), 12u) << c.lo << ".." << c.hi;
        EXPECT_LE(t.front(), c.lo);
        EXPECT_GE(t.back(), c.hi);
        double step = t[1] - t[0];
        // Divides the step by its power of ten: 20 has a logarithm near 1.3, so 20 / 10 gives 2.
        // The 1e-9 covers rounding: a step of 0.001 whose logarithm came out just under -3 would
        // otherwise floor to -4 and give 10 instead of 1.
        double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-6 || std::fabs(mantissa - 2) < 1e-6 ||
                    std::fabs(mantissa - 5) < 1e-6)
            << "step " << step;
        for (size_t i = 1; i < t.size(); ++i)
            EXPECT_NEAR(t[i] - t[i - 1], step, step * 1e-9);
        // Ticks start and end within one step of the data.
        EXPECT_GT(t.front() + step, c.lo);
        // For 0..97 with a step of 20, a last tick of 100 passes because 80 is below 97; a
        // needless 120 would fail because 100 is not.
        EXPECT_LT(t.back() - step, c.hi);
    }
}

// Log ticks widen outwards to whole decades, 5.2..1728 becoming 1..10000, and add none when the
// ends are powers of ten already. The range 10..10 gets a second decade, as a single tick would
// leave an axis of no length.
TEST(SvgChartTicks, LogAxisTicksEveryDecade)
{
    EXPECT_EQ(SvgChartTicks(5.2, 1728, true), (std::vector<double>{1, 10, 100, 1000, 10000}));
    EXPECT_EQ(SvgChartTicks(1000, 100000, true), (std::vector<double>{1000, 10000, 100000}));
    EXPECT_EQ(SvgChartTicks(10, 10, true), (std::vector<double>{10, 100}));
}

TEST(SvgChartRender, DataCornersLandOnThePlotCorners)
{
    // Data that spans whole ticks fills the plot exactly: 80..630 across,
    // 424..44 down (an 820 x 480 picture, legend on the right).
    SvgChart chart;
    SvgSeries& s = chart.AddSeries("diagonal");
    s.m_x = {0, 5, 10};
    s.m_y = {0, 50, 100};
    auto points = PolylinePoints(chart.Render());
    ASSERT_EQ(points.size(), 3u);
    EXPECT_DOUBLE_EQ(points[0].first, 80);
    // SVG's y grows downwards, so the smallest value has the largest coordinate. The middle point
    // is halfway each way: 80 + 550 / 2 = 355 and 424 - 380 / 2 = 234.
    EXPECT_DOUBLE_EQ(points[0].second, 424);
    EXPECT_DOUBLE_EQ(points[1].first, 355);
    EXPECT_DOUBLE_EQ(points[1].second, 234);
    EXPECT_DOUBLE_EQ(points[2].first, 630);
    EXPECT_DOUBLE_EQ(points[2].second, 44);

    // On log axes a factor of ten is one equal step.
    SvgChart log;
    log.m_logx = log.m_logy = true;
    SvgSeries& l = log.AddSeries("power");
    l.m_x = {1, 10, 100};
    l.m_y = {10, 100, 1000};
    points = PolylinePoints(log.Render());
    ASSERT_EQ(points.size(), 3u);
    EXPECT_DOUBLE_EQ(points[1].first - points[0].first, points[2].first - points[1].first);
    EXPECT_DOUBLE_EQ(points[0].second - points[1].second, points[1].second - points[2].second);
    EXPECT_DOUBLE_EQ(points[0].first, 80);
    EXPECT_DOUBLE_EQ(points[2].second, 44);
}

// A value that cannot be placed ends the current polyline, and the next good value starts another.
// With NaN third of five, the runs are 1, 2 and 4, 5: two polylines, four points. A run of one
// point has no line to draw and is dropped, so the last case keeps only its final pair.
TEST(SvgChartRender, UndrawablePointsBreakTheLine)
{
    struct Case
    {
        const char* what;
        bool logy;
        std::vector<double> y;
        int polylines;
        size_t points;
    } cases[] = {
        {"NaN in the middle", false, {1, 2, NAN, 4, 5}, 2, 4},
        {"infinity at the start", false, {INFINITY, 2, 3, 4, 5}, 1, 4},
        {"zero on a log axis", true, {10, 20, 0, 40, 50}, 2, 4},
        {"negative on a log axis", true, {-1, 20, 30, 40, 50}, 1, 4},
        {"a lone point between gaps", false, {NAN, 2, NAN, 4, 5}, 1, 2},
    };
    for (const Case& c : cases)
    {
        SvgChart chart;
        chart.m_logy = c.logy;
        SvgSeries& s = chart.AddSeries("s");
        s.m_x = {1, 2, 3, 4, 5};
        s.m_y = c.y;
        std::string svg = chart.Render();
        EXPECT_EQ(Count(svg, "<polyline"), c.polylines) << c.what;
        EXPECT_EQ(PolylinePoints(svg).size(), c.points) << c.what;
        // Looks for nan or inf only right after a quote or comma, where a coordinate would begin,
        // so ordinary words holding those letters do not trip it.
        EXPECT_FALSE(std::regex_search(svg, std::regex("[\",]-?(nan|inf)"))) << c.what;
    }
}

TEST(SvgChartRender, NamesItsPartsAndEscapesText)
{
    SvgChart chart;
    chart.m_title = "a < b & \"c\"";
    chart.m_xlabel = "frame";
    chart.m_ylabel = "time (us)";
    // The y values go in through m_series.back(), so they must be set before the next AddSeries
    // makes another series the last one.
    chart.AddSeries("octree's walk").m_x = {0, 1};
    chart.m_series.back().m_y = {3, 4};
    chart.AddSeries("brute <force>").m_x = {0, 1};
    chart.m_series.back().m_y = {5, 6};
    std::string svg = chart.Render();
    // A match at position 0 means the text starts with the XML declaration, which XML allows
    // nowhere else.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(Count(svg, "<g class=\"axis x\">"), 1);
    EXPECT_EQ(Count(svg, "<g class=\"axis y\">"), 1);
    EXPECT_EQ(Count(svg, "<g class=\"legend\">"), 1);
    EXPECT_EQ(Count(svg, "<g class=\"series\""), 2);
    EXPECT_NE(svg.find("data-name=\"octree&apos;s walk\""), std::string::npos);
    // The surrounding > and </text> tie the match to a text element; the data-name attribute
    // holding the same name cannot satisfy it.
    EXPECT_NE(svg.find(">brute &lt;force&gt;</text>"), std::string::npos); // the legend entry
    EXPECT_NE(svg.find(">a &lt; b &amp; &quot;c&quot;</text>"), std::string::npos);
    EXPECT_NE(svg.find(">time (us)</text>"), std::string::npos);
    EXPECT_EQ(svg.find("<force>"), std::string::npos);
    EXPECT_EQ(Count(svg, "<svg"), 1);
    EXPECT_EQ(Count(svg, "</svg>"), 1);
}

TEST(SvgChartRender, EmptyAndFlatChartsStillHaveAxes)
{
    SvgChart empty;
    std::string svg = empty.Render();
    // The pattern stops before the axis letter, so it counts the x and y axes together.
    EXPECT_EQ(Count(svg, "<g class=\"axis"), 2);
    EXPECT_EQ(Count(svg, "<polyline"), 0);

    SvgChart flat; // every value equal: the axis is widened around it
    SvgSeries& s = flat.AddSeries("constant");
    s.m_x = {0, 1, 2};
    s.m_y = {7, 7, 7};
    auto points = PolylinePoints(flat.Render());
    ASSERT_EQ(points.size(), 3u);
    // Strictly inside the plot, so the line lies on neither edge. A NaN from dividing by a zero
    // range could not pass either, since it fails both comparisons.
    EXPECT_GT(points[0].second, 44);
    EXPECT_LT(points[0].second, 424);
}

TEST(SvgChartSave, WritesTheRenderingAndReportsFailure)
{
    SvgChart chart;
    chart.AddSeries("one").m_x = {1, 2};
    chart.m_series.back().m_y = {1, 2};
    char path[] = "/tmp/svgchart-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used only for a unique name. The empty file stays, so Save has to write over an
    // existing one.
    close(fd);
    ASSERT_TRUE(chart.Save(path));
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    unlink(path);
    // Compares the whole file with a second rendering, which also requires Render to give the same
    // text each time for an unchanged chart.
    EXPECT_EQ(text, chart.Render());
    EXPECT_FALSE(chart.Save("/nonexistent-directory/chart.svg"));
}

} // namespace
