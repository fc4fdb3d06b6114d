// The exit's wait for ended threads (viewer/ThreadsAtExit.h).
#include "viewer/ThreadsAtExit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// A joined thread may still be listed by the kernel for a moment; the wait
// returns only once it is not, and a reader counted as running (blocked for
// good) is not waited for.
TEST(ThreadsAtExit, TheWaitEndsWhenOnlyThisThreadAndRunningReadersAreListed)
{
    ASSERT_TRUE(WaitForEndedThreads(2.0)) << "another thread before the test";
    for (int round = 0; round < 50; ++round)
    {
        std::thread([] {}).join();
        ASSERT_TRUE(WaitForEndedThreads(2.0));
        ASSERT_EQ(ProcessThreadCount(), 1) << "round " << round;
    }

    std::atomic<bool> release{false};
    ReaderStarts();
    std::thread reader(
        [&]
        {
            while (!release)
                std::this_thread::yield();
            ReaderEnds();
        });
    EXPECT_EQ(ReadersRunning(), 1);
    EXPECT_TRUE(WaitForEndedThreads(2.0));
    EXPECT_EQ(ProcessThreadCount(), 2);
    release = true;
    reader.join();
    EXPECT_EQ(ReadersRunning(), 0);
    EXPECT_TRUE(WaitForEndedThreads(2.0));
    EXPECT_EQ(ProcessThreadCount(), 1);

    // A thread not counted as a reader and still running: the wait gives up.
    std::atomic<bool> stop{false};
    std::thread other(
        [&]
        {
            while (!stop)
                std::this_thread::yield();
        });
    EXPECT_FALSE(WaitForEndedThreads(0.05));
    stop = true;
    other.join();
}
