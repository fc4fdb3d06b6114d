#include "geoimage/GeoImage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Sample count as a size; a negative dimension counts as empty.
static size_t SampleCount(int rows, int columns)
{
    if (rows <= 0 || columns <= 0)
        return 0;
    return (size_t)rows * (size_t)columns;
}

// Resizes a realloc block to `count` samples; frees it and returns null for 0.
static GeoPixel* ResizeBlock(GeoPixel* block, size_t count)
{
    if (count == 0)
    {
        free(block);
        return nullptr;
    }
    GeoPixel* grown = static_cast<GeoPixel*>(realloc(block, count * sizeof(GeoPixel)));
    if (!grown)
        abort(); // allocation failure is fatal in this module
    return grown;
}

GeoImage::GeoImage(int rows, int columns)
{
    m_height = rows;
    m_width = columns;
    m_pixels = ResizeBlock(nullptr, SampleCount(rows, columns));
}

GeoImage::GeoImage(const GeoImage& other)
    : m_width(other.m_width), m_height(other.m_height), m_radius(other.m_radius), m_min(other.m_min),
      m_max(other.m_max), m_error(other.m_error), m_wrapx(other.m_wrapx), m_wrapy(other.m_wrapy)
{
    size_t count = SampleCount(m_height, m_width);
    m_pixels = ResizeBlock(nullptr, count);
    if (count)
        memcpy(m_pixels, other.m_pixels, count * sizeof(GeoPixel));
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
    m_pixels = ResizeBlock(m_pixels, count);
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
    m_height = rows;
    m_width = columns;
    m_pixels = ResizeBlock(m_pixels, SampleCount(rows, columns));
}

int GeoImage::MemoryUsage() const
{
    return (int)(sizeof(GeoImage) + 32 * SampleCount(m_height, m_width));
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
        for (int y = 0; y + 1 < m_height; ++y)
        {
            for (int x = 0; x + 1 < m_width; ++x)
            {
                GeoPixel& a = m_pixels[y * m_width + x];
                GeoPixel& b = m_pixels[y * m_width + x + 1];
                GeoPixel& c = m_pixels[(y + 1) * m_width + x];
                GeoPixel& d = m_pixels[(y + 1) * m_width + x + 1];
                Vec3 n = Cross(c.pos - a.pos, b.pos - a.pos);
                Vec3 m = Cross(b.pos - d.pos, c.pos - d.pos);
                a.normal += n;
                b.normal = (b.normal + n) + m;
                c.normal = (c.normal + n) + m;
                d.normal += m;
            }
        }
    }

    if (count == 0)
    {
        // No sample to start the bounds from: the zero box, as for a fresh image.
        m_min = m_max = Vec3(0, 0, 0);
        m_radius = 0;
        return;
    }

    m_min = m_max = m_pixels[0].pos;
    float largest = 0;
    for (size_t i = 0; i < count; ++i)
    {
        GeoPixel& p = m_pixels[i];
        float length = std::sqrt(Dot(p.normal, p.normal));
        // A sample on degenerate triangles only has no direction; keep it
        // (0, 0, 0) instead of dividing by zero into NaN.
        if (length > 0)
            p.normal = p.normal * (1.0f / length);
        float d = Dot(p.pos, p.pos);
        if (d > largest)
            largest = d;
        if (m_min.x > p.pos.x) m_min.x = p.pos.x;
        if (p.pos.x > m_max.x) m_max.x = p.pos.x;
        if (m_min.y > p.pos.y) m_min.y = p.pos.y;
        if (p.pos.y > m_max.y) m_max.y = p.pos.y;
        if (m_min.z > p.pos.z) m_min.z = p.pos.z;
        if (p.pos.z > m_max.z) m_max.z = p.pos.z;
    }
    m_radius = std::sqrt(largest);
}
