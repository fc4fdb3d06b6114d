/*
 * Turns a height map into a small shaded RGB picture with a legend beneath it, then hands that
 * picture row by row to the PNG writer. The terrain is averaged into cells; each cell takes its
 * colour from its height and its brightness from the slope to its neighbours. All drawing goes
 * through one clipped canvas over the output image, so the image must have its final size before
 * anything is drawn. The legend strip's height is worked out by the renderer and must agree with
 * the offsets the legend drawing uses.
 */
#include "tools/geoimage/Preview.h"
#include "tools/geoimage/HeightMap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// --- a 5 x 7 font for the legend's numbers ------------------------------------

struct Glyph
{
    char c;
    uint8_t rows[7]; // bit 4 is the leftmost column
};

// Only the characters the legend prints are here; a new unit or caption needs its glyphs added, or
// its letters come out as gaps.
const Glyph FONT[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x15, 0x15}}, {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'o', {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}}, {'d', {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}},
    {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}}, {'t', {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}},
};
const int GLYPH_SCALE = 2;
// Five columns plus one blank column between characters.
const int GLYPH_ADVANCE = 6 * GLYPH_SCALE;
const int GLYPH_HEIGHT = 7 * GLYPH_SCALE;

// Holds a reference, not a copy, so the image must outlive the canvas.
struct Canvas
{
    PreviewImage& image;
    void Set(int x, int y, const uint8_t* rgb)
    {
        // The one bounds check for all drawing: fills and text may run past the edges and are
        // simply cut off.
        if (x < 0 || y < 0 || x >= image.m_width || y >= image.m_height) return;
        memcpy(&image.m_rgb[((size_t)y * image.m_width + x) * 3], rgb, 3);
    }
    void Fill(int x0, int y0, int w, int h, const uint8_t* rgb)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) Set(x, y, rgb);
    }
    // The gap after the last character is not counted: "100" is 3 * 12 - 2 = 34 pixels wide.
    int TextWidth(const char* text) { return (int)strlen(text) * GLYPH_ADVANCE - GLYPH_SCALE; }
    void Text(int x, int y, const char* text, const uint8_t* rgb)
    {
        // A character without a glyph, such as the space in "no data", draws nothing but still
        // advances.
        for (; *text; ++text, x += GLYPH_ADVANCE)
        {
            for (const Glyph& g : FONT)
            {
                if (g.c != *text) continue;
                for (int r = 0; r < 7; ++r)
                    for (int c = 0; c < 5; ++c)
                        if (g.rows[r] & (0x10 >> c))
                            Fill(x + c * GLYPH_SCALE, y + r * GLYPH_SCALE, GLYPH_SCALE, GLYPH_SCALE, rgb);
            }
        }
    }
};

const uint8_t NODATA_RGB[3] = {96, 104, 124};
const uint8_t PAPER_RGB[3] = {255, 255, 255};
const uint8_t INK_RGB[3] = {40, 40, 40};

// The height ramp at t in 0..1: lowland green, yellow, brown, white peaks.
void Ramp(double t, double out[3])
{
    static const double stops[][4] = {{0.00, 38, 115, 77},    {0.20, 110, 168, 84},  {0.45, 226, 214, 134},
                                      {0.70, 176, 124, 74},   {0.88, 140, 110, 100}, {1.00, 250, 250, 250}};
    t = std::clamp(t, 0.0, 1.0);
    // Stopping at 4 keeps i + 1 within the six stops. For t = 0.5, i ends at 2 and f is 0.05 /
    // 0.25 = 0.2, so red is 226 - 0.2 * 50 = 216.
    int i = 0;
    while (i < 4 && t > stops[i + 1][0]) ++i;
    double f = (t - stops[i][0]) / (stops[i + 1][0] - stops[i][0]);
    for (int c = 0; c < 3; ++c) out[c] = stops[i][c + 1] + f * (stops[i + 1][c + 1] - stops[i][c + 1]);
}

// The terrain averaged down to ow x oh cells; NaN where a cell has no valid sample.
std::vector<float> Downsample(const Terrain& t, int ow, int oh)
{
    std::vector<double> sum((size_t)ow * oh);
    std::vector<uint32_t> count((size_t)ow * oh);
    std::vector<int> column((size_t)t.m_width);
    // 64-bit arithmetic keeps x * ow from overflowing. With 1000 columns going to 400, columns 0
    // to 2 fall in cell 0 and column 3 starts cell 1.
    for (int x = 0; x < t.m_width; ++x) column[x] = (int)((int64_t)x * ow / t.m_width);
    for (int y = 0; y < t.m_height; ++y)
    {
        const size_t base = (size_t)y * t.m_width;
        const size_t cellRow = (size_t)((int64_t)y * oh / t.m_height) * ow;
        for (int x = 0; x < t.m_width; ++x)
        {
            // An empty mask means every sample counts.
            if (!t.m_nodata.empty() && t.m_nodata[base + x]) continue;
            sum[cellRow + column[x]] += t.m_heights[base + x];
            ++count[cellRow + column[x]];
        }
    }
    std::vector<float> cells((size_t)ow * oh);
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = count[i] ? (float)(sum[i] / count[i]) : NAN;
    return cells;
}

// Shade of the cell (x, y) by Horn's gradient, light from azimuth 315
// degrees and 45 degrees up, 1 for flat ground; y runs south.
double Shade(const std::vector<float>& g, int w, int h, int x, int y, double sx, double sy)
{
    auto at = [&](int cx, int cy) {
        cx = std::clamp(cx, 0, w - 1);
        cy = std::clamp(cy, 0, h - 1);
        float v = g[(size_t)cy * w + cx];
        // A missing neighbour takes the centre's height, so it adds no false cliff at the rim of a
        // hole. The centre itself must be valid; RenderPreview skips NaN cells before calling.
        return std::isnan(v) ? (double)g[(size_t)y * w + x] : (double)v;
    };
    double a = at(x - 1, y - 1), b = at(x, y - 1), c = at(x + 1, y - 1);
    double d = at(x - 1, y), f = at(x + 1, y);
    double gg = at(x - 1, y + 1), hh = at(x, y + 1), i = at(x + 1, y + 1);
    // Each side's weights add up to 4 and the sides are two cells apart, hence the 8.
    double east = ((c + 2 * f + i) - (a + 2 * d + gg)) / (8 * sx);
    double north = -((gg + 2 * hh + i) - (a + 2 * b + c)) / (8 * sy);
    const double light[3] = {-0.5, 0.5, std::sqrt(0.5)}; // towards the north-west, 45 degrees up
    double n[3] = {-east, -north, 1};
    double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + 1);
    double s = (n[0] * light[0] + n[1] * light[1] + n[2] * light[2]) / len;
    // Dividing by the flat-ground value makes level cells exactly 1; slopes facing the light reach
    // about 1.41, and those turned away stop at 0.
    return std::max(0.0, s) / light[2];
}

void DrawLegend(Canvas& canvas, int top, const TerrainStats& s, const Terrain& t)
{
    const int w = canvas.image.m_width, margin = 10, bar = 14;
    canvas.Fill(0, top, w, canvas.image.m_height - top, PAPER_RGB);
    for (int x = margin; x < w - margin; ++x)
    {
        double rgb[3];
        // The last bar column gets t = 1, and max guards the division on a very narrow image.
        Ramp((double)(x - margin) / std::max(1, w - 2 * margin - 1), rgb);
        uint8_t c[3] = {(uint8_t)rgb[0], (uint8_t)rgb[1], (uint8_t)rgb[2]};
        canvas.Fill(x, top + 8, 1, bar, c);
    }
    const double range = s.m_max - s.m_min;
    // The smaller the range, the more decimals, so that the three labels stay distinct for longer.
    const int decimals = range >= 100 ? 0 : range >= 10 ? 1 : 2;
    const char* unit = t.m_units == "m" ? " m" : "";
    const double values[3] = {s.m_min, (s.m_min + s.m_max) / 2, s.m_max};
    const int labelTop = top + 8 + bar + 5;
    for (int k = 0; k < 3; ++k)
    {
        char label[64];
        snprintf(label, sizeof label, "%.*f%s", decimals, values[k], unit);
        // At width 240 the ticks stand at 10, 119 and 229, the last being the bar's final column.
        int tick = margin + k * (w - 2 * margin - 1) / 2;
        canvas.Fill(tick, top + 8 + bar, 1, 4, INK_RGB);
        int tw = canvas.TextWidth(label);
        // The outer labels align with the bar's ends so they stay inside the image; only the
        // middle one is centred on its tick.
        int x = k == 0 ? margin : k == 1 ? tick - tw / 2 : w - margin - tw;
        canvas.Text(x, labelTop, label, INK_RGB);
    }
    if (s.m_nodata)
    {
        int y = labelTop + GLYPH_HEIGHT + 8;
        canvas.Fill(margin, y, GLYPH_HEIGHT, GLYPH_HEIGHT, NODATA_RGB);
        canvas.Text(margin + GLYPH_HEIGHT + 8, y, "no data", INK_RGB);
    }
}

} // namespace

void RenderPreview(const Terrain& t, int size, PreviewImage& out)
{
    const int longest = std::max(t.m_width, t.m_height);
    int ow = t.m_width, oh = t.m_height;
    // Only shrinks, never enlarges: 2000 x 1000 at size 512 becomes 512 x 256. The lower limit of
    // 1 keeps a very thin map from vanishing.
    if (longest > size)
    {
        ow = std::max(1, (int)std::lround((double)t.m_width * size / longest));
        oh = std::max(1, (int)std::lround((double)t.m_height * size / longest));
    }
    std::vector<float> cells = Downsample(t, ow, oh);
    // Taken from the full terrain, so the legend shows the real extremes, which averaging would
    // flatten.
    const TerrainStats stats = ComputeStats(t);
    // Spacing grows with the cell: 30 per sample at 2000 to 512 columns gives 117.1875, which
    // keeps slopes in proportion.
    double sx = t.m_spacingX * t.m_width / ow, sy = t.m_spacingY * t.m_height / oh;
    // Written as a negation so that NaN is caught as well as zero and negative spacing, before
    // Shade divides by it.
    if (!(sx > 0)) sx = 1;
    if (!(sy > 0)) sy = 1;

    // Mirrors the layout in DrawLegend: 49 rows, or 71 with the no-data swatch. Change both
    // together.
    const int legend = 8 + 14 + 5 + GLYPH_HEIGHT + 8 + (stats.m_nodata ? GLYPH_HEIGHT + 8 : 0);
    // At least 240 wide to leave room for the labels; a narrower map is centred with white at its
    // sides.
    out.m_width = std::max(ow, 240);
    out.m_height = oh + legend;
    out.m_rgb.assign((size_t)out.m_width * out.m_height * 3, 255);
    Canvas canvas{out};
    const int left = (out.m_width - ow) / 2;
    const double range = stats.m_max - stats.m_min;
    for (int y = 0; y < oh; ++y)
    {
        for (int x = 0; x < ow; ++x)
        {
            float h = cells[(size_t)y * ow + x];
            if (std::isnan(h))
            {
                canvas.Set(left + x, y, NODATA_RGB);
                continue;
            }
            double rgb[3];
            // A level map has no range to divide by and takes the middle colour.
            Ramp(range > 0 ? (h - stats.m_min) / range : 0.5, rgb);
            // Brightness runs from 0.25 in full shade through 1 on flat ground to 1.225.
            double light = 0.25 + 0.75 * std::min(Shade(cells, ow, oh, x, y, sx, sy), 1.3);
            uint8_t c[3];
            // The clamp matters on lit peaks: 250 * 1.225 is above 255 and would not fit the byte.
            for (int k = 0; k < 3; ++k) c[k] = (uint8_t)std::clamp(rgb[k] * light, 0.0, 255.0);
            canvas.Set(left + x, y, c);
        }
    }
    DrawLegend(canvas, oh, stats, t);
}

bool WritePreviewPng(const char* path, const PreviewImage& image)
{
    // A picture, written once and looked at: fast compression is enough.
    PngLayout layout = {image.m_width, image.m_height, 8, true, 3};
    // Rows are packed without padding, and the callback points straight into the image's buffer.
    return WritePngFile(path, layout, [&](int y) { return &image.m_rgb[(size_t)y * image.m_width * 3]; });
}
