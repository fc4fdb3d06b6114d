#pragma once
// SvgChart: a line chart written as one standalone SVG file, for benchmark
// results. Plain text, no plotting library: axes with ticks and grid lines,
// axis labels (which carry the units), a title, one polyline with point marks
// per series, and a legend to the right of the plot.
//
// Data: each series holds pairs (m_x[i], m_y[i]); points whose coordinates
// are not finite, or not positive on a logarithmic axis, are left out and
// break the line there. Axes span the drawn points, widened to round tick
// values (whole decades on a log axis); a chart without drawable points gets
// the range 0..1 (1..10 on a log axis).
//
// The output names its parts for readers and tests: <g class="axis x">,
// <g class="axis y">, <g class="series" data-name="..."> and <g class="legend">.

#include <string>
#include <vector>

namespace octree_engine
{

struct SvgSeries
{
    std::string m_name;
    std::vector<double> m_x, m_y; // same length
};

class SvgChart
{
  public:
    std::string m_title;
    std::string m_xlabel, m_ylabel; // with the unit, e.g. "time per frame (us)"
    bool m_logx = false, m_logy = false;
    int m_width = 820, m_height = 480; // pixels of the whole picture
    std::vector<SvgSeries> m_series;   // drawn in order, coloured from a fixed palette

    // Appends an empty series; the reference is valid until the next AddSeries.
    SvgSeries& AddSeries(const std::string& name);

    // The whole SVG document.
    std::string Render() const;

    // Writes Render() to the file; false with one line on stderr
    // ("SvgChart::Save: ...") when it cannot be written.
    bool Save(const char* path) const;
};

// Tick values of an axis that runs over [lo, hi] (lo <= hi): round numbers
// (1, 2 or 5 times a power of ten apart, about `target` of them) on a linear
// axis, every decade on a log axis (lo > 0 there). The first tick is at or
// below lo and the last at or above hi, so the axis can span them exactly.
std::vector<double> SvgChartTicks(double lo, double hi, bool logarithmic, int target = 6);

// Text with the five XML special characters escaped.
std::string SvgEscape(const std::string& text);

} // namespace octree_engine
