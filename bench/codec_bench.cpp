// GeoImage::Save and GeoImage::Load with each codec, against the plain
// compressors on the same bytes:
//   save: zlib level 9 and level 6, and one libdeflate call at the level Save
//         uses, each in one call on the decompressed codec stream Save writes
//         (1024 x 1024 smooth surface);
//   load: one zlib inflate and one libdeflate call of the very section Load
//         reads, into a buffer of the known size (512 x 512).
// Save and Load are measured in process CPU time and wall time (Save may run
// threads); the baselines are single-threaded. File sizes are set beside
// zlib's level-9 size on the smooth surface and on real terrain: the
// 344 x 403 elevation model of Debian's python-matplotlib-data
// (jacksboro_fault_dem.npz) and its 6 x 6 tiling, made into GeoImages as the
// geoimage tool makes a height map (x, y, height; normals computed).
//
//   build-bench/bench/codec_bench          all runs, then the tables
//   CODEC_BENCH_QUICK=1 codec_bench        quarter-size images, no tiling
//   CODEC_BENCH_LEVELS=1 codec_bench       also the file sizes at every level
//   CODEC_BENCH_DEM=PATH                   another copy of the elevation model
//   CODEC_BENCH_LEVEL=N                    Save at libdeflate level N instead
//
// A user loads a file once, in a process that has not loaded one before:
// bench/load_cold.sh times that case in fresh processes through these modes:
//   codec_bench --cold-prepare DIR   writes diamond-square terrain of 512 and
//                                    2048 samples a side, each saved with
//                                    both codecs (terrainSIDE-CODEC.geo)
//   codec_bench --cold-load FILE     one GeoImage::Load: milliseconds, a
//                                    hash of the pixels it decoded, and the
//                                    kernel's share of the time
//   codec_bench --cold-load-no-thp FILE   the same in a process that takes
//                                    no transparent huge pages
//   codec_bench --cold-inflate FILE  one inflate(Z_FINISH) of the file's codec
//                                    section into a fresh buffer of its size
//   codec_bench --cold-libdeflate FILE   the same through libdeflate
#include "bench/ElevationModel.h"
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

typedef std::vector<unsigned char> Bytes;

const int CODECS[2] = {CODEC_FLAT, CODEC_PYRAMID};
const char* CODEC_NAMES[3] = {"", "flat", "pyramid"};
const char* const DEFAULT_DEM = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz";

bool Quick()
{
    const char* q = getenv("CODEC_BENCH_QUICK");
    return q && *q && strcmp(q, "0") != 0;
}

int SaveSide() { return Quick() ? 256 : 1024; }
int LoadSide() { return Quick() ? 128 : 512; }

// A terrain-like surface: gentle waves over a unit square, normals from the
// triangles, u and v as texture coordinates.
GeoImage Smooth(int side)
{
    GeoImage g(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
        {
            float fx = x / (float)(side - 1), fy = y / (float)(side - 1);
            float z = 0.1f * std::sin(fx * 9.0f) * std::cos(fy * 7.0f) + 0.02f * std::sin(fx * 40 + fy * 30);
            g.m_pixels[y * side + x] = GeoPixel(Vec3(fx, fy, z), Vec3(), fx, fy);
        }
    g.ComputeDerived(true);
    g.m_error = 0.001f;
    return g;
}

const GeoImage& Image(int side)
{
    static std::map<int, std::unique_ptr<GeoImage>> cache;
    std::unique_ptr<GeoImage>& slot = cache[side];
    if (!slot)
        slot.reset(new GeoImage(Smooth(side)));
    return *slot;
}

// --- The elevation model -------------------------------------------------------

using elevation_model::ReadAll;
using elevation_model::ReadDem;

// The model tiled `tiles` x `tiles`, as the geoimage tool turns a height map
// into a GeoImage: position (x, y, height), normals from the grid, u = v = 0.
bool Dem(int tiles, GeoImage& out)
{
    static int rows = 0, columns = 0;
    static std::vector<int16_t> heights;
    if (heights.empty())
    {
        const char* env = getenv("CODEC_BENCH_DEM");
        if (!ReadDem(env && *env ? env : DEFAULT_DEM, rows, columns, heights))
            return false;
    }
    const int h = rows * tiles, w = columns * tiles;
    out.SetSize(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.m_pixels[(size_t)y * w + x] =
                GeoPixel(Vec3((float)x, (float)y, (float)heights[(size_t)(y % rows) * columns + x % columns]),
                         Vec3(0, 0, 0), 0, 0);
    out.m_error = 0;
    out.m_wrapx = out.m_wrapy = false;
    out.ComputeDerived(true);
    return true;
}

// --- Files and streams ---------------------------------------------------------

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

std::string ScratchPath(const std::string& name) { return ScratchDir() + "/" + name; }

// The codec section of a saved file (behind the 17-byte header) and its
// decompressed stream.
struct Saved
{
    Bytes section, stream;
};

Bytes InflateAll(const Bytes& section, size_t size)
{
    Bytes raw(size + 1);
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
    return raw;
}

uint64_t StreamSize(const GeoImage& g, int codec)
{
    return 17 + (codec == CODEC_PYRAMID ? 8 : 0) + (uint64_t)g.m_width * (uint64_t)g.m_height * 32;
}

Saved SaveOnce(const GeoImage& g, int codec, const std::string& name)
{
    const std::string path = ScratchPath(name);
    if (!g.Save(path.c_str(), codec))
        abort();
    Bytes file = ReadAll(path);
    Saved s;
    s.section.assign(file.begin() + 17, file.end());
    s.stream = InflateAll(s.section, StreamSize(g, codec));
    return s;
}

const Saved& SmoothFile(int side, int codec)
{
    static std::map<std::pair<int, int>, Saved> cache;
    auto key = std::make_pair(side, codec);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    return cache[key] = SaveOnce(Image(side), codec, "smooth-" + std::to_string(side) + "-" + CODEC_NAMES[codec]);
}

// One zlib deflate call at `level`, gzip framing, into a buffer of its bound.
size_t ZlibDeflate(const Bytes& raw, int level, Bytes& out)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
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

// One libdeflate gzip call at `level`.
size_t LibdeflateCompress(const Bytes& raw, int level, Bytes& out)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    size_t bound = libdeflate_gzip_compress_bound(c, raw.size());
    if (out.size() < bound)
        out.resize(bound);
    size_t packed = libdeflate_gzip_compress(c, raw.data(), raw.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return packed;
}

// --- Benchmarks ------------------------------------------------------------------

void Save(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const std::string path = ScratchPath("save");
    const GeoImage& g = Image(SaveSide());
    for (auto _ : state)
        if (!g.Save(path.c_str(), codec))
            state.SkipWithError("Save failed");
    state.counters["packed"] = (double)ReadAll(path).size() - 17;
    state.SetLabel(CODEC_NAMES[codec]);
}

// The same decompressed stream through one compressor call.
template <int KIND>
void Compress(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const Bytes& raw = SmoothFile(SaveSide(), codec).stream;
    Bytes out;
    size_t packed = 0;
    for (auto _ : state)
        packed = KIND == 0   ? ZlibDeflate(raw, 9, out)
                 : KIND == 1 ? ZlibDeflate(raw, 6, out)
                             : LibdeflateCompress(raw, CodecSaveLevel(codec), out);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw.size());
    state.counters["packed"] = (double)packed;
    state.SetLabel(CODEC_NAMES[codec]);
}

void Load(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const std::string path = ScratchPath("smooth-" + std::to_string(LoadSide()) + "-" + CODEC_NAMES[codec]);
    SmoothFile(LoadSide(), codec); // writes the file
    GeoImage image;
    for (auto _ : state)
        if (!image.Load(path.c_str()) || !image.m_complete)
            state.SkipWithError("Load failed");
    state.SetLabel(CODEC_NAMES[codec]);
}

// The section Load reads, decompressed in one call into a buffer of the
// known size, allocated once.
template <int KIND>
void Decompress(benchmark::State& state)
{
    const int codec = CODECS[state.range(0)];
    const Saved& saved = SmoothFile(LoadSide(), codec);
    Bytes out(saved.stream.size());
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state)
    {
        if (KIND == 0)
        {
            z_stream z{};
            inflateInit2(&z, 15 + 16);
            z.next_in = const_cast<unsigned char*>(saved.section.data());
            z.avail_in = (uInt)saved.section.size();
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            if (inflate(&z, Z_FINISH) != Z_STREAM_END)
                state.SkipWithError("inflate failed");
            inflateEnd(&z);
        }
        else if (libdeflate_gzip_decompress(d, saved.section.data(), saved.section.size(), out.data(), out.size(),
                                            nullptr) != LIBDEFLATE_SUCCESS)
            state.SkipWithError("libdeflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)out.size());
    state.SetLabel(CODEC_NAMES[codec]);
}

// Names kept from earlier versions of this program where the meaning is the
// same: ZlibCompress is zlib level 9, ZlibDecompress zlib's inflate.
BENCHMARK(Save)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_TEMPLATE(Compress, 0)->Name("ZlibCompress")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Compress, 1)->Name("Zlib6Compress")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Compress, 2)->Name("LibdeflateCompress")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
// Load runs on the calling thread alone: its thread CPU time is the process's.
BENCHMARK(Load)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Decompress, 0)->Name("ZlibDecompress")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Decompress, 1)->Name("LibdeflateDecompress")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Console output as usual, plus each run's CPU and wall time per iteration
// (medians when repeated) for the tables.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> m_cpu, m_wall, m_packed; // "Save/0" -> ms, ms, bytes

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if ((!median && !single) || run.iterations <= 0)
                continue;
            std::string name = run.run_name.function_name + "/" + run.run_name.args;
            name = name.substr(0, name.find("/process_time"));
            m_cpu[name] = run.GetAdjustedCPUTime();
            m_wall[name] = run.GetAdjustedRealTime();
            auto packed = run.counters.find("packed");
            if (packed != run.counters.end())
                m_packed[name] = packed->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double Get(const std::map<std::string, double>& m, const char* name, int i) const
    {
        auto it = m.find(std::string(name) + "/" + std::to_string(i));
        return it == m.end() ? NAN : it->second;
    }
};

// Section bytes of Save and of zlib level 9 on the same stream, for the
// smooth surface and the elevation model at 1 x 1 and 6 x 6.
void SizeTable()
{
    printf("\nFile size: codec section bytes of Save (libdeflate level %d flat, %d pyramid; one member) against "
           "zlib level 9 of the same stream\n%-24s %-8s %12s %12s %7s\n",
           CodecSaveLevel(CODEC_FLAT), CodecSaveLevel(CODEC_PYRAMID), "image", "codec", "Save", "zlib -9", "ratio");
    struct Item
    {
        std::string name;
        int tiles; // 0: the smooth surface
    };
    std::vector<Item> items = {{"smooth " + std::to_string(SaveSide()) + "^2", 0}, {"elevation 344x403", 1}};
    if (!Quick())
        items.push_back({"elevation 6x6 2064x2418", 6});
    for (const Item& item : items)
    {
        GeoImage g;
        if (item.tiles == 0)
            g = Image(SaveSide());
        else if (!Dem(item.tiles, g))
        {
            printf("%-24s (no elevation model: install python-matplotlib-data or set CODEC_BENCH_DEM)\n",
                   item.name.c_str());
            continue;
        }
        for (int codec : CODECS)
        {
            Saved s = SaveOnce(g, codec, "size");
            Bytes out;
            size_t zlib = ZlibDeflate(s.stream, 9, out);
            printf("%-24s %-8s %12zu %12zu %7.4f\n", item.name.c_str(), CODEC_NAMES[codec], s.section.size(), zlib,
                   (double)s.section.size() / (double)zlib);
        }
    }
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Section bytes at every libdeflate level, as a fraction of zlib level 9, and
// below each the time of the call as a fraction of zlib's (wall clock, one
// call each: a rough guide on a shared machine).
void LevelTable()
{
    printf("\nSize / zlib level 9 by libdeflate level (one call on the whole stream)\n%-26s", "image, codec");
    for (int level = 1; level <= 12; ++level)
        printf(" %6d", level);
    printf("\n");
    for (int tiles : {0, 1, 6})
    {
        GeoImage g;
        if (tiles == 0)
            g = Image(SaveSide());
        else if (!Dem(tiles, g))
            continue;
        for (int codec : CODECS)
        {
            Saved s = SaveOnce(g, codec, "levels");
            Bytes out;
            auto t0 = std::chrono::steady_clock::now();
            const double zlib = (double)ZlibDeflate(s.stream, 9, out);
            const double zlibTime = Seconds(t0);
            std::string name = std::string(tiles == 0 ? "smooth" : tiles == 1 ? "elevation" : "elevation 6x6") +
                               ", " + CODEC_NAMES[codec];
            std::string times = "  time / zlib -9:";
            printf("%-26s", name.c_str());
            for (int level = 1; level <= 12; ++level)
            {
                auto t = std::chrono::steady_clock::now();
                printf(" %6.4f", (double)LibdeflateCompress(s.stream, level, out) / zlib);
                char text[16];
                snprintf(text, sizeof text, " %6.3f", Seconds(t) / zlibTime);
                times += text;
            }
            printf("\n%-26s%s\n", "", times.c_str() + 18);
            fflush(stdout);
        }
    }
}

// --- Cold loads, one per process ------------------------------------------------

// Diamond-square terrain of side 2^k (seamless: the grid wraps while it is
// made), heights of about +-100 grid units at the largest scale, roughness
// 0.55 per octave; normals from the triangles, u and v the texture
// coordinates. The random steps are a fixed linear congruential sequence,
// the same on every host.
GeoImage DiamondSquare(int side)
{
    std::vector<float> h((size_t)side * side, 0.0f);
    uint32_t state = 2027;
    auto random = [&]() {
        state = state * 1664525u + 1013904223u;
        return (float)(state >> 8) / (float)(1u << 23) - 1.0f;
    };
    auto at = [&](int x, int y) -> float& { return h[(size_t)(y & (side - 1)) * side + (x & (side - 1))]; };
    float amplitude = 100.0f;
    for (int step = side; step > 1; step /= 2, amplitude *= 0.55f)
    {
        const int half = step / 2;
        for (int y = 0; y < side; y += step)
            for (int x = 0; x < side; x += step)
                at(x + half, y + half) = (at(x, y) + at(x + step, y) + at(x, y + step) + at(x + step, y + step)) / 4 +
                                         amplitude * random();
        for (int y = 0; y < side; y += half)
            for (int x = (y / half % 2 == 0) ? half : 0; x < side; x += step)
                at(x, y) = (at(x - half, y) + at(x + half, y) + at(x, y - half) + at(x, y + half)) / 4 +
                           amplitude * random();
    }
    GeoImage g(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            g.m_pixels[(size_t)y * side + x] =
                GeoPixel(Vec3((float)x, (float)y, at(x, y)), Vec3(), x / (float)side, y / (float)side);
    g.ComputeDerived(true);
    g.m_error = 0.5f;
    return g;
}

double Milliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The process's CPU time in milliseconds, user and system (page faults
// included): on a shared machine the figure that other processes disturb
// least.
double CpuMilliseconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The cold-load files: diamond-square terrain at 512 and 2048 samples a
// side, each saved with both codecs.
int ColdPrepare(const std::string& dir)
{
    for (int side : {512, 2048})
    {
        const GeoImage terrain = DiamondSquare(side);
        for (int codec : CODECS)
        {
            const std::string name = dir + "/terrain" + std::to_string(side) + "-" + CODEC_NAMES[codec] + ".geo";
            if (!terrain.Save(name.c_str(), codec))
                return 1;
            printf("%s %llu bytes decompressed, file %zu\n", name.c_str(),
                   (unsigned long long)StreamSize(terrain, codec), ReadAll(name).size());
        }
    }
    return 0;
}

// The process's system (kernel) CPU time so far, in milliseconds: page
// faults and the kernel's search for huge pages land here.
double SystemMilliseconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// noHugePages: the process asks the kernel for no transparent huge pages
// (prctl PR_SET_THP_DISABLE), whatever the load advises: the comparison
// that tells what huge pages do for a load.
int ColdLoad(const char* path, bool noHugePages)
{
    if (noHugePages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
        return 1;
    GeoImage g;
    const double cpu = CpuMilliseconds(), sys = SystemMilliseconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = g.Load(path);
    const double ms = Milliseconds(start);
    const double cpuMs = CpuMilliseconds() - cpu, sysMs = SystemMilliseconds() - sys;
    if (!ok || !g.m_complete)
        return 1;
    // FNV-1a over the dimensions, the flags and every pixel byte.
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ ((const unsigned char*)p)[i]) * 1099511628211ull;
    };
    const int fields[4] = {g.m_width, g.m_height, g.m_wrapx, g.m_wrapy};
    mix(fields, sizeof fields);
    mix(&g.m_error, sizeof g.m_error);
    mix(g.m_pixels, (size_t)g.m_width * (size_t)g.m_height * sizeof(GeoPixel));
    printf("load_ms %.3f cpu_ms %.3f pixels %016llx sys_ms %.3f\n", ms, cpuMs, (unsigned long long)hash, sysMs);
    return 0;
}

// One decompression of the codec section of a GeoImage file (behind its
// 17-byte header, one gzip member as Save writes it) into a buffer of the
// size its trailer gives, allocated but not yet touched, as a load's would be.
int ColdInflate(const char* path, bool libdeflate)
{
    Bytes file = ReadAll(path);
    if (file.size() < 17 + 18)
        return 1;
    const unsigned char* section = file.data() + 17;
    const size_t packed = file.size() - 17;
    const unsigned char* t = file.data() + file.size() - 4;
    const size_t size = (size_t)t[0] | (size_t)t[1] << 8 | (size_t)t[2] << 16 | (size_t)t[3] << 24;
    unsigned char* out = static_cast<unsigned char*>(malloc(size));
    if (!out)
        return 1;
    bool ok;
    const double cpu = CpuMilliseconds();
    const auto start = std::chrono::steady_clock::now();
    if (libdeflate)
    {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ok = libdeflate_gzip_decompress(d, section, packed, out, size, nullptr) == LIBDEFLATE_SUCCESS;
        libdeflate_free_decompressor(d);
    }
    else
    {
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        z.next_in = const_cast<unsigned char*>(section);
        z.avail_in = (uInt)packed;
        z.next_out = out;
        z.avail_out = (uInt)size;
        ok = inflate(&z, Z_FINISH) == Z_STREAM_END;
        inflateEnd(&z);
    }
    const double ms = Milliseconds(start);
    const double cpuMs = CpuMilliseconds() - cpu;
    benchmark::DoNotOptimize(out);
    free(out);
    if (!ok)
        return 1;
    printf("%s_ms %.3f cpu_ms %.3f\n", libdeflate ? "libdeflate" : "inflate", ms, cpuMs);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--cold-prepare") == 0)
        return ColdPrepare(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--cold-load") == 0)
        return ColdLoad(argv[2], false);
    if (argc == 3 && strcmp(argv[1], "--cold-load-no-thp") == 0)
        return ColdLoad(argv[2], true);
    if (argc == 3 && (strcmp(argv[1], "--cold-inflate") == 0 || strcmp(argv[1], "--cold-libdeflate") == 0))
        return ColdInflate(argv[2], strcmp(argv[1], "--cold-libdeflate") == 0);
    benchmark::Initialize(&argc, argv);
    const char* level = getenv("CODEC_BENCH_LEVEL");
    if (level && *level)
        g_codecLevel = atoi(level);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nSave (%d^2): ms per call, CPU and wall; baselines one call each on the same stream\n"
           "%-8s %8s %8s %9s %9s %9s %8s %8s %8s %8s\n",
           SaveSide(), "codec", "cpu", "wall", "zlib -9", "zlib -6", "deflate", "wall/z9", "cpu/z9", "cpu/z6",
           "cpu/ld");
    for (int i = 0; i < 2; ++i)
    {
        double cpu = reporter.Get(reporter.m_cpu, "Save", i), wall = reporter.Get(reporter.m_wall, "Save", i);
        double z9 = reporter.Get(reporter.m_cpu, "ZlibCompress", i), z6 = reporter.Get(reporter.m_cpu, "Zlib6Compress", i);
        double ld = reporter.Get(reporter.m_cpu, "LibdeflateCompress", i);
        double z9wall = reporter.Get(reporter.m_wall, "ZlibCompress", i);
        printf("%-8s %8.1f %8.1f %9.1f %9.1f %9.1f %8.3f %8.3f %8.3f %8.3f\n", CODEC_NAMES[CODECS[i]], cpu, wall, z9, z6,
               ld, wall / z9wall, cpu / z9, cpu / z6, cpu / ld);
    }
    printf("\nLoad (%d^2): ms per call, CPU and wall; baselines one call each of the same section into a buffer of "
           "the known size\n%-8s %8s %8s %9s %9s %9s %8s %8s %8s\n",
           LoadSide(), "codec", "cpu", "wall", "inf cpu", "inf wall", "libdefl", "wall/inf", "cpu/inf", "cpu/ld");
    for (int i = 0; i < 2; ++i)
    {
        double cpu = reporter.Get(reporter.m_cpu, "Load", i), wall = reporter.Get(reporter.m_wall, "Load", i);
        double inf = reporter.Get(reporter.m_cpu, "ZlibDecompress", i);
        double infWall = reporter.Get(reporter.m_wall, "ZlibDecompress", i);
        double ld = reporter.Get(reporter.m_cpu, "LibdeflateDecompress", i);
        printf("%-8s %8.1f %8.1f %9.1f %9.1f %9.1f %8.3f %8.3f %8.3f\n", CODEC_NAMES[CODECS[i]], cpu, wall, inf, infWall,
               ld, wall / infWall, cpu / inf, cpu / ld);
    }
    printf("goals: Save wall <= 0.33 x zlib -9; Load wall <= 1.5 x one inflate; size <= 1.00 x zlib -9\n");
    SizeTable();
    const char* levels = getenv("CODEC_BENCH_LEVELS");
    if (levels && *levels && strcmp(levels, "0") != 0)
        LevelTable();

    for (const char* name : {"save", "size", "levels"})
        unlink(ScratchPath(name).c_str());
    for (int side : {SaveSide(), LoadSide()})
        for (int codec : CODECS)
            unlink(ScratchPath("smooth-" + std::to_string(side) + "-" + CODEC_NAMES[codec]).c_str());
    rmdir(ScratchDir().c_str());
    return 0;
}
