// libFuzzer target: GeoImage::Load, and through it Codec::Load, on arbitrary
// bytes. Load takes a path, so each input goes into a memfd opened through
// /proc/self/fd. An image that loads is saved and loaded again: whatever Load
// accepts, Save must be able to write and Load to read back.
#include "geoimage/Codec.h"
#include "geoimage/GeoImage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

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
    // Well inside the fuzzer's memory limit, with room for the pixel block
    // and the saved copy; larger headers are rejected as they would be on a
    // machine of that size.
    g_codecMaxBytes = 8u << 20;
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
    }
    close(fd);
    return 0;
}
