// GeoImage::Save and GeoImage::Load of a smooth 1024 x 1024 image with each
// codec, against zlib alone on the same bytes: level-9 gzip compression of the
// decompressed codec stream that Save produces, and its decompression. The
// codec's own work (conversion, transform, staging) is what the ratios show.
//
//   build-bench/bench/codec_bench            all runs, then the ratio table
#include "geoimage/Codec.h"
#include "geoimage/GeoImage.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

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

void Inflate(const unsigned char* packed, size_t size, std::vector<unsigned char>& out)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        abort();
    z.next_in = const_cast<unsigned char*>(packed);
    z.avail_in = (uInt)size;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    if (inflate(&z, Z_FINISH) != Z_STREAM_END)
        abort();
    inflateEnd(&z);
}

// The decompressed codec stream of the saved file (behind its 17-byte header).
const std::vector<unsigned char>& StreamBytes(int codec)
{
    static std::map<int, std::vector<unsigned char>> cache;
    auto it = cache.find(codec);
    if (it != cache.end())
        return it->second;
    std::string path = ScratchPath(codec);
    if (!Smooth().Save(path.c_str(), codec))
        abort();
    std::vector<unsigned char> file = ReadAll(path);
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::vector<unsigned char> raw(SIDE * SIDE * 8 * 4 + 64);
    z.next_in = file.data() + 17;
    z.avail_in = (uInt)(file.size() - 17);
    z.next_out = raw.data();
    z.avail_out = (uInt)raw.size();
    if (inflate(&z, Z_FINISH) != Z_STREAM_END)
        abort();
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
    state.SetLabel(std::string(CODEC_NAMES[codec]) + ", " + std::to_string(raw.size()) + " -> " +
                   std::to_string(packed) + " bytes");
}

void ZlibDecompress(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const std::vector<unsigned char>& raw = StreamBytes(codec);
    std::vector<unsigned char> packed, out(raw.size());
    const size_t size = Deflate(raw, packed);
    for (auto _ : state)
    {
        Inflate(packed.data(), size, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw.size());
    state.SetLabel(CODEC_NAMES[codec]);
}

BENCHMARK(Save)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibCompress)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibDecompress)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the mean CPU time of each run for the table:
// CPU time, because on a shared machine the wall clock counts other
// processes too (every measured path is single-threaded).
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> m_ms; // "Save/0" -> ms per iteration

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
            {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/min_time"));
                m_ms[name] = run.cpu_accumulated_time * 1e3 / (double)run.iterations;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nCPU ms per call\n%-8s %10s %10s %7s   %10s %10s %7s\n", "codec", "Save", "zlib -9", "ratio", "Load",
           "inflate", "ratio");
    for (int i = 0; i < 2; ++i)
    {
        auto get = [&](const char* name) {
            auto it = reporter.m_ms.find(std::string(name) + "/" + std::to_string(i));
            return it == reporter.m_ms.end() ? NAN : it->second;
        };
        double save = get("Save"), deflate = get("ZlibCompress");
        double load = get("Load"), inflate = get("ZlibDecompress");
        printf("%-8s %10.2f %10.2f %7.3f   %10.2f %10.2f %7.3f\n", CODEC_NAMES[CODECS[i]], save, deflate,
               save / deflate, load, inflate, load / inflate);
    }
    printf("goals: Save <= 1.1 x zlib -9, Load <= 1.3 x inflate\n");

    for (int codec : CODECS)
        unlink(ScratchPath(codec).c_str());
    rmdir(ScratchDir().c_str());
    return 0;
}
