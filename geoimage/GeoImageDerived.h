#pragma once
// The per-sample part of GeoImage::ComputeDerived: unit normals and the
// bounds of the positions, over a run of samples at a time. ComputeDerived
// runs it over the whole block; Load runs it over each stretch it has just
// converted, while the stretch is still in cache. Both go through this one
// function, so both give the same bits. Internal: not an installed header.

#include "GeoImage.h"

#include <cmath>
#include <cstddef>

namespace octree_engine
{

struct DerivedBounds
{
    bool started = false; // m_min and m_max hold the first sample's position
    Vec3 min, max;
    float largest = 0; // largest squared distance from the origin
};

// Rescales each normal of p[0, count) to unit length (a zero-length one
// stays (0, 0, 0)) and widens b by the positions, in index order.
inline void AccumulateDerived(GeoPixel* p, size_t count, DerivedBounds& b)
{
    if (count == 0)
        return;
    if (!b.started)
    {
        b.min = b.max = p[0].pos;
        b.started = true;
    }
    Vec3 lo = b.min, hi = b.max;
    float largest = b.largest;
    for (size_t i = 0; i < count; ++i)
    {
        GeoPixel& s = p[i];
        float length = std::sqrt(Dot(s.normal, s.normal));
        // A sample on degenerate triangles only has no direction; keep it
        // (0, 0, 0) instead of dividing by zero into NaN.
        if (length > 0)
            s.normal = s.normal * (1.0f / length);
        float d = Dot(s.pos, s.pos);
        if (d > largest)
            largest = d;
        if (lo.x > s.pos.x) lo.x = s.pos.x;
        if (s.pos.x > hi.x) hi.x = s.pos.x;
        if (lo.y > s.pos.y) lo.y = s.pos.y;
        if (s.pos.y > hi.y) hi.y = s.pos.y;
        if (lo.z > s.pos.z) lo.z = s.pos.z;
        if (s.pos.z > hi.z) hi.z = s.pos.z;
    }
    b.min = lo;
    b.max = hi;
    b.largest = largest;
}

// Stores b into the image's derived members, as ComputeDerived ends.
inline void StoreDerived(GeoImage& g, const DerivedBounds& b)
{
    if (!b.started)
    {
        g.m_min = g.m_max = Vec3(0, 0, 0);
        g.m_radius = 0;
        return;
    }
    g.m_min = b.min;
    g.m_max = b.max;
    g.m_radius = std::sqrt(b.largest);
}

} // namespace octree_engine
