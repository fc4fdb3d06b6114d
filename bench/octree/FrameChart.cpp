/*
 * Copies each recognised time column into a chart series of its own, tracking the extremes over
 * all of them to pick the y scale before saving.
 */
#include "bench/octree/FrameChart.h"

#include "support/SvgChart.h"

#include <algorithm>

using namespace octree_engine;

bool WriteFrameChart(const char* path, size_t nodes, const std::vector<FrameColumn>& columns)
{
    // CSV column, legend entry.
    static const char* const SHOWN[][2] = {
        {"shuffle_us", "shuffle (moves)"},
        {"octree_us", "octree walk"},
        {"octree_test_us", "exact test"},
        {"brute_us", "brute force"},
    };
    SvgChart chart;
    chart.m_title = "octree-bench, " + std::to_string(nodes) + " nodes: time per frame";
    chart.m_xlabel = "frame";
    chart.m_ylabel = "time (us)";
    // Without samples these stay as they are, so the test for a logarithmic axis fails and the
    // axis stays linear.
    double lo = 1e300, hi = 0;
    // The table drives the outer loop, so series are added in its order, whatever the order of
    // `columns`.
    for (const auto& shown : SHOWN)
    {
        for (const FrameColumn& c : columns)
        {
            if (c.m_name != shown[0]) continue;
            SvgSeries& s = chart.AddSeries(shown[1]);
            for (size_t i = 0; i < c.m_values->size(); ++i)
            {
                double v = (*c.m_values)[i];
                s.m_x.push_back((double)i);
                s.m_y.push_back(v);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    // Zero or less has no logarithm. With lo = 2, hi = 150 stays linear and hi = 250 turns
    // logarithmic.
    chart.m_logy = lo > 0 && hi > 100 * lo;
    return chart.Save(path);
}
