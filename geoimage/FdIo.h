#pragma once
// Whole reads and writes on a file descriptor, for the raster file layers and
// the raster tool. Internal: not an installed header.
//
// Pipes and terminals deliver and take data in pieces, and a signal can
// interrupt a call, so every caller loops; these are that loop, once.

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace octree_engine
{

// Reads until n bytes, end of file or a failed read. Returns the bytes read;
// a failed read leaves its errno in *err when err is not null.
inline size_t ReadFully(int fd, unsigned char* buf, size_t n, int* err = nullptr)
{
    size_t got = 0;
    while (got < n)
    {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && err)
            *err = errno;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return got;
}

// Writes all n bytes; false on a failed write, with errno set (EIO for a
// write that took nothing).
inline bool WriteFully(int fd, const unsigned char* buf, size_t n)
{
    while (n > 0)
    {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
        {
            if (w == 0)
                errno = EIO;
            return false;
        }
        buf += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace octree_engine
