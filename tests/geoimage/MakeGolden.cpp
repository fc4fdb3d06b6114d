// Writes the golden GeoImage files of GoldenFileTest and, beside each, the
// pixels Load gives for it: tests/geoimage/golden/NAME.geo, NAME.pixels (the
// GeoPixel block as little-endian floats; a file that decodes to the same
// pixels as an earlier one shares its reference) and one MANIFEST line per
// file (name, reference, width, height, m_complete, m_error, wrap flags).
//
// The references were made once, by the loader they guard; regenerating them
// after a change to Load defeats them. Usage: geoimage-golden DIR
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace octree_engine;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Deterministic noise in [-1, 1): the same on every host.
struct Noise
{
    uint32_t state = 12345;
    float Next()
    {
        state = state * 1664525u + 1013904223u;
        return (float)(state >> 8) / (float)(1u << 23) - 1.0f;
    }
};

// Waves plus noise of +-0.7, as the load benchmark's surface, at grid scale.
GeoImage Noisy(int rows, int columns)
{
    GeoImage g(rows, columns);
    Noise noise;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
        {
            float z = 12.0f * std::sin(x * 0.21f) * std::cos(y * 0.17f) + 0.7f * noise.Next();
            g.m_pixels[y * columns + x] = GeoPixel(Vec3((float)x, (float)y, z), Vec3(), x * 0.01f, -y * 0.02f);
        }
    g.ComputeDerived(true);
    g.m_error = 0.375f;
    g.m_wrapx = true;
    return g;
}

bool WriteAll(const std::string& path, const Bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

Bytes ReadAll(const std::string& path)
{
    Bytes data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// One gzip member of data[from, to) at `level`.
Bytes Member(const Bytes& data, size_t from, size_t to, int level)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, to - from) + 64);
    z.next_in = const_cast<unsigned char*>(data.data() + from);
    z.avail_in = (uInt)(to - from);
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A header of the given version (error 0.25, e = 8, flags 3) and a codec of
// `channels` channels of `bits` bits, the channels filled with waves.
Bytes Raw(int version, int channels, int bits, int codec, int w, int h, std::string& scratch)
{
    Codec c;
    c.Init(w, h, channels, bits);
    const int range = bits >= 16 ? 1 << (bits - 2) : 100;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < w * h; ++i)
            c.m_channels[(size_t)ch][(size_t)i] = (int32_t)(std::sin(i * 0.3 + ch) * range);
    const unsigned char header[17] = {'q', 'G', 'E', 'O', 0, 0, 0, (unsigned char)version,
                                      0,   0,   0x40, 0,  0, 0, 0, 8, 3};
    const size_t length = version >= 2 ? 17 : version == 1 ? 16 : 8;
    int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, header, length) != (ssize_t)length || !c.Save(fd, codec))
        return Bytes();
    close(fd);
    return ReadAll(scratch);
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
    const std::string scratch = dir + ".scratch";
    std::vector<std::pair<std::string, Bytes>> files;

    // Save's own files: a raster of several flat chunks and pyramid levels
    // with a border, and a small one.
    for (int side : {0, 1})
    {
        GeoImage g = side ? Noisy(13, 21) : Noisy(40, 70);
        const std::string size = side ? "21x13" : "70x40";
        for (int codec : {CODEC_FLAT, CODEC_PYRAMID})
        {
            if (!g.Save(scratch.c_str(), codec))
                return 1;
            files.push_back({"save-" + size + (codec == CODEC_FLAT ? "-flat" : "-pyramid"), ReadAll(scratch)});
        }
    }
    // Older versions, fewer channels, narrower samples.
    std::string s = scratch;
    files.push_back({"v0-5ch-flat-16bit", Raw(0, 5, 16, CODEC_FLAT, 9, 7, s)});
    files.push_back({"v1-3ch-pyramid-8bit", Raw(1, 3, 8, CODEC_PYRAMID, 16, 12, s)});
    files.push_back({"v2-6ch-pyramid-24bit", Raw(2, 6, 24, CODEC_PYRAMID, 19, 11, s)});
    files.push_back({"v2-3ch-flat-32bit", Raw(2, 3, 32, CODEC_FLAT, 12, 5, s)});

    // The 70x40 pyramid file's stream in other framings: three members of
    // zlib levels 1, 6 and 9; plain bytes; cut at two thirds of its section
    // (an early end: m_complete false).
    const Bytes& whole = files[1].second;
    Bytes stream(whole.begin(), whole.begin() + 17);
    {
        Bytes section(whole.begin() + 17, whole.end());
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        Bytes raw(40 * 70 * 32 + 64);
        z.next_in = section.data();
        z.avail_in = (uInt)section.size();
        z.next_out = raw.data();
        z.avail_out = (uInt)raw.size();
        inflate(&z, Z_FINISH);
        raw.resize(raw.size() - z.avail_out);
        inflateEnd(&z);

        Bytes members(whole.begin(), whole.begin() + 17);
        const size_t third = raw.size() / 3;
        for (int k = 0; k < 3; ++k)
        {
            Bytes m = Member(raw, k * third, k == 2 ? raw.size() : (k + 1) * third, k == 0 ? 1 : k == 1 ? 6 : 9);
            members.insert(members.end(), m.begin(), m.end());
        }
        files.push_back({"members-70x40-pyramid", members});
        Bytes plain(whole.begin(), whole.begin() + 17);
        plain.insert(plain.end(), raw.begin(), raw.end());
        files.push_back({"plain-70x40-pyramid", plain});
        Bytes cut(whole.begin(), whole.begin() + 17 + (long)(section.size() * 2 / 3));
        files.push_back({"cut-70x40-pyramid", cut});
    }

    FILE* manifest = fopen((dir + "MANIFEST").c_str(), "w");
    if (!manifest)
        return 1;
    fprintf(manifest, "# name reference width height complete error(hex float bits) wrapx wrapy\n");
    std::vector<std::pair<std::string, Bytes>> references;
    for (const auto& file : files)
    {
        const std::string path = dir + file.first + ".geo";
        if (file.second.empty() || !WriteAll(path, file.second))
            return 1;
        GeoImage g;
        if (!g.Load(path.c_str()))
            return 1;
        Bytes pixels((size_t)g.m_width * (size_t)g.m_height * sizeof(GeoPixel));
        memcpy(pixels.data(), g.m_pixels, pixels.size());
        std::string reference = file.first;
        for (const auto& earlier : references)
            if (earlier.second == pixels)
                reference = earlier.first;
        if (reference == file.first)
        {
            if (!WriteAll(dir + file.first + ".pixels", pixels))
                return 1;
            references.push_back({file.first, pixels});
        }
        uint32_t error;
        memcpy(&error, &g.m_error, 4);
        fprintf(manifest, "%s %s %d %d %d %08x %d %d\n", file.first.c_str(), reference.c_str(), g.m_width, g.m_height, g.m_complete ? 1 : 0,
                error, g.m_wrapx ? 1 : 0, g.m_wrapy ? 1 : 0);
    }
    unlink(scratch.c_str());
    return fclose(manifest) == 0 ? 0 : 1;
}
