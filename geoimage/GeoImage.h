#pragma once
// GeoImage: a geometry image, a regular grid of surface samples. Every sample
// (GeoPixel, eight floats) is one vertex of a mesh whose connectivity the grid
// implies: cell (x, y) has corners A = (x, y), B = (x+1, y), C = (x, y+1),
// D = (x+1, y+1) and is split along B-C into triangles (A, B, C) and (D, C, B).
// Cells are visited row by row (y outer, x inner), first triangle first.
//
// Layout: m_pixels holds m_width * m_height samples, row-major, sample (x, y)
// at index y * m_width + x, in C-allocator storage (realloc/free) so a change
// of size can reuse the block; null when either dimension is 0.
//
// Derived data (m_min, m_max, m_radius, unit normals) describes the pixels as
// of the last ComputeDerived; nothing refreshes it implicitly. m_valid holds
// the addresses of the caches (only m_facenormals) that match the pixels.
// Sizes are always given as (rows, columns).

#include "common/Vec3.h"

#include <set>
#include <vector>

// One sample: channels 0-2 pos, 3-5 normal, 6 u, 7 v. u and v are carried
// through every operation as plain numbers and never interpreted.
struct GeoPixel
{
    Vec3 pos;
    Vec3 normal;
    float u, v;

    GeoPixel() : u(0), v(0) {}
    GeoPixel(const Vec3& pos_, const Vec3& normal_, float u_, float v_)
        : pos(pos_), normal(normal_), u(u_), v(v_)
    {
    }
};
static_assert(sizeof(GeoPixel) == 8 * sizeof(float), "GeoPixel is eight packed floats");

class GeoImage
{
public:
    int m_width = 0;                 // columns; the row stride of m_pixels
    int m_height = 0;                // rows
    GeoPixel* m_pixels = nullptr;    // owned, realloc storage; null when empty
    std::vector<Vec3> m_facenormals; // silhouette cache: 2 per cell once used
    float m_radius = 0;              // largest |pos| at the last ComputeDerived
    Vec3 m_min, m_max;               // bounds of pos at the last ComputeDerived
    float m_error = 0;               // geometric error, in units of pos
    std::set<const void*> m_valid;   // caches that match the pixels, by address
    bool m_complete = false;         // written by Load only: every sample arrived
    bool m_wrapx = false;            // last column coincides with the first
    bool m_wrapy = false;            // last row coincides with the first

    GeoImage() = default;
    GeoImage(int rows, int columns); // samples undefined: fill, then ComputeDerived
    GeoImage(const GeoImage& other); // copies pixels; caches and m_complete start empty
    GeoImage& operator=(const GeoImage& other); // keeps own m_facenormals (now invalid), m_complete
    ~GeoImage();

    // realloc semantics: leading bytes kept, samples not moved to their new
    // (x, y), new ones undefined. Derived data is not touched.
    void SetSize(int rows, int columns);

    // Bytes of the object plus 32 per sample.
    int MemoryUsage() const;

    // Empties m_valid; with recomputeNormals rebuilds normals from the
    // triangles (area weighted); rescales normals to unit length; recomputes
    // m_min, m_max and m_radius. A zero-length normal stays (0, 0, 0) rather
    // than becoming NaN; an image without samples gets the zero box and radius 0.
    void ComputeDerived(bool recomputeNormals);
};
