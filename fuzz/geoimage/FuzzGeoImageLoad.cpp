// libFuzzer target: GeoImage::Load, and through it Codec::Load, on arbitrary
// bytes. Load takes a path, so each input goes into a memfd opened through
// /proc/self/fd. An image that loads is saved and loaded again (whatever Load
// accepts, Save must be able to write and Load to read back) and resized to
// a request taken from the input.
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

using namespace octree_engine;

namespace
{

// A memfd holding `data`, and its path; -1 on failure.
int MemoryFile(const uint8_t* data, size_t size, char (&path)[64])
{
    int fd = memfd_create("geoimage-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The production limit logic with a budget of a small machine, below
    // libFuzzer's -malloc_limit_mb (scripts/fuzz.sh sets both): the guard,
    // not the fuzzer, must refuse a header that asks for more, and an
    // allocation the guard lets through beyond the budget is a finding.
    setenv("GEOIMAGE_MAX_BYTES", "512M", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char path[64];
    int fd = MemoryFile(data, size, path);
    if (fd < 0)
        return 0;
    GeoImage image;
    if (image.Load(path) && (size_t)image.m_width * (size_t)image.m_height <= 4096)
    {
        char savedPath[64];
        int saved = MemoryFile(nullptr, 0, savedPath);
        if (saved >= 0)
        {
            for (int codec : {CODEC_FLAT, CODEC_PYRAMID})
            {
                if (!image.Save(savedPath, codec))
                    abort();
                GeoImage back;
                if (!back.Load(savedPath) || !back.m_complete || back.m_width != image.m_width ||
                    back.m_height != image.m_height || back.m_wrapx != image.m_wrapx ||
                    back.m_wrapy != image.m_wrapy)
                    abort();
            }
            close(saved);
        }

        // The input's last 8 bytes as a Resize request: NaN, infinities and
        // sizes beyond the int range must be refused or clamped, never stop
        // the program. Requests a machine could hold are only tried while
        // small, to keep the run fast.
        if (size >= 8)
        {
            float rows, columns;
            memcpy(&rows, data + size - 8, 4);
            memcpy(&columns, data + size - 4, 4);
            auto cheap = [](float v) { return !(v > 256) || v > 2147483647.0f; };
            if (cheap(rows) && cheap(columns))
            {
                GeoImage out;
                bool ok = image.Resize(out, rows, columns, (int)(data[0] % 3));
                if (ok != (out.m_pixels != nullptr) || (ok && (out.m_width < 4 || out.m_height < 4)))
                    abort();
            }
        }
    }
    close(fd);
    return 0;
}
