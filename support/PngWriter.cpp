#include "PngWriter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace octree_engine
{

static bool WriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        ssize_t n = write(fd, p, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= (size_t)n;
    }
    return true;
}

// Removes the image file this call created, unless the name has meanwhile
// come to mean another file.
static void RemoveOwnFile(const char* path, int fd)
{
    struct stat own, named;
    if (fstat(fd, &own) == 0 && lstat(path, &named) == 0 && own.st_dev == named.st_dev &&
        own.st_ino == named.st_ino)
        unlink(path);
}

// True when the file begins with the eight bytes every PNG image begins with.
static bool HasPngSignature(int fd)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8];
    ssize_t n;
    while ((n = pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR)
    {
    }
    return n == (ssize_t)sizeof head && memcmp(head, signature, sizeof head) == 0;
}

bool WritePng(const char* path, int width, int height, const unsigned char* rows, const char* converter)
{
    if (width <= 0 || height <= 0 || !rows)
    {
        fprintf(stderr, "WritePng: no %dx%d image to write to %s\n", width, height, path);
        return false;
    }

    // Read and write: the result's signature is checked before it is kept.
    int out = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0)
    {
        fprintf(stderr, "WritePng: %s: %s\n", path, strerror(errno));
        return false;
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
    {
        fprintf(stderr, "WritePng: pipe: %s; no image at %s\n", strerror(errno), path);
        RemoveOwnFile(path, out);
        close(out);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    char* argv[] = {const_cast<char*>(converter), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, converter, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[0]);
    if (err != 0)
    {
        fprintf(stderr, "WritePng: cannot start %s: %s; no image at %s\n", converter, strerror(err), path);
        close(pipefd[1]);
        RemoveOwnFile(path, out);
        close(out);
        return false;
    }

    // A converter that dies early must not take this process with it through
    // SIGPIPE; the failed write and its exit status report it instead.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);

    char header[64];
    int headerSize = snprintf(header, sizeof header, "P6\n%d %d 255\n", width, height);
    bool written = WriteAll(pipefd[1], header, (size_t)headerSize);
    size_t stride = (size_t)width * 3;
    for (int y = height - 1; written && y >= 0; --y)
        written = WriteAll(pipefd[1], rows + (size_t)y * stride, stride);
    int writeError = written ? 0 : errno;
    close(pipefd[1]);
    sigaction(SIGPIPE, &previous, nullptr);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }

    // One reason per failure, the converter's own verdict first: a converter
    // that fails also stops reading, and its exit says more than the pipe.
    bool ok = false;
    if (WIFSIGNALED(status))
        fprintf(stderr, "WritePng: %s killed by signal %d; no image at %s\n", converter, WTERMSIG(status), path);
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "WritePng: %s exited with status %d; no image at %s\n", converter, WEXITSTATUS(status),
                path);
    else if (!written)
        fprintf(stderr, "WritePng: %s stopped reading the image (%s); no image at %s\n", converter,
                strerror(writeError), path);
    else if (!HasPngSignature(out))
        fprintf(stderr, "WritePng: %s wrote something that is not a PNG image; no image at %s\n", converter, path);
    else
        ok = true;
    if (!ok)
        RemoveOwnFile(path, out);
    close(out);
    return ok;
}

} // namespace octree_engine
