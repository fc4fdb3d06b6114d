/*
 * Feeds a bottom-up RGB frame as a PPM stream to a child process that writes the image file.
 * WritePng opens the file and pipe, spawns the converter on them, sends header and rows through
 * WriteAll, then closes the pipe and waits. Success needs both a complete write and exit status 0.
 */
#include "common/PngWriter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// A pipe may accept only part of a buffer, so this loops until all bytes are gone, retrying when a
// signal interrupts.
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

bool WritePng(const char* path, int width, int height, const unsigned char* rows, const char* converter)
{
    if (width <= 0 || height <= 0 || !rows)
        return false;

    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0)
    {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return false;
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
    {
        perror("WritePng: pipe");
        close(out);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates lose close-on-exec; the original descriptors keep it, so the converter holds
    // no write end that would hide end of input.
    posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    char* argv[] = {const_cast<char*>(converter), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, converter, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[0]);
    close(out);
    if (err != 0)
    {
        fprintf(stderr, "%s: %s\n", converter, strerror(err));
        close(pipefd[1]);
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
    // For width 2 and height 3 the stride is 6, and rows go out from offsets 12, 6, 0.
    for (int y = height - 1; written && y >= 0; --y)
        written = WriteAll(pipefd[1], rows + (size_t)y * stride, stride);
    // Must precede waitpid: the converter sees end of input only once this end closes.
    close(pipefd[1]);
    sigaction(SIGPIPE, &previous, nullptr);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
