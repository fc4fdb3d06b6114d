// A height map to a GeoImage file and back.
//
//     example-heightmap OUTPUT.geo   writes a generated terrain to OUTPUT.geo
//                                    (a new file), reads it back, compares
//
// The example reads no input: it makes its own 97 x 65 terrain. It writes
// nothing but OUTPUT.geo, and refuses a path that already exists, so that a
// height map or a terrain of the user's given by mistake is never replaced.
//
// Build it against an installed engine with the CMakeLists.txt beside it, or
//     c++ -std=c++17 heightmap.cpp $(pkg-config --cflags --libs octree-engine)
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace oe = octree_engine;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: example-heightmap OUTPUT.geo\n"
                        "Writes a generated 97 x 65 terrain to OUTPUT.geo (which must not exist yet),\n"
                        "reads it back and compares. It reads no input file.\n");
        return 2;
    }
    const char* output = argv[1];
    if (strcmp(output, "-") == 0)
    {
        fprintf(stderr, "example-heightmap: give a file name; it is written and then read back\n");
        return 2;
    }
    struct stat st;
    if (lstat(output, &st) == 0 || errno != ENOENT)
    {
        fprintf(stderr,
                "example-heightmap: %s already exists; not writing over it (this example writes its own "
                "generated terrain to a new file and reads no input)\n",
                output);
        return 1;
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
    if (!terrain.Save(output, oe::CODEC_PYRAMID)) return 1; // the reason is on stderr
    oe::GeoImage back;
    if (!back.Load(output)) return 1;
    if (!back.m_complete || back.m_width != columns || back.m_height != rows)
    {
        fprintf(stderr, "example-heightmap: %s came back as %d x %d%s\n", output, back.m_height, back.m_width,
                back.m_complete ? "" : ", incomplete");
        return 1;
    }

    // 4. Positions are stored as scaled 32-bit integers: they come back within
    //    a tiny fraction of a unit.
    double worst = 0;
    for (int i = 0; i < rows * columns; ++i)
        worst = std::fmax(worst, std::fabs(back.m_pixels[i].pos.z - terrain.m_pixels[i].pos.z));
    printf("wrote a generated %d x %d terrain (columns x rows) to %s; heights from %.2f to %.2f, saved and "
           "loaded; largest change %.2g\n",
           columns, rows, output, back.m_min.z, back.m_max.z, worst);
    return worst < 1e-4 ? 0 : 1;
}
