// libFuzzer target: the geoimage tool's readers of outside files on arbitrary
// bytes: the PNG and PGM height-map readers, and the GeoImage header and
// pixel-stream checks of `verify`. A height map that reads is written as PNG
// and as PGM and read back: both must give the same values. Inputs go into a
// memfd opened through /proc/self/fd, since the readers take paths.
#include <octree-engine/geoimage/Codec.h>
#include "tools/geoimage/GeoFile.h"
#include "tools/geoimage/HeightMap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace octree_engine;

namespace
{

// A memfd holding `data`, and its path; -1 on failure.
int MemoryFile(const uint8_t* data, size_t size, char (&path)[64])
{
    int fd = memfd_create("heightmap-fuzz", MFD_CLOEXEC);
    if (fd < 0) return -1;
    while (size > 0)
    {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
        {
            close(fd);
            return -1;
        }
        data += n;
        size -= (size_t)n;
    }
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return fd;
}

// The writers put a whole file in place by renaming a temporary file beside
// the target, so the round trip goes through a real directory, not a
// descriptor's /proc path.
void RoundTrip(const HeightMap& map, bool png)
{
    char path[] = "/tmp/heightmap-fuzz-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    close(fd);
    HeightMap back;
    bool ok = png ? WritePngHeightMap(path, map) : WritePgmHeightMap(path, map);
    bool same = ok && ReadHeightMap(path, back) && back.m_width == map.m_width && back.m_height == map.m_height &&
                back.m_samples == map.m_samples;
    unlink(path);
    if (!same)
    {
        fprintf(stderr, "%s height map did not read back as written\n", png ? "PNG" : "PGM");
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Keeps the largest accepted map well inside the fuzzer's memory limit.
    g_codecMaxBytes = 8u << 20;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char path[64];
    int fd = MemoryFile(data, size, path);
    if (fd < 0) return 0;
    HeightMap map;
    if (ReadHeightMap(path, map) && map.m_samples.size() <= 4096)
    {
        RoundTrip(map, true);
        RoundTrip(map, false);
    }
    GeoFileInfo info;
    std::string problem;
    bool truncated = false;
    if (ReadGeoFileInfo(path, info, problem, truncated)) CheckStream(path, info, problem, truncated);
    close(fd);
    return 0;
}
