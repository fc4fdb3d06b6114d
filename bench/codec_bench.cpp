// GeoImage::Save and GeoImage::Load of a smooth 1024 x 1024 image with each
// codec, against zlib alone on the same bytes: level-9 gzip compression of the
// decompressed codec stream that Save produces (what earlier versions of Save
// did), and zlib's inflate of the very section Load reads. Save runs on every
// core, so it is measured in process CPU time and in wall time; the file size
// is set beside zlib's level-9 size. A fractal terrain shows the sizes on a
// second kind of surface.
//
//   build-bench/bench/codec_bench            all runs, then the ratio table
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

const int SIDE = 1024;
const int CODECS[2] = {CODEC_FLAT, CODEC_PYRAMID};
const char* CODEC_NAMES[3] = {"", "flat", "pyramid"};

// A terrain-like surface: gentle waves over a unit square, normals from the
// triangles, u and v as texture coordinates.
const GeoImage& Smooth()
{
    static GeoImage image = [] {
        GeoImage g(SIDE, SIDE);
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x)
            {
                float fx = x / (float)(SIDE - 1), fy = y / (float)(SIDE - 1);
                float z = 0.1f * std::sin(fx * 9.0f) * std::cos(fy * 7.0f) + 0.02f * std::sin(fx * 40 + fy * 30);
                g.m_pixels[y * SIDE + x] = GeoPixel(Vec3(fx, fy, z), Vec3(), fx, fy);
            }
        g.ComputeDerived(true);
        g.m_error = 0.001f;
        return g;
    }();
    return image;
}

// A fractal terrain: nine octaves of value noise (heights to about 2400 m)
// over a 30 m grid, normals from the triangles, u and v across the image. No
// real terrain file ships with the project; this has the same character (rough
// at every scale, smooth between neighbours).
float Lattice(int x, int y, int octave)
{
    uint32_t h = (uint32_t)x * 374761393u + (uint32_t)y * 668265263u + (uint32_t)octave * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return (float)((h ^ (h >> 16)) & 0xFFFFFF) / 16777215.0f;
}

float ValueNoise(float x, float y, int octave)
{
    int xi = (int)std::floor(x), yi = (int)std::floor(y);
    float fx = x - (float)xi, fy = y - (float)yi;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    float a = Lattice(xi, yi, octave), b = Lattice(xi + 1, yi, octave);
    float c = Lattice(xi, yi + 1, octave), d = Lattice(xi + 1, yi + 1, octave);
    float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
    return top + (bottom - top) * fy;
}

GeoImage Terrain(int width, int height)
{
    GeoImage g(height, width);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            float z = 0, amplitude = 1200, frequency = 1 / 128.0f;
            for (int octave = 0; octave < 9; ++octave, amplitude *= 0.5f, frequency *= 2)
                z += amplitude * ValueNoise((float)x * frequency, (float)y * frequency, octave);
            g.m_pixels[y * width + x] = GeoPixel(Vec3((float)x * 30, (float)y * 30, z), Vec3(),
                                                 (float)x / (float)(width - 1), (float)y / (float)(height - 1));
        }
    g.ComputeDerived(true);
    return g;
}

const std::string& ScratchDir()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/codec-bench-XXXXXX";
        if (!mkdtemp(pattern))
            abort();
        return std::string(pattern);
    }();
    return dir;
}

std::string ScratchPath(int codec)
{
    return ScratchDir() + "/image-" + CODEC_NAMES[codec];
}

std::vector<unsigned char> ReadAll(const std::string& path)
{
    std::vector<unsigned char> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        abort();
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// zlib alone, in one call each way, into buffers allocated once: the floor
// that Save and Load are measured against.
size_t Deflate(const std::vector<unsigned char>& raw, std::vector<unsigned char>& out)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        abort();
    if (out.size() < deflateBound(&z, raw.size()))
        out.resize(deflateBound(&z, raw.size()));
    z.next_in = const_cast<unsigned char*>(raw.data());
    z.avail_in = (uInt)raw.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        abort();
    size_t packed = out.size() - z.avail_out;
    deflateEnd(&z);
    return packed;
}

// zlib's inflate of every gzip member, into a buffer allocated once.
void Inflate(const unsigned char* packed, size_t size, std::vector<unsigned char>& out)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        abort();
    z.next_in = const_cast<unsigned char*>(packed);
    z.avail_in = (uInt)size;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    for (;;)
    {
        int ret = inflate(&z, Z_FINISH);
        if (ret == Z_STREAM_END && z.avail_in > 0)
            inflateReset(&z);
        else if (ret == Z_STREAM_END)
            break;
        else
            abort();
    }
    inflateEnd(&z);
}

// The codec section of the file Save writes (behind the 17-byte header).
const std::vector<unsigned char>& SectionBytes(int codec)
{
    static std::map<int, std::vector<unsigned char>> cache;
    auto it = cache.find(codec);
    if (it != cache.end())
        return it->second;
    std::string path = ScratchPath(codec);
    if (!Smooth().Save(path.c_str(), codec))
        abort();
    std::vector<unsigned char> file = ReadAll(path);
    return cache[codec] = std::vector<unsigned char>(file.begin() + 17, file.end());
}

// Its decompressed codec stream.
const std::vector<unsigned char>& StreamBytes(int codec)
{
    static std::map<int, std::vector<unsigned char>> cache;
    auto it = cache.find(codec);
    if (it != cache.end())
        return it->second;
    const std::vector<unsigned char>& section = SectionBytes(codec);
    std::vector<unsigned char> raw(SIDE * SIDE * 8 * 4 + 64);
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = const_cast<unsigned char*>(section.data());
    z.avail_in = (uInt)section.size();
    z.next_out = raw.data();
    z.avail_out = (uInt)raw.size();
    while (inflate(&z, Z_NO_FLUSH) == Z_STREAM_END && z.avail_in > 0)
        inflateReset(&z);
    raw.resize(raw.size() - z.avail_out);
    inflateEnd(&z);
    return cache[codec] = raw;
}

void Save(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const std::string path = ScratchPath(codec);
    for (auto _ : state)
        if (!Smooth().Save(path.c_str(), codec))
            state.SkipWithError("Save failed");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)StreamBytes(codec).size());
    state.counters["packed"] = (double)ReadAll(path).size() - 17;
    state.SetLabel(CODEC_NAMES[codec]);
}

void Load(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const std::string path = ScratchPath(codec);
    StreamBytes(codec); // writes the file
    GeoImage image;
    for (auto _ : state)
        if (!image.Load(path.c_str()) || !image.m_complete)
            state.SkipWithError("Load failed");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)StreamBytes(codec).size());
    state.SetLabel(CODEC_NAMES[codec]);
}

void ZlibCompress(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const std::vector<unsigned char>& raw = StreamBytes(codec);
    std::vector<unsigned char> out;
    size_t packed = 0;
    for (auto _ : state)
        packed = Deflate(raw, out);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw.size());
    state.counters["packed"] = (double)packed;
    state.SetLabel(std::string(CODEC_NAMES[codec]) + ", " + std::to_string(raw.size()) + " -> " +
                   std::to_string(packed) + " bytes");
}

void ZlibDecompress(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const std::vector<unsigned char>& raw = StreamBytes(codec);
    const std::vector<unsigned char>& section = SectionBytes(codec);
    std::vector<unsigned char> out(raw.size());
    for (auto _ : state)
    {
        Inflate(section.data(), section.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw.size());
    state.SetLabel(CODEC_NAMES[codec]);
}

// Save compresses on worker threads: their CPU time counts too.
BENCHMARK(Save)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(ZlibCompress)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibDecompress)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the mean CPU and wall time of each run for the
// table. CPU time is the fair measure on a shared machine (the wall clock
// counts other processes too); wall time shows what the second core buys.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> m_ms;     // "Save/0" -> CPU ms per iteration
    std::map<std::string, double> m_wallms; // "Save/0" -> wall ms per iteration
    std::map<std::string, double> m_packed; // "Save/0" -> compressed bytes

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
            {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/min_time"));
                name = name.substr(0, name.find("/process_time"));
                m_ms[name] = run.cpu_accumulated_time * 1e3 / (double)run.iterations;
                m_wallms[name] = run.real_accumulated_time * 1e3 / (double)run.iterations;
                auto packed = run.counters.find("packed");
                if (packed != run.counters.end())
                    m_packed[name] = packed->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

// File size against zlib level 9 on the terrain, once (not timed).
void TerrainSizes()
{
    GeoImage terrain = Terrain(344, 403);
    printf("\nTerrain 344 x 403 (fractal), codec section bytes\n%-8s %10s %10s %7s\n", "codec", "Save", "zlib -9",
           "ratio");
    for (int codec : CODECS)
    {
        std::string path = ScratchPath(codec) + "-terrain";
        if (!terrain.Save(path.c_str(), codec))
            abort();
        std::vector<unsigned char> file = ReadAll(path);
        unlink(path.c_str());
        std::vector<unsigned char> section(file.begin() + 17, file.end()), raw(344 * 403 * 32 + 64), out;
        Inflate(section.data(), section.size(), raw);
        raw.resize(344 * 403 * 32 + 17 + (codec == CODEC_PYRAMID ? 8 : 0));
        size_t zlib = Deflate(raw, out);
        printf("%-8s %10zu %10zu %7.3f\n", CODEC_NAMES[codec], section.size(), zlib,
               (double)section.size() / (double)zlib);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nms per call (CPU; wall for Save too), bytes of the codec section; ratios of CPU to CPU, wall to wall\n"
           "%-8s %9s %9s %9s %6s %6s %10s %10s %6s %8s %8s %6s\n",
           "codec", "Save cpu", "Save wall", "zlib -9", "cpu", "wall", "bytes", "zlib -9", "size", "Load",
           "inflate", "ratio");
    for (int i = 0; i < 2; ++i)
    {
        auto get = [&](const std::map<std::string, double>& m, const char* name) {
            auto it = m.find(std::string(name) + "/" + std::to_string(i));
            return it == m.end() ? NAN : it->second;
        };
        double save = get(reporter.m_ms, "Save"), saveWall = get(reporter.m_wallms, "Save");
        double deflate = get(reporter.m_ms, "ZlibCompress"), deflateWall = get(reporter.m_wallms, "ZlibCompress");
        double bytes = get(reporter.m_packed, "Save"), zlibBytes = get(reporter.m_packed, "ZlibCompress");
        double load = get(reporter.m_ms, "Load"), inflate = get(reporter.m_ms, "ZlibDecompress");
        printf("%-8s %9.1f %9.1f %9.1f %6.3f %6.3f %10.0f %10.0f %6.3f %8.1f %8.1f %6.3f\n", CODEC_NAMES[CODECS[i]],
               save, saveWall, deflate, save / deflate, saveWall / deflateWall, bytes, zlibBytes, bytes / zlibBytes, load,
               inflate, load / inflate);
    }
    printf("goals: Save cpu <= 0.33 x zlib -9, Save wall <= 0.2 x, size <= 1.00 x, Load <= 1.0 x inflate\n");
    TerrainSizes();

    for (int codec : CODECS)
        unlink(ScratchPath(codec).c_str());
    rmdir(ScratchDir().c_str());
    return 0;
}
