// A height map to a GeoImage file and back.
//
//     example-heightmap FILE   writes FILE, reads it back, compares
//
// Build it against an installed engine with the CMakeLists.txt beside it, or
//     c++ -std=c++17 heightmap.cpp $(pkg-config --cflags --libs octree-engine)
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <cmath>
#include <cstdio>

namespace oe = octree_engine;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: example-heightmap FILE\n");
        return 2;
    }
    // 1. A 65 x 97 grid of heights, 2 units apart: each sample is a vertex
    //    (x, y, height) with u, v its place on the grid.
    const int rows = 65, columns = 97;
    const float spacing = 2.0f;
    oe::GeoImage terrain(rows, columns);
    for (int y = 0; y < rows; ++y)
    {
        for (int x = 0; x < columns; ++x)
        {
            float height = 20.0f * std::sin(x * 0.11f) * std::cos(y * 0.07f) + 0.5f * x;
            terrain.m_pixels[y * columns + x] =
                oe::GeoPixel(oe::Vec3(x * spacing, y * spacing, height), oe::Vec3(),
                             (float)x / (columns - 1), (float)y / (rows - 1));
        }
    }
    // 2. Normals, bounds and radius from the samples.
    terrain.ComputeDerived(true);

    // 3. Save with the difference pyramid (smaller for smooth terrain), load.
    if (!terrain.Save(argv[1], oe::CODEC_PYRAMID)) return 1; // the reason is on stderr
    oe::GeoImage back;
    if (!back.Load(argv[1])) return 1;
    if (!back.m_complete || back.m_width != columns || back.m_height != rows)
    {
        fprintf(stderr, "example-heightmap: %s came back as %d x %d%s\n", argv[1], back.m_height, back.m_width,
                back.m_complete ? "" : ", incomplete");
        return 1;
    }

    // 4. Positions are stored as scaled 32-bit integers: they come back within
    //    a tiny fraction of a unit.
    double worst = 0;
    for (int i = 0; i < rows * columns; ++i)
        worst = std::fmax(worst, std::fabs(back.m_pixels[i].pos.z - terrain.m_pixels[i].pos.z));
    printf("%d x %d heights, from %.2f to %.2f, saved and loaded; largest change %.2g\n", rows, columns,
           back.m_min.z, back.m_max.z, worst);
    return worst < 1e-4 ? 0 : 1;
}
