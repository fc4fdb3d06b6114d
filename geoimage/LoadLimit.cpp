#include "LoadLimit.h"

#include "../common/Log.h"
#include "Codec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace octree_engine
{

size_t g_codecMaxBytes = 0;

namespace
{

const uint64_t NONE = UINT64_MAX;

// What one load holds besides its channels, whatever the raster: the codec's
// staging (a 16 KiB read buffer, a 64 KiB flat block) and zlib's stream
// state (its buffers and the 32 KiB window), with room to spare.
const uint64_t LOAD_FIXED_BYTES = 256 * 1024;

// Per channel, besides its samples: the container object, the channel's
// entries in the flat decoder's pointer table and interleaved block, and the
// allocator's header and rounding (glibc's smallest block is 32 bytes).
const uint64_t CHANNEL_OVERHEAD = sizeof(std::vector<int32_t>) + sizeof(int32_t*) + sizeof(int32_t) + 32;

// What a save holds besides its channels when it compresses as it writes:
// the 1 MiB chunk of encoded bytes, the 256 KiB of compressed output, zlib's
// deflate state at level 9 (a 64 KiB window, 128 KiB of hash chains, a 64
// KiB pending buffer), with room to spare.
const uint64_t SAVE_FIXED_BYTES = 2 * 1024 * 1024;

// Blocks this large come from mmap and are rounded up to whole pages.
const uint64_t MMAP_BYTES = 64 * 1024;
const uint64_t PAGE_ROUNDING = 4096;

uint64_t Add(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? NONE : r;
}

uint64_t Mul(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? NONE : r;
}

// The first whitespace-separated word of a file as a byte count; NONE when
// the file is missing, says "max" or holds no number.
uint64_t ReadLimitFile(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || !isdigit((unsigned char)word[0]))
        return NONE;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return NONE;
    return (uint64_t)v;
}

// The lowest limit in `file` of the group at `path` under `base` and of
// every ancestor up to `base` itself.
uint64_t LowestOnPath(const std::string& base, std::string path, const char* file)
{
    uint64_t lowest = NONE;
    for (;;)
    {
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        lowest = std::min(lowest, ReadLimitFile(base + path + "/" + file));
        if (path.empty())
            return lowest;
        path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    }
}

// RLIMIT_AS or RLIMIT_DATA less what the process already uses of it (field
// `field` of /proc/self/statm, in pages); NONE when unlimited.
uint64_t Headroom(int resource, int field)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return NONE;
    uint64_t used = 0;
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    for (int i = 0; i <= field && (statm >> pages); ++i)
        if (i == field)
            used = Mul(pages, (uint64_t)sysconf(_SC_PAGE_SIZE));
    return (uint64_t)limit.rlim_cur > used ? (uint64_t)limit.rlim_cur - used : 0;
}

uint64_t MachineLimit()
{
    long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGE_SIZE);
    // An unknown machine is taken to have 2 GiB.
    uint64_t memory = pages > 0 && pagesize > 0 ? (uint64_t)pages * (uint64_t)pagesize : (uint64_t)2 << 30;
    memory = std::min(memory, ContainerMemoryLimit("/proc/self/cgroup", "/sys/fs/cgroup"));
    uint64_t limit = memory / 2;
    limit = std::min(limit, Headroom(RLIMIT_AS, 0));
    limit = std::min(limit, Headroom(RLIMIT_DATA, 5));
    return std::max<uint64_t>(limit, 1);
}

} // namespace

bool ParseByteCount(const char* text, uint64_t& bytes)
{
    if (!text || !isdigit((unsigned char)text[0]))
        return false;
    uint64_t value = 0;
    const char* p = text;
    for (; isdigit((unsigned char)*p); ++p)
    {
        value = Add(Mul(value, 10), (uint64_t)(*p - '0'));
        if (value == NONE)
            return false;
    }
    int shift = 0;
    switch (toupper((unsigned char)*p))
    {
    case '\0': break;
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: return false;
    }
    if (*p != '\0' && p[1] != '\0')
        return false;
    if (value == 0 || value > (NONE >> shift))
        return false;
    bytes = value << shift;
    return true;
}

uint64_t ContainerMemoryLimit(const std::string& procCgroup, const std::string& cgroupRoot)
{
    std::ifstream in(procCgroup);
    std::string line;
    uint64_t lowest = NONE;
    while (std::getline(in, line))
    {
        // "hierarchy-id:controller-list:path"; v2 is "0::path".
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers == ",,")
        {
            lowest = std::min(lowest, LowestOnPath(cgroupRoot, path, "memory.max"));
            lowest = std::min(lowest, LowestOnPath(cgroupRoot + "/unified", path, "memory.max"));
        }
        else if (controllers.find(",memory,") != std::string::npos)
        {
            // v1 writes "no limit" as the largest page-aligned 63-bit value.
            uint64_t v1 = LowestOnPath(cgroupRoot + "/memory", path, "memory.limit_in_bytes");
            if (v1 < ((uint64_t)1 << 62))
                lowest = std::min(lowest, v1);
        }
    }
    return lowest;
}

uint64_t CodecMaxBytes()
{
    if (g_codecMaxBytes)
        return g_codecMaxBytes;
    if (const char* text = getenv("GEOIMAGE_MAX_BYTES"))
    {
        uint64_t bytes;
        if (ParseByteCount(text, bytes))
            return bytes;
        static bool warned = false;
        if (!warned)
            LogMessage(LOG_WARNING, "geoimage",
                       "CodecMaxBytes: ignoring GEOIMAGE_MAX_BYTES=%s (bytes, or with K, M, G or T)", text);
        warned = true;
    }
    return MachineLimit();
}

uint64_t CodecLoadBytes(int codec, int width, int height, int channels, uint64_t extraPerSample)
{
    const uint64_t samples = Mul((uint64_t)std::max(width, 0), (uint64_t)std::max(height, 0));
    const uint64_t data = Mul(samples, sizeof(int32_t));
    const uint64_t perChannel = Add(Add(data, CHANNEL_OVERHEAD), data >= MMAP_BYTES ? PAGE_ROUNDING : 0);
    uint64_t total = Add(LOAD_FIXED_BYTES, Mul(perChannel, (uint64_t)std::max(channels, 0)));
    // The pyramid decoder holds one level's array, at most the whole block.
    if (codec == CODEC_PYRAMID)
        total = Add(total, Add(data, PAGE_ROUNDING));
    if (extraPerSample)
        total = Add(total, Add(Mul(samples, extraPerSample), PAGE_ROUNDING));
    return total;
}

// What Save holds while it compresses as it writes.
static uint64_t StreamingSaveBytes(int codec, int width, int height, int channels, uint64_t extraPerSample)
{
    const uint64_t samples = Mul((uint64_t)std::max(width, 0), (uint64_t)std::max(height, 0));
    const uint64_t data = Mul(samples, sizeof(int32_t));
    const uint64_t perChannel = Add(Add(data, CHANNEL_OVERHEAD), data >= MMAP_BYTES ? PAGE_ROUNDING : 0);
    uint64_t total = Add(SAVE_FIXED_BYTES, Mul(perChannel, (uint64_t)std::max(channels, 0)));
    // The encoder's level arrays are alive together: the block, a quarter of
    // it, a sixteenth... of one channel, each a block of its own.
    if (codec == CODEC_PYRAMID)
        total = Add(total, Add(data / 3 * 4, Mul(PAGE_ROUNDING, 32)));
    if (extraPerSample)
        total = Add(total, Add(Mul(samples, extraPerSample), PAGE_ROUNDING));
    return total;
}

// The whole stream and a compressed copy of at most its bound (what an
// incompressible stream fills).
static uint64_t WholeStreamBytes(uint64_t streamBytes)
{
    return Mul(Add(Add(streamBytes, streamBytes / 1024), 64 * 1024), 2);
}

bool CodecSaveGathersWhole(uint64_t streamBytes, uint64_t streamingBytes)
{
    return streamBytes < SIZE_MAX / 4 && Add(streamingBytes, WholeStreamBytes(streamBytes)) <= CodecMaxBytes();
}

uint64_t CodecSaveBytes(int codec, int width, int height, int channels, uint64_t extraPerSample)
{
    const uint64_t streaming = StreamingSaveBytes(codec, width, height, channels, extraPerSample);
    const uint64_t samples = Mul((uint64_t)std::max(width, 0), (uint64_t)std::max(height, 0));
    const uint64_t stream = Add(17 + 8, Mul(Mul(samples, sizeof(int32_t)), (uint64_t)std::max(channels, 0)));
    return CodecSaveGathersWhole(stream, streaming) ? Add(streaming, WholeStreamBytes(stream)) : streaming;
}

uint64_t CodecStreamingSaveBytes(int codec, int width, int height, int channels, uint64_t heldBytes)
{
    return Add(StreamingSaveBytes(codec, width, height, channels, 0), heldBytes);
}

} // namespace octree_engine
