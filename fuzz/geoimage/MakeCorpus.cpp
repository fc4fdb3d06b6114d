// Writes the seed corpus of fuzz-geoimage-load: small valid files of every
// version, channel count, sample width and codec, and a hostile header. Usage: geoimage-corpus DIR
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <zlib.h>

using namespace octree_engine;

namespace
{

// A file of the given version and channel layout, written by hand around a
// codec stream; header fields as far as the version has them.
bool Raw(const std::string& path, int version, int channels, int bits, int codec, int w, int h)
{
    Codec c;
    c.Init(w, h, channels, bits);
    const int range = bits >= 16 ? 1 << 14 : 100;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < w * h; ++i)
            c.m_channels[(size_t)ch][(size_t)i] = (int32_t)(std::sin(i * 0.3 + ch) * range);
    unsigned char header[17] = {'q', 'G', 'E', 'O', 0, 0, 0, (unsigned char)version,
                                0,   0,   0x40, 0,  0, 0, 0, 8, 3};
    size_t length = version >= 2 ? 17 : version == 1 ? 16 : 8;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, header, length) == (ssize_t)length && c.Save(fd, codec);
    return close(fd) == 0 && ok;
}

// A version-2 file whose codec header names a raster of 1 x 1 samples in
// 2^31 - 1 channels, and nothing more: 49 bytes that ask for some 150 GiB of
// channel containers.
bool Hostile(const std::string& path)
{
    const unsigned char header[17] = {'q', 'G', 'E', 'O', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned char stream[17] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 32};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, header, sizeof header) == (ssize_t)sizeof header;
    gzFile z = ok ? gzdopen(dup(fd), "wb9") : nullptr;
    ok = z && gzwrite(z, stream, sizeof stream) == (int)sizeof stream;
    if (z && gzclose(z) != Z_OK)
        ok = false;
    return close(fd) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";

    GeoImage g(5, 6);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            g.m_pixels[y * 6 + x] = GeoPixel(Vec3(x * 0.5f, y * 0.5f, std::sin(x + y * 0.7f)), Vec3(0, 0, 1),
                                             x / 5.0f, y / 4.0f);
    g.ComputeDerived(true);
    g.m_error = 0.125f;
    g.m_wrapx = true;
    bool ok = g.Save((dir + "v2-8ch-flat").c_str(), CODEC_FLAT) &&
              g.Save((dir + "v2-8ch-pyramid").c_str(), CODEC_PYRAMID);
    ok = ok && Raw(dir + "v1-3ch-pyramid-8bit", 1, 3, 8, CODEC_PYRAMID, 8, 4);
    ok = ok && Raw(dir + "v0-5ch-flat-16bit", 0, 5, 16, CODEC_FLAT, 3, 3);
    ok = ok && Raw(dir + "v2-6ch-pyramid-24bit", 2, 6, 24, CODEC_PYRAMID, 5, 7);
    ok = ok && Raw(dir + "v2-3ch-flat", 2, 3, 32, CODEC_FLAT, 2, 2);
    ok = ok && Hostile(dir + "v2-hostile-2147483647-channels");
    if (!ok)
    {
        perror("geoimage-corpus");
        return 1;
    }
    return 0;
}
