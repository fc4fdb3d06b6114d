// svg-chart: draws a line chart from a text table, for scripts that have
// numbers but no plotting library (the benchmark reports).
//
// Input (a file, or standard input): "series NAME" starts a series; every
// other line "X Y" adds a point to the current one; blank lines and lines
// starting with '#' are skipped.
#include "support/SvgChart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace octree_engine;

namespace
{

// Printed to standard output for --help, which exits with 0, and after the error line on standard
// error for a bad option, which exits with 1.
const char* const USAGE = "usage: svg-chart [options] [INPUT]\n"
                          "Writes an SVG line chart of the series in INPUT (default: standard input).\n"
                          "INPUT: 'series NAME' starts a series, 'X Y' adds a point, '#' starts a comment.\n"
                          "  -o FILE          output file (default: standard output)\n"
                          "  --title TEXT     chart title\n"
                          "  --x-label TEXT   x axis label, with its unit\n"
                          "  --y-label TEXT   y axis label, with its unit\n"
                          "  --log-x, --log-y logarithmic axis\n";

// Reads line by line into the chart and stops at the first line that fits neither form; what was
// read before stays in the chart. The name serves only the error message.
bool ReadTable(FILE* in, const char* name, SvgChart& chart)
{
    char line[4096];
    int number = 0;
    while (fgets(line, sizeof line, in))
    {
        // Skipped lines count too, so the number in an error message is the line's place in the
        // input.
        ++number;
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || text[start] == '#') continue;
        // The seven characters include the blank, so a bare "series" falls through to the number
        // parsing and is refused. The rest of the line is the name, inner blanks included.
        if (text.compare(start, 7, "series ") == 0)
        {
            chart.AddSeries(text.substr(start + 7));
            continue;
        }
        char* end = nullptr;
        // strtod sets errno when a value is out of range but never clears it, so "1e999 2" is told
        // apart from a good line only if errno starts at 0.
        errno = 0;
        double x = strtod(text.c_str() + start, &end);
        char* end2 = nullptr;
        double y = strtod(end, &end2);
        // An unmoved end pointer means no number was found: for "5" alone, y stops where it began
        // and the line is refused.
        bool ok = !errno && end != text.c_str() + start && end2 != end;
        while (ok && *end2 && (*end2 == ' ' || *end2 == '\t'))
            ++end2;
        // Anything but blanks after y refuses the line, as in "1 2 3". A point before the first
        // series is refused too, since back() below needs one.
        if (!ok || *end2 || chart.m_series.empty())
        {
            fprintf(stderr, "svg-chart: %s:%d: expected 'series NAME' or 'X Y': %s\n", name, number,
                    text.c_str());
            return false;
        }
        chart.m_series.back().m_x.push_back(x);
        chart.m_series.back().m_y.push_back(y);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    SvgChart chart;
    const char* out = nullptr;
    const char* input = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        // An option that needs a value but comes last matches none of its branches and ends in the
        // unknown-option error.
        bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h")
        {
            fputs(USAGE, stdout);
            return 0;
        }
        if (a == "-o" && hasValue)
            out = argv[++i];
        else if (a == "--title" && hasValue)
            chart.m_title = argv[++i];
        else if (a == "--x-label" && hasValue)
            chart.m_xlabel = argv[++i];
        else if (a == "--y-label" && hasValue)
            chart.m_ylabel = argv[++i];
        else if (a == "--log-x")
            chart.m_logx = true;
        else if (a == "--log-y")
            chart.m_logy = true;
        else if (a[0] == '-' && a.size() > 1)
        {
            fprintf(stderr, "svg-chart: unknown option or missing value: %s\n%s", a.c_str(), USAGE);
            return 1;
        }
        else if (input)
        {
            fprintf(stderr, "svg-chart: one input only\n");
            return 1;
        }
        else
            input = argv[i];
    }
    FILE* in = input ? fopen(input, "r") : stdin;
    if (!in)
    {
        fprintf(stderr, "svg-chart: %s: %s\n", input, strerror(errno));
        return 1;
    }
    bool ok = ReadTable(in, input ? input : "stdin", chart);
    if (input) fclose(in);
    // A bad table ends here, before Save, so the output file is not touched.
    if (!ok) return 1;
    if (out) return chart.Save(out) ? 0 : 1;
    std::string text = chart.Render();
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
