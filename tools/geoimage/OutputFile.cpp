/*
 * Output runs through Open, Stream, the caller's writes and then Finish, in that order. Finish
 * settles the buffered stream first, since an error found there must turn the commit into a
 * discard.
 */
#include "tools/geoimage/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool OutputFile::Open(const char* path)
{
    m_path = path;
    if (m_file.Open(path, "geoimage"))
        return true;
    fprintf(stderr, "geoimage: %s\n", m_file.Error());
    return false;
}

FILE* OutputFile::Stream()
{
    if (m_file.IsStandardOutput())
        return m_stream = stdout;
    // Finish's fclose then closes just the duplicate, leaving m_file's own descriptor for Commit.
    int fd = dup(m_file.Fd());
    m_stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!m_stream)
    {
        fprintf(stderr, "geoimage: %s: %s\n", m_path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        m_file.Discard();
    }
    return m_stream;
}

bool OutputFile::Finish(bool ok, int failure)
{
    int err = failure;
    if (m_stream)
    {
        // An ferror from an earlier write sets no errno, so zero here yields EIO, not a stale
        // cause.
        errno = 0;
        if ((fflush(m_stream) != 0 || ferror(m_stream)) && !err)
            err = errno ? errno : EIO;
        if (m_stream != stdout && fclose(m_stream) != 0 && !err)
            err = errno;
        m_stream = nullptr;
    }
    // A known failure overrides ok: Finish(true, ENOSPC) discards.
    if (err)
        ok = false;
    if (ok && !m_file.Commit())
    {
        fprintf(stderr, "geoimage: %s\n", m_file.Error());
        return false;
    }
    if (!ok)
    {
        m_file.Discard();
        fprintf(stderr, "geoimage: %s: could not be written: %s\n", m_path.c_str(), strerror(err ? err : EIO));
    }
    return ok;
}
