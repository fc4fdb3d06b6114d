// The memory limit of loads: where it comes from (the setter, the
// environment, control groups, resource limits, the machine) and that the
// count a load is checked against covers what the load really allocates.
#include "TestFiles.h"

#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/geoimage/LoadLimit.h>

#include <algorithm>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace octree_engine;

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

#if defined(__SANITIZE_ADDRESS__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

// Runs `body` in a child process (resource limits stay there) and returns
// its exit status, or -1 when it did not exit normally.
template <typename F>
int InChild(F body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Clears the setter and the environment variable for one test and restores
// them afterwards.
class LimitTest : public ScratchDir
{
protected:
    size_t m_saved = 0;
    std::string m_env;
    bool m_hadEnv = false;

    void SetUp() override
    {
        ScratchDir::SetUp();
        m_saved = g_codecMaxBytes;
        g_codecMaxBytes = 0;
        const char* env = getenv("GEOIMAGE_MAX_BYTES");
        m_hadEnv = env != nullptr;
        m_env = env ? env : "";
        unsetenv("GEOIMAGE_MAX_BYTES");
    }
    void TearDown() override
    {
        g_codecMaxBytes = m_saved;
        if (m_hadEnv)
            setenv("GEOIMAGE_MAX_BYTES", m_env.c_str(), 1);
        else
            unsetenv("GEOIMAGE_MAX_BYTES");
        ScratchDir::TearDown();
    }

    void WriteText(const std::string& name, const std::string& text)
    {
        std::string path = Path(name);
        for (size_t at = path.find('/', m_dir.size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0755);
        WriteFile(path, Bytes(text.begin(), text.end()));
    }
};

TEST_F(LimitTest, ByteCountsParse)
{
    struct Case
    {
        const char* text;
        bool ok;
        uint64_t bytes;
    };
    for (Case c : {Case{"4096", true, 4096}, Case{"3K", true, 3072}, Case{"8m", true, 8u << 20},
                   Case{"48G", true, (uint64_t)48 << 30}, Case{"2T", true, (uint64_t)2 << 40},
                   Case{"0", false, 0}, Case{"", false, 0}, Case{"-5", false, 0}, Case{"12X", false, 0},
                   Case{"1GB", false, 0}, Case{" 7", false, 0}, Case{"18446744073709551616", false, 0},
                   Case{"17179869184G", false, 0}})
    {
        SCOPED_TRACE(c.text);
        uint64_t bytes = 0;
        EXPECT_EQ(ParseByteCount(c.text, bytes), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST_F(LimitTest, SetterThenEnvironmentThenMachine)
{
    const uint64_t machine = CodecMaxBytes();
    const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGE_SIZE);
    EXPECT_LE(machine, (uint64_t)pages * (uint64_t)pagesize / 2);
    EXPECT_GT(machine, 0u);

    setenv("GEOIMAGE_MAX_BYTES", "3M", 1);
    EXPECT_EQ(CodecMaxBytes(), 3u << 20);
    // Upwards too: a user with a large machine raises it.
    setenv("GEOIMAGE_MAX_BYTES", "64T", 1);
    EXPECT_EQ(CodecMaxBytes(), (uint64_t)64 << 40);
    g_codecMaxBytes = 12345;
    EXPECT_EQ(CodecMaxBytes(), 12345u);
    g_codecMaxBytes = 0;

    // A value that does not parse is named once and the machine's limit holds.
    setenv("GEOIMAGE_MAX_BYTES", "lots", 1);
    CaptureStderr();
    uint64_t first = CodecMaxBytes();
    CodecMaxBytes();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(first, machine);
    EXPECT_LE(err.size(), std::string("CodecMaxBytes: ignoring GEOIMAGE_MAX_BYTES=lots (bytes, or with K, M, G or T)\n").size());
}

TEST_F(LimitTest, ContainerLimitIsTheLowestOnThePath)
{
    const uint64_t NONE = UINT64_MAX;
    struct Case
    {
        const char* what;
        std::string cgroup;                                      // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> files; // under the cgroup root
        uint64_t limit;
    };
    std::vector<Case> cases = {
        {"v2, own group", "0::/box\n", {{"box/memory.max", "1073741824\n"}}, (uint64_t)1 << 30},
        {"v2, parent lower", "0::/a/b\n", {{"a/memory.max", "5000000\n"}, {"a/b/memory.max", "max\n"}}, 5000000},
        {"v2, namespaced root", "0::/\n", {{"memory.max", "777777\n"}}, 777777},
        {"v2, no limit", "0::/a\n", {{"a/memory.max", "max\n"}}, NONE},
        {"v2 under unified/", "0::/u\n", {{"unified/u/memory.max", "65536\n"}}, 65536},
        {"v1", "4:memory:/job\n1:cpu:/job\n", {{"memory/job/memory.limit_in_bytes", "2147483648\n"}},
         (uint64_t)2 << 30},
        {"v1, no limit", "4:memory:/job\n", {{"memory/job/memory.limit_in_bytes", "9223372036854771712\n"}}, NONE},
        {"v1 with co-mounted controllers", "7:cpu,memory:/x\n", {{"memory/x/memory.limit_in_bytes", "300000\n"}},
         300000},
        {"v1 and v2 both", "4:memory:/j\n0::/j\n",
         {{"memory/j/memory.limit_in_bytes", "900000\n"}, {"j/memory.max", "800000\n"}}, 800000},
        {"missing files", "0::/nowhere\n3:memory:/nowhere\n", {}, NONE},
        {"garbage", "no colons here\n0::/g\n", {{"g/memory.max", "lots\n"}}, NONE},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string root = "root" + std::to_string(n++);
        WriteText(root + "-cgroup", c.cgroup);
        mkdir(Path(root).c_str(), 0755);
        for (const auto& f : c.files)
            WriteText(root + "/" + f.first, f.second);
        EXPECT_EQ(ContainerMemoryLimit(Path(root + "-cgroup"), Path(root)), c.limit);
    }
    EXPECT_EQ(ContainerMemoryLimit(Path("absent"), Path("absent")), NONE);
}

TEST_F(LimitTest, ResourceLimitsBoundTheMachineLimit)
{
    // RLIMIT_AS and RLIMIT_DATA, each set to 96 MiB above what the process
    // uses now: the limit follows, and a load beyond it is refused before
    // it allocates instead of failing inside the allocator.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA})
    {
        SCOPED_TRACE(resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
        WriteFile(Path("big"), Concat(FileHeader(2, 0, 0, 0), Gzip(StreamHeader(1, 2048, 2048, 8, 32))));
        const std::string path = Path("big");
        int status = InChild([&]() {
            long page = sysconf(_SC_PAGE_SIZE);
            unsigned long long fields[7] = {};
            FILE* f = fopen("/proc/self/statm", "r");
            if (!f || fscanf(f, "%llu %llu %llu %llu %llu %llu", &fields[0], &fields[1], &fields[2], &fields[3],
                             &fields[4], &fields[5]) != 6)
                return 10;
            fclose(f);
            const uint64_t used = (uint64_t)fields[resource == RLIMIT_AS ? 0 : 5] * (uint64_t)page;
            struct rlimit limit;
            getrlimit(resource, &limit);
            limit.rlim_cur = used + (96u << 20);
            if (setrlimit(resource, &limit) != 0)
                return 11;
            uint64_t max = CodecMaxBytes();
            if (max > (96u << 20) || max < (64u << 20))
                return 12;
            // 2048 x 2048 x 8 channels: 128 MiB for the codec, as much again
            // for the pixels.
            GeoImage g;
            if (g.Load(path.c_str()))
                return 13;
            return 0;
        });
        if (SANITIZED && status == -1)
            GTEST_SKIP() << "the sanitizer's own mappings do not run under a resource limit";
        EXPECT_EQ(status, 0);
    }
}

// Runs tests/geoimage/OutOfMemoryProbe.cpp with stderr into errPath;
// returns its exit status, or -1 when it did not exit normally.
int RunProbe(const char* op, uint64_t headroom, const std::string& path, const std::string& errPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string bytes = std::to_string(headroom);
    char* args[] = {const_cast<char*>(OUT_OF_MEMORY_PROBE), const_cast<char*>(op), const_cast<char*>(bytes.c_str()),
                    const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, OUT_OF_MEMORY_PROBE, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(LimitTest, CountCoversWhatTheLoadAllocates)
{
    // In a fresh process under RLIMIT_DATA of what it uses plus the count,
    // the load succeeds: the count is an upper bound, allocator overhead
    // included. Rasters where the overhead of many small channels
    // dominates, and where the samples do.
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's allocator has overheads of its own";
    struct Case
    {
        int codec, width, height, channels;
    };
    for (Case c : {Case{CODEC_FLAT, 1, 1, 1 << 20}, Case{CODEC_FLAT, 3, 2, 200000}, Case{CODEC_PYRAMID, 512, 512, 8},
                   Case{CODEC_FLAT, 1024, 700, 3}})
    {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels);
        Bytes stream = StreamHeader(c.codec, c.width, c.height, c.channels, 8);
        if (c.codec == CODEC_PYRAMID)
        {
            Put32(stream, (uint32_t)c.width);
            Put32(stream, (uint32_t)c.height);
        }
        WriteFile(Path("count"), Gzip(stream)); // values missing: decoded as 0
        const uint64_t count = CodecLoadBytes(c.codec, c.width, c.height, c.channels, 0);
        EXPECT_EQ(RunProbe("codec", count, Path("count"), Path("err")), 0);
    }
}

TEST_F(LimitTest, CountCoversTheCodecsOwnBuffersOnWholeFiles)
{
    // Files with every value present, of noise that does not compress: the
    // load also holds the compressed section it reads, zlib's state and the
    // decoders' staging, and the pyramid's level array. Under the limit of
    // its own count (which leaves nothing for reading the section whole)
    // and RLIMIT_DATA of what the process uses plus that count, the load
    // still succeeds.
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's allocator has overheads of its own";
    struct Case
    {
        int codec, width, height, channels;
    };
    for (Case c : {Case{CODEC_PYRAMID, 512, 512, 8}, Case{CODEC_FLAT, 1024, 700, 3}, Case{CODEC_FLAT, 300, 200, 1}})
    {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels);
        Codec codec;
        codec.Init(c.width, c.height, c.channels, 32);
        uint32_t state = 99;
        for (auto& channel : codec.m_channels)
            for (int32_t& v : channel)
                v = (int32_t)(state = state * 1664525u + 1013904223u);
        int fd = open(Path("whole").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(codec.Save(fd, c.codec));
        close(fd);
        const uint64_t count = CodecLoadBytes(c.codec, c.width, c.height, c.channels, 0);
        EXPECT_EQ(RunProbe("codec", count, Path("whole"), Path("err")), 0) << ReadFile(Path("err")).size();
    }
}

TEST_F(LimitTest, CountIsCloseToWhatTheLoadAllocates)
{
    // The other side: with the count's own check lifted and three quarters
    // of the count as headroom, the load runs out of memory. A count far
    // above the real use would refuse loads the machine could hold.
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's allocator has overheads of its own";
    struct Case
    {
        int codec, width, height, channels;
    };
    for (Case c : {Case{CODEC_PYRAMID, 512, 512, 8}, Case{CODEC_FLAT, 1024, 700, 3}})
    {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels);
        Bytes stream = StreamHeader(c.codec, c.width, c.height, c.channels, 8);
        if (c.codec == CODEC_PYRAMID)
        {
            Put32(stream, (uint32_t)c.width);
            Put32(stream, (uint32_t)c.height);
        }
        WriteFile(Path("count"), Gzip(stream));
        const uint64_t count = CodecLoadBytes(c.codec, c.width, c.height, c.channels, 0);
        EXPECT_EQ(RunProbe("codec-unguarded", count, Path("count"), Path("err")), 0);
        EXPECT_NE(RunProbe("codec-unguarded", count / 4 * 3, Path("count"), Path("err")), 0);
    }
}

TEST_F(LimitTest, AllocationFailureIsAnErrorNotAnAbort)
{
    // With the limit set far above what RLIMIT_DATA lets the process have,
    // the allocations themselves fail: each operation reports it and
    // returns false, the image is left as it was, and the program goes on.
    // Each runs in a fresh process (tests/geoimage/OutOfMemoryProbe.cpp).
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's allocator stops the program when memory runs out";
    WriteFile(Path("8ch"), Concat(FileHeader(2, 0, 0, 0), Gzip(StreamHeader(1, 2048, 2048, 8, 32))));
    WriteFile(Path("3ch"), Concat(FileHeader(2, 0, 0, 0), Gzip(StreamHeader(1, 2048, 2048, 3, 32))));
    struct Case
    {
        const char* what;
        const char* op;
        uint64_t headroom;
        std::string path;
        std::string message; // empty: one line from either save layer
    };
    const std::vector<Case> cases = {
        // 128 MiB of codec buffer, allocated before the payload is read.
        {"codec buffer", "load", 32u << 20, Path("8ch"), "Codec::Load: out of memory for 2048x2048x8x32bpp image\n"},
        // The 128 MiB pixel block, which the codec decodes a 3-channel file
        // into, allocated before the payload is read.
        {"pixel block", "load", 96u << 20, Path("3ch"), "Codec::Load: out of memory for 2048x2048x3x32bpp image\n"},
        {"resize", "resize", 32u << 20, "-", "GeoImage::Resize: out of memory for 2048x2048\n"},
        // A 1024 x 1024 image of 32 MiB, held already, and the 32 MiB the
        // save needs beside it. Which layer runs out first depends on what
        // each holds.
        {"save", "save", 16u << 20, Path("saved"), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string err = Path("err");
        EXPECT_EQ(RunProbe(c.op, c.headroom, c.path, err), 0);
        Bytes bytes = ReadFile(err);
        const std::string text(bytes.begin(), bytes.end());
        if (c.message.empty())
        {
            EXPECT_TRUE(text.rfind("GeoImage::Save: ", 0) == 0 || text.rfind("Codec::Save: ", 0) == 0) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        }
        else
            EXPECT_EQ(text, c.message);
    }
}

} // namespace
