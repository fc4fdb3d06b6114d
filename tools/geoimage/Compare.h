#pragma once
// How far two images of the same size differ, for the geoimage tool's
// verify: a save and reload may move a sample by what the file format
// cannot hold, and by no more.

#include <octree-engine/geoimage/GeoImage.h>

#include <cstddef>

using octree_engine::GeoImage;
using octree_engine::GeoPixel;

// Largest differences between two images of the same size, by channel group.
struct Difference
{
    double m_pos = 0, m_normal = 0, m_uv = 0;
    size_t m_identical = 0; // samples equal in all eight channels, bit for bit
    size_t m_beyond = 0;    // samples with a channel beyond the tolerance
};

// Differences a save and reload may make: positions are stored as integers
// times 2^-exponent, the rest as 16.16 fixed point, and a float holds 24
// significant bits (a relative 2^-22 allows for two roundings); normals are
// normalised again on loading (four steps). A pair of NaNs is equal.
Difference Compare(const GeoImage& a, const GeoImage& b, int exponent);
