/*
 * Turns named series of x and y values into a standalone SVG line chart, built as one string and
 * then written to a file. Callers add series and fill their vectors; Render then sizes the
 * picture, derives both axes from the data and emits grid, lines and legend. The axes must come
 * first, because their end ticks set the scale that turns data into pixels. A point that one of
 * the axes cannot show counts for neither range and breaks its line.
 */
#include "SvgChart.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace octree_engine
{

namespace
{

// Distinct on white and for the common kinds of colour blindness (Okabe-Ito).
const char* const PALETTE[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                               "#E69F00", "#56B4E9", "#000000", "#F0E442"};
const int PALETTE_SIZE = (int)(sizeof PALETTE / sizeof PALETTE[0]);

// Plot area inside the picture; the legend sits right of it, at least
// LEGEND wide and wider for long names (about 7 pixels a character).
const int LEFT = 80, TOP = 44, BOTTOM = 56, LEGEND = 190, LEGEND_MAX = 360;

// A logarithmic axis has no place for zero or negative values, and NaN or infinity would end up as
// text in the coordinates.
bool Drawable(double v, bool logarithmic)
{
    return std::isfinite(v) && (!logarithmic || v > 0);
}

// Maps a data value onto [0, 1] of the axis.
struct Axis
{
    double m_lo = 0, m_hi = 1;
    bool m_log = false;

    // Needs m_lo and m_hi to differ, and all three values positive on a log axis. On a log axis
    // from 1 to 100, 10 gives 0.5; on a linear one from 0 to 10, 2.5 gives 0.25.
    double Fraction(double v) const
    {
        if (m_log) return (std::log10(v) - std::log10(m_lo)) / (std::log10(m_hi) - std::log10(m_lo));
        return (v - m_lo) / (m_hi - m_lo);
    }
};

std::string Number(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// A tick label: short, without a trailing ".0", thousands as "k" and "M" on
// a log axis where whole decades are all there is.
std::string TickLabel(double v, bool logarithmic)
{
    char buf[32];
    // Log ticks are powers of ten, so 10000 becomes "10k" and 10000000 becomes "10M".
    if (logarithmic && v >= 1e6)
        snprintf(buf, sizeof buf, "%gM", v / 1e6);
    else if (logarithmic && v >= 1e3)
        snprintf(buf, sizeof buf, "%gk", v / 1e3);
    else
        snprintf(buf, sizeof buf, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
    return buf;
}

// Range along one axis of the points drawn (drawable on both axes), as an
// axis with round ends.
Axis MakeAxis(const std::vector<SvgSeries>& series, bool x, bool logx, bool logy, std::vector<double>& ticks)
{
    bool logarithmic = x ? logx : logy;
    double lo = INFINITY, hi = -INFINITY;
    for (const SvgSeries& s : series)
    {
        // Vectors of unequal length are read up to the shorter one, here and in Render, so a value
        // without a partner is ignored.
        size_t n = std::min(s.m_x.size(), s.m_y.size());
        for (size_t i = 0; i < n; ++i)
        {
            if (!Drawable(s.m_x[i], logx) || !Drawable(s.m_y[i], logy)) continue;
            double v = x ? s.m_x[i] : s.m_y[i];
            lo = std::min(lo, v), hi = std::max(hi, v);
        }
    }
    // The infinite start values are still crossed when no point was accepted.
    if (lo > hi) // nothing to draw
        lo = logarithmic ? 1 : 0, hi = logarithmic ? 10 : 1;
    // A single value would give an axis of zero length and a division by zero in Fraction. Linear
    // 4 widens to 2..6 and 0 to -1..1; logarithmic 5 widens to 0.5..50.
    if (lo == hi)
    {
        if (logarithmic)
            lo /= 10, hi *= 10;
        else
        {
            double pad = lo == 0 ? 1 : std::fabs(lo) / 2;
            lo -= pad, hi += pad;
        }
    }
    ticks = SvgChartTicks(lo, hi, logarithmic);
    Axis a;
    // The axis runs from the first tick to the last, not from the smallest value to the largest,
    // so both ends carry a label.
    a.m_lo = ticks.front();
    a.m_hi = ticks.back();
    a.m_log = logarithmic;
    return a;
}

} // namespace

// A logarithmic range needs lo and hi above zero. The ticks ascend and number at least two, which
// MakeAxis relies on for an axis of non-zero length.
std::vector<double> SvgChartTicks(double lo, double hi, bool logarithmic, int target)
{
    std::vector<double> ticks;
    if (logarithmic)
    {
        // Rounds outwards to whole decades: 3..700 gives 1, 10, 100, 1000. The 1e-9 keeps a bound
        // that is a power of ten from gaining a decade through rounding in log10.
        int first = (int)std::floor(std::log10(lo) + 1e-9);
        int last = (int)std::ceil(std::log10(hi) - 1e-9);
        if (last <= first) last = first + 1;
        for (int e = first; e <= last; ++e)
            ticks.push_back(std::pow(10.0, e));
        return ticks;
    }
    double span = hi - lo;
    if (!(span > 0)) span = std::max(std::fabs(lo), 1.0);
    // About target ticks leave target - 1 gaps. For 0.3..9.7 and a target of 6, raw is 1.88 and
    // magnitude 1, so the step becomes 2 and the ticks run 0, 2, 4, 6, 8, 10.
    double raw = span / std::max(target - 1, 1);
    double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 5.0, 10.0})
    {
        step = m * magnitude;
        if (step >= raw) break;
    }
    // In doubles 0.3 / 0.1 falls just below 3; without the 1e-9 the floor would give 2 and add a
    // needless tick at 0.2.
    double first = std::floor(lo / step + 1e-9) * step;
    double last = std::ceil(hi / step - 1e-9) * step;
    if (last <= first) last = first + step;
    int count = (int)std::lround((last - first) / step);
    // Each tick is computed from first, so rounding errors do not add up along the axis.
    for (int i = 0; i <= count; ++i)
        ticks.push_back(first + i * step);
    return ticks;
}

std::string SvgEscape(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        // One pass over the input, so the ampersand of an inserted entity is not escaped again.
        // Bytes of multi-byte UTF-8 characters pass unchanged; the cast to unsigned char in the
        // default case keeps them from looking like control characters.
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control characters other than tab and newline are not allowed in XML.
            out += (unsigned char)c < 0x20 && c != '\t' && c != '\n' ? ' ' : c;
        }
    }
    return out;
}

// The reference points into the vector m_series. Another call may move the elements, so fill one
// series before adding the next.
SvgSeries& SvgChart::AddSeries(const std::string& name)
{
    m_series.push_back(SvgSeries());
    m_series.back().m_name = name;
    return m_series.back();
}

std::string SvgChart::Render() const
{
    size_t longest = 0;
    for (const SvgSeries& series : m_series)
        longest = std::max(longest, series.m_name.size());
    // Names up to 20 bytes fit the minimum of 190; 30 bytes need 260, and from 45 bytes on the cap
    // of 360 applies.
    const int legend = std::min(std::max(LEGEND, 50 + 7 * (int)longest), LEGEND_MAX);
    // Small requested sizes are raised so that the plot area keeps at least 100 pixels each way.
    const int width = std::max(m_width, LEFT + legend + 100);
    const int height = std::max(m_height, TOP + BOTTOM + 100);
    const double plotW = width - LEFT - legend, plotH = height - TOP - BOTTOM;
    std::vector<double> xticks, yticks;
    Axis ax = MakeAxis(m_series, true, m_logx, m_logy, xticks);
    Axis ay = MakeAxis(m_series, false, m_logx, m_logy, yticks);
    auto px = [&](double v) { return LEFT + ax.Fraction(v) * plotW; };
    // SVG y grows downwards, so the fraction is subtracted from the bottom edge: with plotH 300,
    // the lowest tick lies at 344 and the highest at 44.
    auto py = [&](double v) { return TOP + plotH - ay.Fraction(v) * plotH; };

    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s += "<title>" + SvgEscape(m_title) + "</title>\n";
    // SVG paints in document order: the background goes first and the grid before the series, or
    // they would cover the lines.
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += "<text class=\"title\" x=\"" + Number(LEFT + plotW / 2) +
         "\" y=\"24\" text-anchor=\"middle\" "
         "font-size=\"15\">" +
         SvgEscape(m_title) + "</text>\n";

    // Axes: grid lines, ticks and labels, then the axis label.
    s += "<g class=\"axis x\">\n";
    for (double t : xticks)
    {
        std::string x = Number(px(t));
        s += "<line x1=\"" + x + "\" y1=\"" + Number(TOP) + "\" x2=\"" + x + "\" y2=\"" +
             Number(TOP + plotH) + "\" stroke=\"#e0e0e0\"/>";
        s += "<text x=\"" + x + "\" y=\"" + Number(TOP + plotH + 18) + "\" text-anchor=\"middle\">" +
             TickLabel(t, m_logx) + "</text>\n";
    }
    s += "<line x1=\"" + Number(LEFT) + "\" y1=\"" + Number(TOP + plotH) + "\" x2=\"" + Number(LEFT + plotW) +
         "\" y2=\"" + Number(TOP + plotH) + "\" stroke=\"black\"/>\n";
    s += "<text class=\"label\" x=\"" + Number(LEFT + plotW / 2) + "\" y=\"" + Number(height - 14) +
         "\" text-anchor=\"middle\">" + SvgEscape(m_xlabel) + "</text>\n";
    s += "</g>\n<g class=\"axis y\">\n";
    for (double t : yticks)
    {
        std::string y = Number(py(t));
        s += "<line x1=\"" + Number(LEFT) + "\" y1=\"" + y + "\" x2=\"" + Number(LEFT + plotW) + "\" y2=\"" +
             y + "\" stroke=\"#e0e0e0\"/>";
        s += "<text x=\"" + Number(LEFT - 6) + "\" y=\"" + y +
             "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + TickLabel(t, m_logy) + "</text>\n";
    }
    s += "<line x1=\"" + Number(LEFT) + "\" y1=\"" + Number(TOP) + "\" x2=\"" + Number(LEFT) + "\" y2=\"" +
         Number(TOP + plotH) + "\" stroke=\"black\"/>\n";
    // Rotated about its own anchor, so the label reads upwards along the left edge.
    s += "<text class=\"label\" transform=\"translate(18 " + Number(TOP + plotH / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + SvgEscape(m_ylabel) + "</text>\n";
    s += "</g>\n";

    // Series: one polyline per unbroken run of drawable points; marks on the
    // points when there are few enough to tell apart.
    for (size_t k = 0; k < m_series.size(); ++k)
    {
        const SvgSeries& series = m_series[k];
        // Colours repeat after the palette ends; the legend uses the same index, so swatch and
        // line agree.
        const char* colour = PALETTE[k % PALETTE_SIZE];
        size_t n = std::min(series.m_x.size(), series.m_y.size());
        s += "<g class=\"series\" data-name=\"" + SvgEscape(series.m_name) + "\" stroke=\"" + colour +
             "\" fill=\"none\" stroke-width=\"1.5\">\n";
        std::string run;
        int inRun = 0;
        auto flush = [&]()
        {
            // A polyline needs two points to show a line, so a run of one adds none.
            if (inRun > 1) s += "<polyline points=\"" + run + "\"/>\n";
            run.clear();
            inRun = 0;
        };
        // Collected apart from the lines and written after them, so the marks lie on top.
        std::string marks;
        for (size_t i = 0; i < n; ++i)
        {
            double x = series.m_x[i], y = series.m_y[i];
            if (!Drawable(x, m_logx) || !Drawable(y, m_logy))
            {
                // Ends the line at the gap instead of joining the points on either side of it.
                flush();
                continue;
            }
            std::string point = Number(px(x)) + "," + Number(py(y));
            run += (inRun ? " " : "") + point;
            ++inRun;
            if (n <= 60)
                marks += "<circle cx=\"" + Number(px(x)) + "\" cy=\"" + Number(py(y)) +
                         "\" r=\"2.5\" fill=\"" + colour + "\"/>";
        }
        // The last run has no gap after it to end it.
        flush();
        if (!marks.empty()) s += marks + "\n";
        s += "</g>\n";
    }

    // Legend: a swatch and the name of every series, in drawing order.
    s += "<g class=\"legend\">\n";
    double lx = LEFT + plotW + 16;
    for (size_t k = 0; k < m_series.size(); ++k)
    {
        // Rows are 20 pixels apart: the third series (k = 2) sits at 44 + 8 + 40 = 92.
        double ly = TOP + 8 + 20 * (double)k;
        s += "<line x1=\"" + Number(lx) + "\" y1=\"" + Number(ly) + "\" x2=\"" + Number(lx + 24) +
             "\" y2=\"" + Number(ly) + "\" stroke=\"" + PALETTE[k % PALETTE_SIZE] + "\" stroke-width=\"3\"/>";
        s += "<text x=\"" + Number(lx + 30) + "\" y=\"" + Number(ly) + "\" dominant-baseline=\"middle\">" +
             SvgEscape(m_series[k].m_name) + "</text>\n";
    }
    s += "</g>\n</svg>\n";
    return s;
}

bool SvgChart::Save(const char* path) const
{
    std::string text = Render();
    FILE* file = fopen(path, "w");
    if (!file)
    {
        fprintf(stderr, "SvgChart::Save: cannot create %s: %s\n", path, strerror(errno));
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered data may reach the disk only here, so a full disk can first show up in fclose. It
    // runs whether or not fwrite succeeded, which also releases the file.
    if (fclose(file) != 0) ok = false;
    if (!ok) fprintf(stderr, "SvgChart::Save: cannot write %s\n", path);
    return ok;
}

} // namespace octree_engine
