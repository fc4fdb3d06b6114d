#include "GeoImage.h"

#include "GeoImageDerived.h"
#include "LoadLimit.h"
#include "../common/Log.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace octree_engine
{

// Sample count as a size; a negative dimension counts as empty.
static size_t SampleCount(int rows, int columns)
{
    if (rows <= 0 || columns <= 0)
        return 0;
    return (size_t)rows * (size_t)columns;
}

// Resizes a realloc block to `count` samples; frees it and returns null for
// 0. False, with the block freed and null, when the samples cannot be had
// (their bytes beyond the address space included): the caller reports it
// and empties the image.
static bool ResizeBlock(GeoPixel*& block, size_t count)
{
    size_t bytes = 0;
    GeoPixel* grown = nullptr;
    if (count > 0 && !__builtin_mul_overflow(count, sizeof(GeoPixel), &bytes))
        grown = static_cast<GeoPixel*>(realloc(block, bytes));
    if (!grown)
        free(block);
    block = grown;
    return grown || count == 0;
}

// The state a failed allocation leaves: the empty image, as GeoImage()
// builds it, except for the face-normal cache, which is kept but marked
// invalid, and m_complete.
void GeoImage::BecomeEmpty()
{
    free(m_pixels);
    m_pixels = nullptr;
    m_width = m_height = 0;
    m_radius = 0;
    m_min = m_max = Vec3(0, 0, 0);
    m_error = 0;
    m_wrapx = m_wrapy = false;
    m_valid.clear();
}

// A negative side names no image: said once, as a size that cannot be had.
static bool PossibleSize(const char* what, int rows, int columns)
{
    if (rows >= 0 && columns >= 0)
        return true;
    LogMessage(LOG_ERROR, "geoimage", "%s: impossible size %dx%d samples; the image is empty", what, columns, rows);
    return false;
}

GeoImage::GeoImage(int rows, int columns)
{
    if (!PossibleSize("GeoImage::GeoImage", rows, columns))
        return;
    m_height = rows;
    m_width = columns;
    if (!ResizeBlock(m_pixels, SampleCount(rows, columns)))
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::GeoImage: out of memory for %dx%d samples; the image is empty",
                   columns, rows);
        BecomeEmpty();
    }
}

GeoImage::GeoImage(const GeoImage& other)
    : m_width(other.m_width), m_height(other.m_height), m_radius(other.m_radius), m_min(other.m_min),
      m_max(other.m_max), m_error(other.m_error), m_wrapx(other.m_wrapx), m_wrapy(other.m_wrapy)
{
    size_t count = SampleCount(m_height, m_width);
    if (!ResizeBlock(m_pixels, count))
    {
        LogMessage(LOG_ERROR, "geoimage",
                   "GeoImage::GeoImage: out of memory copying %dx%d samples; the copy is empty", m_width, m_height);
        BecomeEmpty();
        return;
    }
    if (count)
        memcpy(m_pixels, other.m_pixels, count * sizeof(GeoPixel));
}

// Takes every member; the cache stays valid when it was (its address in
// m_valid is the source's, and is moved to the new one without allocating).
GeoImage::GeoImage(GeoImage&& other) noexcept
    : m_width(other.m_width), m_height(other.m_height), m_pixels(other.m_pixels),
      m_facenormals(std::move(other.m_facenormals)), m_radius(other.m_radius), m_min(other.m_min),
      m_max(other.m_max), m_error(other.m_error), m_valid(std::move(other.m_valid)), m_complete(other.m_complete),
      m_wrapx(other.m_wrapx), m_wrapy(other.m_wrapy)
{
    other.m_pixels = nullptr;
    RekeyCache(other);
    other.BecomeEmpty();
    other.m_facenormals.clear();
    other.m_complete = false;
}

GeoImage& GeoImage::operator=(GeoImage&& other) noexcept
{
    if (this == &other)
        return *this;
    free(m_pixels);
    m_width = other.m_width;
    m_height = other.m_height;
    m_pixels = other.m_pixels;
    other.m_pixels = nullptr;
    m_facenormals = std::move(other.m_facenormals);
    m_radius = other.m_radius;
    m_min = other.m_min;
    m_max = other.m_max;
    m_error = other.m_error;
    m_valid = std::move(other.m_valid);
    m_complete = other.m_complete;
    m_wrapx = other.m_wrapx;
    m_wrapy = other.m_wrapy;
    RekeyCache(other);
    other.BecomeEmpty();
    other.m_facenormals.clear();
    other.m_complete = false;
    return *this;
}

void GeoImage::RekeyCache(const GeoImage& from) noexcept
{
    // A set node is re-keyed in place: no allocation, so nothing throws.
    auto node = m_valid.extract(&from.m_facenormals);
    if (node)
    {
        node.value() = &m_facenormals;
        m_valid.insert(std::move(node));
    }
}

GeoImage& GeoImage::operator=(const GeoImage& other)
{
    if (this == &other)
    {
        m_valid.clear();
        return *this;
    }
    m_width = other.m_width;
    m_height = other.m_height;
    size_t count = SampleCount(m_height, m_width);
    if (!ResizeBlock(m_pixels, count))
    {
        LogMessage(LOG_ERROR, "geoimage",
                   "GeoImage::operator=: out of memory copying %dx%d samples; the image is empty", m_width,
                   m_height);
        BecomeEmpty();
        return *this;
    }
    if (count)
        memcpy(m_pixels, other.m_pixels, count * sizeof(GeoPixel));
    m_radius = other.m_radius;
    m_min = other.m_min;
    m_max = other.m_max;
    m_error = other.m_error;
    m_wrapx = other.m_wrapx;
    m_wrapy = other.m_wrapy;
    m_valid.clear();
    return *this;
}

GeoImage::~GeoImage()
{
    free(m_pixels);
}

void GeoImage::SetSize(int rows, int columns)
{
    if (!PossibleSize("GeoImage::SetSize", rows, columns))
    {
        BecomeEmpty();
        return;
    }
    m_height = rows;
    m_width = columns;
    if (!ResizeBlock(m_pixels, SampleCount(rows, columns)))
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::SetSize: out of memory for %dx%d samples; the image is empty",
                   columns, rows);
        BecomeEmpty();
    }
}

int64_t GeoImage::MemoryUsage() const
{
    return (int64_t)sizeof(GeoImage) + 32 * (int64_t)SampleCount(m_height, m_width);
}

void GeoImage::ComputeDerived(bool recomputeNormals)
{
    m_valid.clear();
    size_t count = SampleCount(m_height, m_width);

    if (recomputeNormals)
    {
        for (size_t i = 0; i < count; ++i)
            m_pixels[i].normal = Vec3(0, 0, 0);
        // Unnormalised triangle normals: each triangle weighs by its area.
        const size_t w = count ? (size_t)m_width : 0, h = count ? (size_t)m_height : 0;
        for (size_t y = 0; y + 1 < h; ++y)
        {
            for (size_t x = 0; x + 1 < w; ++x)
            {
                GeoPixel& a = m_pixels[y * w + x];
                GeoPixel& b = m_pixels[y * w + x + 1];
                GeoPixel& c = m_pixels[(y + 1) * w + x];
                GeoPixel& d = m_pixels[(y + 1) * w + x + 1];
                Vec3 n = Cross(c.pos - a.pos, b.pos - a.pos);
                Vec3 m = Cross(b.pos - d.pos, c.pos - d.pos);
                a.normal += n;
                b.normal = (b.normal + n) + m;
                c.normal = (c.normal + n) + m;
                d.normal += m;
            }
        }
    }

    // No sample to start the bounds from: the zero box, as for a fresh image.
    DerivedBounds bounds;
    AccumulateDerived(m_pixels, count, bounds);
    StoreDerived(*this, bounds);
}

// ---------------------------------------------------------------------------
// Resampling

namespace
{

// A sample as its eight channels, in GeoPixel order.
struct Channels
{
    float k[8];
};

inline Channels ToChannels(const GeoPixel& p)
{
    Channels c;
    memcpy(c.k, &p, sizeof(c.k));
    return c;
}

inline GeoPixel FromChannels(const Channels& c)
{
    GeoPixel p;
    memcpy(&p, c.k, sizeof(c.k));
    return p;
}

// Source row (or column) and fraction of output index j of n, from the
// fixed-point position (12 fraction bits). The first and last outputs land on
// the first and last source samples exactly; a position that rounding pushed
// onto the last source sample takes no fraction, so no tap leaves the grid.
struct Tap
{
    int index;
    float fraction;
};

inline Tap SourceTap(int j, int n, int64_t position, int sourceSize)
{
    if (j == 0)
        return {0, 0.0f};
    if (j == n - 1)
        return {sourceSize - 1, 0.0f};
    Tap t{(int)(position >> 12), (float)(position & 4095) / 4096.0f};
    if (t.index >= sourceSize - 1)
        t = {sourceSize - 1, 0.0f};
    return t;
}

// The bilinear value at source row r + fy, column c + fx. Taps of weight 0
// are not read: the last row and column have no neighbour beyond them.
Channels Bilinear(const GeoPixel* pixels, size_t w, int r, int c, float fy, float fx)
{
    auto at = [&](int row, int column) { return ToChannels(pixels[(size_t)row * w + (size_t)column]); };
    const Channels s00 = at(r, c);
    Channels s01{}, s10{}, s11{};
    if (fy != 0)
        s01 = at(r + 1, c);
    if (fx != 0)
    {
        s10 = at(r, c + 1);
        if (fy != 0)
            s11 = at(r + 1, c + 1);
    }
    Channels result;
    for (int k = 0; k < 8; ++k)
    {
        float left = (1 - fy) * s00.k[k];
        if (fy != 0)
            left += fy * s01.k[k];
        float value = (1 - fx) * left;
        if (fx != 0)
        {
            float right = (1 - fy) * s10.k[k];
            if (fy != 0)
                right += fy * s11.k[k];
            value += fx * right;
        }
        result.k[k] = value;
    }
    return result;
}

// The box of up to 2 x 2 samples from (r, c) of a source of w x h: a border
// sample averages along the border only, a corner takes itself.
Channels Box(const GeoPixel* pixels, int w, int h, int r, int c)
{
    auto at = [&](int row, int column) { return ToChannels(pixels[(size_t)row * (size_t)w + (size_t)column]); };
    Channels box = at(r, c);
    int n = 1;
    auto add = [&](const Channels& more) {
        for (int k = 0; k < 8; ++k)
            box.k[k] += more.k[k];
    };
    if (c >= 1 && c < w - 1)
    {
        add(at(r, c + 1));
        n = 2;
    }
    if (r >= 1 && r < h - 1)
    {
        add(at(r + 1, c));
        ++n;
    }
    if (n == 3)
    {
        add(at(r + 1, c + 1));
        n = 4;
    }
    if (n > 1)
        for (int k = 0; k < 8; ++k)
            box.k[k] *= 1.0f / (float)n;
    return box;
}

// The output size of a request, raised to 4 x 4 and rounded up: false for
// one beyond the int range or whose pixel block passes the memory limit.
bool ResizedSize(float rowsF, float columnsF, int& outRows, int& outColumns, uint64_t& bytes)
{
    const double outRowsD = std::ceil((double)rowsF), outColumnsD = std::ceil((double)columnsF);
    if (!(outRowsD <= INT_MAX && outColumnsD <= INT_MAX) ||
        __builtin_mul_overflow((uint64_t)outRowsD * (uint64_t)outColumnsD, sizeof(GeoPixel), &bytes) ||
        bytes > CodecMaxBytes())
        return false;
    outRows = (int)outRowsD;
    outColumns = (int)outColumnsD;
    return true;
}

} // namespace

GeoImage GeoImage::Resize(float rows, float columns, int filter) const
{
    GeoImage result;
    Resize(result, rows, columns, filter);
    return result;
}

bool GeoImage::Resize(GeoImage& dst, float rows, float columns, int filter) const
{
    if (&dst == this)
        return dst.ResizeInPlace(rows, columns, filter);

    const float rowsF = rows > 4 ? rows : 4; // NaN becomes 4 too
    const float columnsF = columns > 4 ? columns : 4;
    // The request must name an image that can exist: sides that fit an int
    // and a pixel block within the memory limit. An infinite or huge request
    // is a caller's data, not a broken invariant: refused, dst untouched.
    int outRows = 0, outColumns = 0;
    uint64_t bytes = 0;
    if (!ResizedSize(rowsF, columnsF, outRows, outColumns, bytes))
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Resize: size %g x %g too large", (double)rows, (double)columns);
        return false;
    }
    if (outColumns == m_width && outRows == m_height)
    {
        dst = *this;
        return dst.m_pixels || SampleCount(m_height, m_width) == 0; // false: memory, reported, dst empty
    }
    // realloc keeps the old block when it fails: dst stays as it was.
    GeoPixel* block = static_cast<GeoPixel*>(realloc(dst.m_pixels, (size_t)bytes));
    if (!block)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Resize: out of memory for %dx%d", outRows, outColumns);
        return false;
    }
    dst.m_pixels = block;
    dst.m_wrapx = m_wrapx;
    dst.m_wrapy = m_wrapy;
    dst.m_height = outRows;
    dst.m_width = outColumns;
    // The destination's positions are rewritten: a face-normal cache it held
    // describes other positions now.
    dst.m_valid.clear();
    const size_t outCount = SampleCount(outRows, outColumns);
    if (filter != FILTER_POINT && filter != FILTER_BILINEAR && filter != FILTER_BOXBLEND)
    {
        LogMessage(LOG_WARNING, "geoimage", "GeoImage::Resize: Unknown filter %d", filter);
        std::fill(block, block + outCount, GeoPixel());
        return true;
    }
    if (SampleCount(m_height, m_width) == 0)
    {
        std::fill(block, block + outCount, GeoPixel()); // nothing to sample
        return true;
    }
    Resample(dst, rows, columns, rowsF, columnsF, filter);
    return true;
}

// What copy assignment from a resized temporary gives, but taking its
// block: a copy would allocate a second block of the new size, which could
// fail after the first succeeded.
bool GeoImage::ResizeInPlace(float rows, float columns, int filter)
{
    GeoImage temporary;
    if (!Resize(temporary, rows, columns, filter))
        return false;
    std::swap(m_pixels, temporary.m_pixels); // the temporary frees the old block
    m_width = temporary.m_width;
    m_height = temporary.m_height;
    m_radius = temporary.m_radius;
    m_min = temporary.m_min;
    m_max = temporary.m_max;
    m_error = temporary.m_error;
    m_wrapx = temporary.m_wrapx;
    m_wrapy = temporary.m_wrapy;
    m_valid.clear();
    return true;
}

// Fills dst's samples (its size set) from this image with a known filter:
// rows and columns as requested (for the box blend's weight), rowsF and
// columnsF as raised to 4 (for the steps).
void GeoImage::Resample(GeoImage& dst, float rows, float columns, float rowsF, float columnsF, int filter) const
{
    // Blend weight of the box average: 0 when enlarging, 1 from a reduction
    // to half or less in each direction on average. From the sizes as passed.
    float t = 0;
    if (filter == FILTER_BOXBLEND)
    {
        t = std::sqrt((float)m_height * (float)m_width / rows / columns) - 1;
        if (!(t > 0))
            t = 0;
        if (t > 1)
            t = 1;
    }

    // Positions are accumulated in 64 bits: the same values as 32-bit fixed
    // point wherever that does not overflow (sources up to 2^19 samples).
    const int64_t rowStep = (int64_t)((float)((int64_t)(m_height - 1) * 4096) / (rowsF - 1));
    const int64_t columnStep = (int64_t)((float)((int64_t)(m_width - 1) * 4096) / (columnsF - 1));
    const size_t w = (size_t)m_width;
    const int outRows = dst.m_height, outColumns = dst.m_width;
    GeoPixel* out = dst.m_pixels;

    int64_t rowPosition = 0;
    for (int j = 0; j < outRows; ++j, rowPosition += rowStep)
    {
        const Tap ty = SourceTap(j, outRows, rowPosition, m_height);
        int64_t columnPosition = 0;
        for (int i = 0; i < outColumns; ++i, columnPosition += columnStep)
        {
            const Tap tx = SourceTap(i, outColumns, columnPosition, m_width);
            Channels result;
            if (filter == FILTER_POINT)
                result = ToChannels(m_pixels[(size_t)ty.index * w + (size_t)tx.index]);
            else
            {
                result = Bilinear(m_pixels, w, ty.index, tx.index, ty.fraction, tx.fraction);
                if (filter == FILTER_BOXBLEND)
                {
                    const Channels box = Box(m_pixels, m_width, m_height, ty.index, tx.index);
                    for (int k = 0; k < 8; ++k)
                        result.k[k] = result.k[k] * (1 - t) + box.k[k] * t;
                }
            }
            out[(size_t)j * (size_t)outColumns + (size_t)i] = FromChannels(result);
        }
    }
}

// ---------------------------------------------------------------------------
// Silhouette

void GeoImage::ExtractSilhouette(float px, float py, float pz, Silhouette& out, bool emitFaces,
                                 bool towards)
{
    out.edges.clear();
    out.faces.clear();
    const int w = m_width, h = m_height;
    const size_t cacheSize = 2 * SampleCount(h, w);
    // The cache is trusted while m_valid lists it; the size check keeps a
    // cache left over from another size (SetSize keeps m_valid) from being
    // read past its end.
    const bool compute =
        m_valid.find(&m_facenormals) == m_valid.end() || m_facenormals.size() != cacheSize;
    if (compute)
        m_facenormals.resize(cacheSize);
    size_t cursor = 0;
    const Vec3 p(px, py, pz);
    const float s = towards ? 1.0f : -1.0f;

    // Marks per cell: [2x] first triangle, [2x + 1] second. Two rows are kept,
    // plus the first row when the rows wrap.
    const size_t cells = w >= 2 ? (size_t)(w - 1) : 0;
    std::vector<unsigned char> previous(2 * cells, 0), current(2 * cells, 0), first;

    auto pos = [&](int x, int y) -> const Vec3& { return m_pixels[(size_t)y * (size_t)w + (size_t)x].pos; };
    auto emit = [&](const Vec3& a, const Vec3& b) {
        if (a != b)
            out.edges.push_back({a, b});
    };
    // Classifies triangle (t0, t1, t2) with normal (t1 - t0) x (t2 - t0);
    // degenerate triangles and those edge-on to P take the running mark.
    bool running = false;
    auto classify = [&](const Vec3& t0, const Vec3& t1, const Vec3& t2, const Vec3& b) {
        if (t0 == t1 || t0 == t2 || t1 == t2)
            return running;
        Vec3& n = m_facenormals[cursor++];
        if (compute)
            n = Cross(t1 - t0, t2 - t0);
        float d = Dot(b - p, n) * s;
        if (d < 0)
        {
            if (emitFaces)
                out.faces.push_back({t0, t1, t2});
            running = true;
        }
        else if (d > 0)
            running = false;
        return running;
    };

    for (int y = 0; y + 1 < h; ++y)
    {
        std::fill(current.begin(), current.end(), 0);
        running = false;
        // Row 0's marks for the wrapped bottom edge: the saved copy, or the
        // row in progress when the first row is also the last.
        const std::vector<unsigned char>& top = y == 0 ? current : first;
        for (int x = 0; x + 1 < w; ++x)
        {
            const Vec3& a = pos(x, y);
            const Vec3& b = pos(x + 1, y);
            const Vec3& c = pos(x, y + 1);
            const Vec3& d = pos(x + 1, y + 1);
            const bool m1 = classify(a, b, c, b);
            const bool m2 = classify(d, c, b, b);
            current[2 * (size_t)x] = m1;
            current[2 * (size_t)x + 1] = m2;

            // Top edge A-B against the second triangle of the cell above.
            if (!(y == 0 && m_wrapy))
            {
                const bool above = y > 0 && previous[2 * (size_t)x + 1];
                if (m1 && !above)
                    emit(b, a);
                else if (!m1 && above)
                    emit(a, b);
            }
            // Bottom edge C-D on the last row.
            if (y == h - 2)
            {
                if (m_wrapy)
                {
                    const bool below = top[2 * (size_t)x];
                    if (m2 && !below)
                        emit(c, d);
                    else if (!m2 && below)
                        emit(pos(x + 1, 0), pos(x, 0));
                }
                else if (m2)
                    emit(c, d);
            }
            // Left edge A-C against the second triangle of the cell to the left.
            if (!(x == 0 && m_wrapx))
            {
                const bool left = x > 0 && current[2 * (size_t)x - 1];
                if (m1 && !left)
                    emit(a, c);
                else if (!m1 && left)
                    emit(c, a);
            }
            // Right edge B-D on the last column.
            if (x == w - 2)
            {
                if (m_wrapx)
                {
                    const bool right = current[0];
                    if (m2 && !right)
                        emit(d, b);
                    else if (!m2 && right)
                        emit(pos(0, y), pos(0, y + 1));
                }
                else if (m2)
                    emit(d, b);
            }
            // Diagonal B-C between the two triangles.
            if (m1 && !m2)
                emit(c, b);
            else if (m2 && !m1)
                emit(b, c);
        }
        if (y == 0 && m_wrapy)
            first = current;
        previous.swap(current);
    }
    m_valid.insert(&m_facenormals);
}

// ---------------------------------------------------------------------------
// Level of detail

bool GeoImage::Halve()
{
    const int nw = m_width / 2, nh = m_height / 2;
    if (nw + 1 <= 3 || nh + 1 <= 3)
        return false;

    const int W = m_width, H = m_height;
    const size_t ow = (size_t)nw + 1;
    GeoPixel* block = static_cast<GeoPixel*>(calloc(ow * ((size_t)nh + 1), sizeof(GeoPixel)));
    if (!block)
    {
        LogMessage(LOG_ERROR, "geoimage", "GeoImage::Halve: out of memory for %dx%d samples", nw + 1, nh + 1);
        return false;
    }
    m_valid.clear();
    auto S = [&](int x, int y) { return ToChannels(m_pixels[(size_t)y * (size_t)W + (size_t)x]); };
    auto O = [&](int i, int j, const Channels& c) { block[(size_t)j * ow + (size_t)i] = FromChannels(c); };
    auto mean2 = [](const Channels& a, const Channels& b) {
        Channels r;
        for (int k = 0; k < 8; ++k)
            r.k[k] = (a.k[k] + b.k[k]) * 0.5f;
        return r;
    };

    O(0, 0, S(0, 0));
    O(nw, 0, S(W - 1, 0));
    O(0, nh, S(0, H - 1));
    O(nw, nh, S(W - 1, H - 1));
    for (int i = 1; i < nw; ++i)
    {
        O(i, 0, mean2(S(2 * i, 0), S(2 * i - 1, 0)));
        O(i, nh, mean2(S(2 * i, H - 1), S(2 * i - 1, H - 1)));
    }
    for (int j = 1; j < nh; ++j)
    {
        O(0, j, mean2(S(0, 2 * j), S(0, 2 * j - 1)));
        O(nw, j, mean2(S(W - 1, 2 * j), S(W - 1, 2 * j - 1)));
    }
    for (int j = 1; j < nh; ++j)
    {
        for (int i = 1; i < nw; ++i)
        {
            const Channels a = S(2 * i, 2 * j), b = S(2 * i - 1, 2 * j);
            const Channels c = S(2 * i, 2 * j - 1), d = S(2 * i - 1, 2 * j - 1);
            Channels r;
            for (int k = 0; k < 8; ++k)
                r.k[k] = (a.k[k] + (b.k[k] + (c.k[k] + d.k[k]))) * 0.25f;
            O(i, j, r);
        }
    }

    free(m_pixels);
    m_pixels = block;
    m_width = nw + 1;
    m_height = nh + 1;
    return true;
}

float GeoImage::ProjectedError(float distance, int pixels, float fov) const
{
    if (!(m_error > 0))
        return 1;
    return (float)((double)m_error * pixels / (std::tan(fov * 3.14159265358979323846 / 360.0) * 480.0 * distance));
}

// ---------------------------------------------------------------------------
// Arithmetic

namespace
{

// The image with every channel of every sample and the error times w.
GeoImage Weighted(const GeoImage& g, float w)
{
    GeoImage result(g.m_height, g.m_width);
    const size_t count = SampleCount(g.m_height, g.m_width);
    if (count && !result.m_pixels)
        return result; // empty: the allocation failure is reported
    for (size_t i = 0; i < count; ++i)
    {
        const GeoPixel& p = g.m_pixels[i];
        result.m_pixels[i] = GeoPixel(p.pos * w, p.normal * w, p.u * w, p.v * w);
    }
    result.m_error = w * g.m_error;
    result.ComputeDerived(false);
    return result;
}

} // namespace

GeoImage operator*(const GeoImage& g, float s)
{
    return Weighted(g, s);
}

GeoImage operator+(const GeoImage& a, GeoImage& b)
{
    GeoImage copy(a);
    const int columns = std::max(copy.m_width, b.m_width);
    const int rows = std::max(copy.m_height, b.m_height);
    {
        GeoImage temporary;
        copy.Resize(temporary, (float)rows, (float)columns, FILTER_BILINEAR);
        copy = temporary;
    }
    {
        GeoImage temporary;
        b.Resize(temporary, (float)rows, (float)columns, FILTER_BILINEAR);
        b = temporary;
    }

    // Resize makes every operand at least 4 x 4, so for a common size below 4
    // the sum reads their first rows and columns. An operand that could not
    // be resampled (memory) gives the empty image; the failure is reported.
    GeoImage result(rows, columns);
    auto covers = [&](const GeoImage& g) {
        return g.m_pixels && g.m_width >= columns && g.m_height >= rows;
    };
    if (SampleCount(rows, columns) && (!result.m_pixels || !covers(copy) || !covers(b)))
        return GeoImage();
    for (int y = 0; y < rows; ++y)
    {
        for (int x = 0; x < columns; ++x)
        {
            const Channels p = ToChannels(copy.m_pixels[(size_t)y * (size_t)copy.m_width + (size_t)x]);
            const Channels q = ToChannels(b.m_pixels[(size_t)y * (size_t)b.m_width + (size_t)x]);
            Channels r;
            for (int k = 0; k < 8; ++k)
                r.k[k] = p.k[k] + q.k[k];
            result.m_pixels[(size_t)y * (size_t)columns + (size_t)x] = FromChannels(r);
        }
    }
    result.m_error = copy.m_error + b.m_error;
    result.ComputeDerived(false);
    return result;
}

GeoImage Blend(GeoImage& a, GeoImage& b, float wa, float wb, float rows, float columns, int filter)
{
    const double k = 1.0 / (std::fabs((double)wa) + std::fabs((double)wb) + 1e-12);
    wa = (float)(wa * k);
    wb = (float)(wb * k);

    if (rows < 2)
        rows = (float)a.m_height * wa + (float)b.m_height * wb;
    if (columns < 2)
        columns = (float)a.m_width * wa + (float)b.m_width * wb;
    if (wa == 0)
    {
        rows = (float)b.m_height;
        columns = (float)b.m_width;
    }
    else if (wb == 0)
    {
        rows = (float)a.m_height;
        columns = (float)a.m_width;
    }
    columns = std::min(columns, (float)std::max(a.m_width, b.m_width));
    rows = std::min(rows, (float)std::max(a.m_height, b.m_height));
    const long long n = (long long)std::ceil(columns) * (long long)std::ceil(rows);

    // Weighting runs at the smaller of the two sizes.
    for (int side = 0; side < 2; ++side)
    {
        GeoImage& x = side == 0 ? a : b;
        const float w = side == 0 ? wa : wb;
        if (n < (long long)SampleCount(x.m_height, x.m_width))
        {
            GeoImage temporary;
            x.Resize(temporary, rows, columns, filter);
            x = Weighted(temporary, w);
        }
        else
        {
            GeoImage weighted = Weighted(x, w);
            GeoImage temporary;
            weighted.Resize(temporary, rows, columns, filter);
            x = temporary;
        }
    }

    if (a.m_error <= 0)
        b.m_error = 0;
    if (b.m_error <= 0)
        a.m_error = 0;
    GeoImage copy(b);
    return a + copy;
}

} // namespace octree_engine
