// The engine's side of the Python package's tests: what GeoImage::Load gives
// for a file, and files written by GeoImage::Save.
//
//   geoimage-dump load FILE OUT
//       Loads FILE. Exit 1 when Load refuses it. Otherwise writes OUT: one
//       text line "width height complete error wrapx wrapy minx miny minz
//       maxx maxy maxz radius" (floats as the hexadecimal of their bits),
//       then the pixel block as it is in memory (eight floats a sample).
//   geoimage-dump make WIDTH HEIGHT flat|pyramid SEED OUT
//       Saves a surface of WIDTH x HEIGHT samples: waves and noise over a
//       range of magnitudes chosen by SEED, with normals, u, v, an error
//       and wrap flags, so that every channel and header field varies.
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace octree_engine;

namespace
{

uint32_t Bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

int Load(const char* path, const char* out)
{
    GeoImage g;
    if (!g.Load(path))
        return 1;
    FILE* f = fopen(out, "wb");
    if (!f)
    {
        perror(out);
        return 2;
    }
    fprintf(f, "%d %d %d %08x %d %d %08x %08x %08x %08x %08x %08x %08x\n", g.m_width, g.m_height,
            g.m_complete ? 1 : 0, Bits(g.m_error), g.m_wrapx ? 1 : 0, g.m_wrapy ? 1 : 0, Bits(g.m_min.x),
            Bits(g.m_min.y), Bits(g.m_min.z), Bits(g.m_max.x), Bits(g.m_max.y), Bits(g.m_max.z), Bits(g.m_radius));
    const size_t bytes = (size_t)g.m_width * (size_t)g.m_height * sizeof(GeoPixel);
    const bool written = fwrite(g.m_pixels, 1, bytes, f) == bytes;
    if (fclose(f) != 0 || !written)
    {
        perror(out);
        return 2;
    }
    return 0;
}

int Make(int width, int height, int codec, unsigned seed, const char* out)
{
    GeoImage g(height, width);
    uint32_t state = seed * 2654435761u + 1;
    auto noise = [&]() {
        state = state * 1664525u + 1013904223u;
        return (float)(state >> 8) / (float)(1u << 23) - 1.0f;
    };
    // Magnitudes from 2^-20 to 2^40: the exponent takes many values.
    const float reach = std::ldexp(1.0f, (int)(seed % 61) - 20);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const float z = std::sin(x * 0.3f) * std::cos(y * 0.2f) + 0.3f * noise();
            g.m_pixels[(size_t)y * width + x] =
                GeoPixel(Vec3(reach * (float)x / (float)width, -reach * (float)y / (float)height, reach * z),
                         Vec3(noise(), noise(), 1.0f), 100.0f * noise(), x * 0.01f - y * 0.5f);
        }
    g.ComputeDerived(seed % 2 == 0);
    g.m_error = reach * 0.01f;
    g.m_wrapx = seed % 3 == 1;
    g.m_wrapy = seed % 5 == 2;
    return g.Save(out, codec) ? 0 : 1;
}

int Usage()
{
    fputs("usage: geoimage-dump load FILE OUT | make WIDTH HEIGHT flat|pyramid SEED OUT\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "load") == 0)
        return Load(argv[2], argv[3]);
    if (argc == 7 && strcmp(argv[1], "make") == 0)
    {
        const int codec = strcmp(argv[4], "flat") == 0 ? CODEC_FLAT : CODEC_PYRAMID;
        return Make(atoi(argv[2]), atoi(argv[3]), codec, (unsigned)strtoul(argv[5], nullptr, 10), argv[6]);
    }
    return Usage();
}
