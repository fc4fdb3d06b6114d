// Runs one GeoImage operation under an RLIMIT_DATA that the operation's
// memory exceeds, in a process of its own: a forked test process would carry
// the free heap of earlier tests, which the allocator reuses without asking
// the kernel, so the limit would not bite. Usage:
//   geoimage_oom_probe OP HEADROOM_BYTES PATH
// OP: load (PATH is read), resize, save (PATH is written): exit status 0
// when the operation returned false and left the image as it was; its
// message is on stderr. OP codec: Codec::Load of PATH with the limit set to
// HEADROOM_BYTES, exit status 0 when it succeeds within that headroom. OP
// codec-unguarded: the same with the limit lifted, so that only the data
// limit can stop the load.
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/geoimage/LoadLimit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using namespace octree_engine;

// A "Name:   N kB" line of /proc/self/status, in KiB; 0 when missing.
static uint64_t StatusKib(const char* name)
{
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long kib = 0;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, name, strlen(name)) == 0)
            kib = strtoull(line + strlen(name), nullptr, 10);
    if (f)
        fclose(f);
    return kib;
}

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const char* op = argv[1];
    const uint64_t headroom = strtoull(argv[2], nullptr, 10);
    const char* path = argv[3];

    GeoImage g(4, 4);
    std::fill(g.m_pixels, g.m_pixels + 16, GeoPixel(Vec3(1, 2, 3), Vec3(), 0, 0));
    GeoImage big;
    if (strcmp(op, "save") == 0)
    {
        big.SetSize(1024, 1024);
        std::fill(big.m_pixels, big.m_pixels + 1024 * 1024, GeoPixel());
    }

    if (strcmp(op, "peak") == 0)
    {
        // No data limit: what the load of PATH holds at its peak beyond
        // what the process held before it, in bytes, on stderr.
        const uint64_t before = StatusKib("VmRSS:");
        GeoImage loaded;
        if (!loaded.Load(path) || !loaded.m_complete)
            return 13;
        fprintf(stderr, "%llu\n", (unsigned long long)((StatusKib("VmHWM:") - before) * 1024));
        return 0;
    }
    if (strcmp(op, "save-peak") == 0)
    {
        // No data limit: a 2048 x 2048 terrain-like image made and saved to
        // PATH with the codec HEADROOM names; the bytes the image and Save
        // raised the peak resident memory by, on stderr.
        const uint64_t before = StatusKib("VmRSS:");
        const int side = 2048;
        GeoImage image(side, side);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                image.m_pixels[(size_t)y * side + x] =
                    GeoPixel(Vec3((float)x, (float)y, (float)((x * 37 + y * 1011 + x * y * 5) % 65536) * 0.01f),
                             Vec3(0, 0, 1), x / 2048.0f, y / 2048.0f);
        image.ComputeDerived(true);
        if (!image.Save(path, (int)headroom))
            return 13;
        fprintf(stderr, "%llu\n", (unsigned long long)((StatusKib("VmHWM:") - before) * 1024));
        return 0;
    }
    unsigned long long fields[6] = {};
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%llu %llu %llu %llu %llu %llu", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                     &fields[5]) != 6)
        return 10;
    fclose(f);
    struct rlimit limit;
    getrlimit(RLIMIT_DATA, &limit);
    limit.rlim_cur = fields[5] * (uint64_t)sysconf(_SC_PAGE_SIZE) + headroom;
    if (setrlimit(RLIMIT_DATA, &limit) != 0)
        return 11;
    if (strcmp(op, "codec") == 0 || strcmp(op, "codec-unguarded") == 0)
    {
        // codec-unguarded: only the data limit stops the load, not the count.
        g_codecMaxBytes = strcmp(op, "codec") == 0 ? (size_t)headroom : (size_t)1 << 40;
        FILE* in = fopen(path, "rb");
        Codec codec;
        return in && codec.Load(fileno(in)) && codec.m_nchannels > 0 ? 0 : 13;
    }
    g_codecMaxBytes = (size_t)1 << 40; // the limit lets everything through

    bool ok = true;
    if (strcmp(op, "load") == 0)
        ok = g.Load(path);
    else if (strcmp(op, "resize") == 0)
        ok = g.Resize(g, 2048, 2048, FILTER_BILINEAR);
    else if (strcmp(op, "save") == 0)
        ok = big.Save(path, CODEC_FLAT);
    else
        return 2;
    if (ok)
        return 13;
    if (g.m_width != 4 || g.m_height != 4 || g.m_pixels[15].pos != Vec3(1, 2, 3))
        return 14;
    return access(path, F_OK) == 0 && strcmp(op, "save") == 0 ? 15 : 0;
}
