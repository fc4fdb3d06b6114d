/*
 * Measures height grids, fills their holes, turns them into GeoImage positions and back, and keeps
 * what a GeoImage cannot hold in a text file beside it. The functions share one convention:
 * m_nodata is either empty or holds one byte a sample, so it is tested for empty before it is
 * indexed. On the way back from an image the order matters. ImageToTerrain comes first, as it
 * clears the marks and takes the spacing from the positions; ReadGeoref then compares that spacing
 * with its file, and MarkNoDataByU sets the marks again.
 */
#include "tools/geoimage/Terrain.h"
#include "tools/geoimage/HeightMap.h"
#include "tools/geoimage/OutputFile.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace octree_engine;

// Takes two passes over the valid samples, as the deviations need the finished mean. The deviation
// divides by the number of samples, not by one less: heights 2, 4 and 6 have mean 4 and squares
// summing to 8, so it is sqrt(8 / 3), about 1.63.
TerrainStats ComputeStats(const Terrain& t)
{
    TerrainStats s;
    const size_t count = (size_t)t.m_width * (size_t)t.m_height;
    double sum = 0;
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < count; ++i)
    {
        if (!t.m_nodata.empty() && t.m_nodata[i]) continue;
        double h = t.m_heights[i];
        sum += h;
        lo = std::fmin(lo, h);
        hi = std::fmax(hi, h);
        ++s.m_valid;
    }
    s.m_nodata = count - s.m_valid;
    // With no valid sample the statistics stay at their zero defaults; going on would store the
    // infinities of lo and hi and divide by zero.
    if (!s.m_valid) return s;
    s.m_min = lo;
    s.m_max = hi;
    s.m_mean = sum / (double)s.m_valid;
    // Second pass about the mean: no cancellation for heights far from 0.
    double squares = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (!t.m_nodata.empty() && t.m_nodata[i]) continue;
        double d = t.m_heights[i] - s.m_mean;
        squares += d * d;
    }
    s.m_stddev = std::sqrt(squares / (double)s.m_valid);
    return s;
}

// Works inwards in rings, one sample deep, from the rims of the holes. In a single row 10, ?, ?,
// ?, 20 the first ring sets the outer two gaps to 10 and 20, and the second sets the middle one to
// 15. Only heights change: m_nodata keeps its marks, so statistics still leave the filled samples
// out.
void FillNoData(Terrain& t)
{
    if (t.m_nodata.empty()) return;
    const int w = t.m_width, h = t.m_height;
    const size_t count = (size_t)w * (size_t)h;
    // 0 missing, 1 filled or valid. Breadth first from the valid samples:
    // a sample is filled when first reached, from the neighbours known then.
    std::vector<uint8_t> known(count);
    std::vector<size_t> queue, next;
    for (size_t i = 0; i < count; ++i) known[i] = !t.m_nodata[i];
    // True when one of the up to eight neighbours inside the grid is known; used only to find the
    // first ring.
    auto reachable = [&](size_t i) {
        int x = (int)(i % w), y = (int)(i / w);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
            {
                int nx = x + dx, ny = y + dy;
                if ((dx || dy) && nx >= 0 && ny >= 0 && nx < w && ny < h && known[(size_t)ny * w + nx]) return true;
            }
        return false;
    };
    for (size_t i = 0; i < count; ++i)
        if (!known[i] && reachable(i)) queue.push_back(i);
    bool any = false;
    for (size_t i = 0; i < count && !any; ++i) any = known[i];
    // Without a valid sample the queue is empty too, so the loop below would leave the heights as
    // they were.
    if (!any)
    {
        std::fill(t.m_heights.begin(), t.m_heights.end(), 0.0f);
        return;
    }
    while (!queue.empty())
    {
        // Every sample of this ring is filled from the ring before it only.
        std::vector<float> values(queue.size());
        for (size_t k = 0; k < queue.size(); ++k)
        {
            size_t i = queue[k];
            int x = (int)(i % w), y = (int)(i / w);
            double sum = 0;
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    int nx = x + dx, ny = y + dy;
                    if (!(dx || dy) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    size_t j = (size_t)ny * w + nx;
                    // Only state 1 counts. Samples of the ring being filled are still 0 (first
                    // ring) or 2 (later rings), so their old heights stay out of the mean. A
                    // sample is queued only beside one in state 1, so n is at least 1.
                    if (known[j] == 1) sum += t.m_heights[j], ++n;
                }
            values[k] = (float)(sum / n);
        }
        // Stored only after the whole ring is computed, so the result does not depend on the order
        // within the queue.
        for (size_t k = 0; k < queue.size(); ++k)
        {
            t.m_heights[queue[k]] = values[k];
            known[queue[k]] = 1;
        }
        next.clear();
        for (size_t i : queue)
        {
            int x = (int)(i % w), y = (int)(i / w);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    size_t j = (size_t)ny * w + nx;
                    if (!known[j])
                    {
                        // Marking at once keeps a sample that touches several of this ring from
                        // being queued twice.
                        known[j] = 2; // queued
                        next.push_back(j);
                    }
                }
        }
        queue.swap(next);
    }
}

// The sum is done in double and narrowed to float once, at the end. Marks left in out from earlier
// use are cleared, since they would belong to another grid.
void HeightMapToTerrain(const HeightMap& map, double spacingX, double spacingY, double scale, double offset,
                        Terrain& out)
{
    out.m_width = map.m_width;
    out.m_height = map.m_height;
    out.m_spacingX = spacingX;
    out.m_spacingY = spacingY;
    out.m_heights.resize(map.m_samples.size());
    for (size_t i = 0; i < map.m_samples.size(); ++i)
        out.m_heights[i] = (float)(map.m_samples[i] * scale + offset);
    out.m_nodata.clear();
}

bool TerrainToImage(const char* path, const Terrain& t, GeoImage& image)
{
    // The largest coordinate lies in the last column or row, so the grid's ends stand for all x
    // and y: 3 columns at spacing 10 reach 20. An infinite height makes far infinite and is
    // refused as well.
    double far = std::max(std::fabs((t.m_width - 1) * t.m_spacingX), std::fabs((t.m_height - 1) * t.m_spacingY));
    for (float h : t.m_heights) far = std::fmax(far, std::fabs(h));
    if (!(far <= FLT_MAX))
    {
        fprintf(stderr, "geoimage: %s: spacing, scale and offset put positions beyond the range of a float\n",
                path);
        return false;
    }
    // SetSize takes the rows first, then the columns.
    image.SetSize(t.m_height, t.m_width);
    for (int y = 0; y < t.m_height; ++y)
    {
        for (int x = 0; x < t.m_width; ++x)
        {
            size_t i = (size_t)y * t.m_width + x;
            Vec3 pos((float)(x * t.m_spacingX), (float)(y * t.m_spacingY), t.m_heights[i]);
            float mark = !t.m_nodata.empty() && t.m_nodata[i] ? 1.0f : 0.0f;
            image.m_pixels[i] = GeoPixel(pos, Vec3(0, 0, 0), mark, 0);
        }
    }
    image.m_error = 0;
    image.m_wrapx = image.m_wrapy = false;
    // Needs every position in place, so it comes after the loop.
    image.ComputeDerived(true);
    return true;
}

void MarkNoDataByU(const GeoImage& image, Terrain& out)
{
    const size_t count = (size_t)image.m_width * (size_t)image.m_height;
    out.m_nodata.assign(count, 0);
    size_t marked = 0;
    // Stores each mark and counts it in one step. The exact comparison works because
    // TerrainToImage writes precisely 1.0f or 0.0f.
    for (size_t i = 0; i < count; ++i) marked += out.m_nodata[i] = image.m_pixels[i].u == 1.0f;
    // Restores the convention that an empty array means no sample is missing.
    if (!marked) out.m_nodata.clear();
}

void ImageToTerrain(const GeoImage& image, Terrain& out)
{
    const int w = image.m_width, h = image.m_height;
    const size_t count = (size_t)w * (size_t)h;
    out.m_width = w;
    out.m_height = h;
    out.m_heights.resize(count);
    out.m_nodata.clear();
    for (size_t i = 0; i < count; ++i) out.m_heights[i] = image.m_pixels[i].pos.z;
    // Uses only the two ends of the first row: x from 0 to 20 over 3 columns gives 10. A single
    // column has no step, so its spacing is 0; the same holds for a single row below.
    out.m_spacingX = w > 1 ? ((double)image.m_pixels[w - 1].pos.x - image.m_pixels[0].pos.x) / (w - 1) : 0;
    out.m_spacingY =
        h > 1 ? ((double)image.m_pixels[(size_t)(h - 1) * w].pos.y - image.m_pixels[0].pos.y) / (h - 1) : 0;
    out.m_format = "GeoImage";
}

// --- the .georef file beside a GeoImage --------------------------------------
//
// Lines "key value...", in this order; unknown keys are skipped:
//   geoimage-georef 1
//   size COLUMNS ROWS
//   geotransform X0 DX 0 Y0 0 -DY        (%.17g: read back exactly)
//   spacing SX SY                        (metres, as the positions)
//   geographic LATITUDE                  (only for a grid in degrees)
//   units UNITS
//   nodata VALUE                         (the file's no-data value)
//   nodata-marker u                      (u = 1 marks no-data samples)
//   crs WKT                              (one line)

std::string GeorefPath(const char* geoImagePath)
{
    return std::string(geoImagePath) + ".georef";
}

bool WriteGeoref(const char* geoImagePath, const Terrain& t, bool anyNoData)
{
    std::string path = GeorefPath(geoImagePath);
    OutputFile output;
    FILE* file = output.Open(path.c_str()) ? output.Stream() : nullptr;
    if (!file) return false;
    const Georef& g = t.m_georef;
    fprintf(file, "geoimage-georef 1\nsize %d %d\n", t.m_width, t.m_height);
    fprintf(file, "geotransform %.17g %.17g %.17g %.17g %.17g %.17g\n", g.m_transform[0], g.m_transform[1],
            g.m_transform[2], g.m_transform[3], g.m_transform[4], g.m_transform[5]);
    fprintf(file, "spacing %.17g %.17g\n", t.m_spacingX, t.m_spacingY);
    if (g.m_geographic) fprintf(file, "geographic %.17g\n", g.m_latitude);
    if (!t.m_units.empty()) fprintf(file, "units %s\n", t.m_units.c_str());
    if (g.m_hasNoDataValue) fprintf(file, "nodata %.17g\n", g.m_noDataValue);
    if (anyNoData) fprintf(file, "nodata-marker u\n");
    if (!g.m_crsName.empty()) fprintf(file, "crs-name %s\n", g.m_crsName.c_str());
    if (!g.m_crs.empty()) fprintf(file, "crs %s\n", g.m_crs.c_str());
    // The stream's error flag stays set once a write has failed, so one check covers the prints
    // above. The flag holds no cause, hence the general EIO.
    return output.Finish(!ferror(file), ferror(file) ? EIO : 0);
}

// Collects everything in locals and touches out only after all checks pass, so a rejected file
// leaves the terrain as it was.
bool ReadGeoref(const char* geoImagePath, int width, int height, Terrain& out, bool& markedByU)
{
    markedByU = false;
    std::string path = GeorefPath(geoImagePath);
    std::ifstream in(path);
    if (!in) return false;
    std::string line, key;
    Georef g;
    // These starting values match no real grid: a missing size line leaves -1, and a missing
    // spacing line leaves NAN, which fails every comparison in near.
    int w = -1, h = -1;
    double sx = NAN, sy = NAN;
    bool versionOk = false;
    std::string units;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        fields >> key;
        std::string rest;
        // Takes the whole remainder of the line, so values with spaces inside, such as a CRS, stay
        // in one piece.
        std::getline(fields >> std::ws, rest);
        const char* r = rest.c_str();
        char* end = nullptr;
        if (key == "geoimage-georef")
            versionOk = rest == "1";
        else if (key == "size")
            sscanf(r, "%d %d", &w, &h);
        else if (key == "geotransform")
        {
            g.m_known = true;
            for (double& v : g.m_transform)
            {
                v = strtod(r, &end);
                // strtod leaves end at r when it finds no number, so a line with fewer than six
                // values makes the transform unknown and the file is rejected below.
                if (end == r) g.m_known = false;
                r = end;
            }
        }
        else if (key == "spacing")
            sscanf(r, "%lf %lf", &sx, &sy);
        else if (key == "geographic")
        {
            g.m_geographic = true;
            g.m_latitude = strtod(r, nullptr);
        }
        else if (key == "units")
            units = rest;
        else if (key == "nodata")
        {
            g.m_hasNoDataValue = true;
            g.m_noDataValue = strtod(r, nullptr);
        }
        else if (key == "nodata-marker")
            markedByU = rest == "u";
        else if (key == "crs-name")
            g.m_crsName = rest;
        else if (key == "crs")
            g.m_crs = rest;
    }
    // The positions hold the spacing as floats: equal to a few float steps.
    auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-5 * std::fabs(b) + 1e-9; };
    // Spacing is compared only along an axis with more than one sample, as ImageToTerrain yields 0
    // for the other. For a spacing of 30 the tolerance is about 0.0003, so 30.0002 passes and
    // 30.001 does not.
    if (!versionOk || !g.m_known || w != width || h != height || (width > 1 && !near(out.m_spacingX, sx)) ||
        (height > 1 && !near(out.m_spacingY, sy)))
    {
        fprintf(stderr, "geoimage: note: %s does not describe this %d x %d grid (size or spacing); not used\n",
                path.c_str(), width, height);
        // The marker line may already have set this before the file was rejected.
        markedByU = false;
        return false;
    }
    out.m_georef = g;
    out.m_units = units;
    // The file's value has full double precision, while the one in out was worked out from float
    // positions.
    if (width > 1) out.m_spacingX = sx;
    if (height > 1) out.m_spacingY = sy;
    return true;
}
