/*
 * Polls Linux's /proc/self/task until the process has at most one thread besides the readers
 * counted by ReaderStarts and ReaderEnds, or the time runs out.
 */
#include "viewer/ThreadsAtExit.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <dirent.h>

namespace
{
std::atomic<int> g_readers{0};

double Seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}
} // namespace

void ReaderStarts()
{
    ++g_readers;
}

void ReaderEnds()
{
    --g_readers;
}

int ReadersRunning()
{
    return g_readers;
}

int ProcessThreadCount()
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

bool WaitForEndedThreads(double seconds)
{
    double start = Seconds();
    for (;;)
    {
        // With one reader running, a count of 2 ends the wait and 3 keeps it polling.
        int count = ProcessThreadCount();
        // No /proc: nothing to wait for that can be seen.
        if (count < 0 || count <= 1 + ReadersRunning()) return true;
        // Tested after the count, so a limit of zero still gets one look.
        if (Seconds() - start >= seconds) return false;
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}
