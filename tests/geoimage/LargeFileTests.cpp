// Files above 2^26 samples, where a pixel block passes 2 GiB and 32-bit
// byte counts wrap: whatever Save writes, Load reads back. Gigabytes of
// memory and some seconds of compression: ctest label "large", run in the
// plain build only.
#include "TestFiles.h"

#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/geoimage/LoadLimit.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace octree_engine;

namespace
{

class LargeFileTest : public ScratchDir
{
};

// The sample at (x, y): a constant background, which level-9 compression
// gets through quickly, and scattered markers that carry their own position
// in whole numbers that survive the file exactly, so that a misplaced or
// lost sample anywhere in the raster shows.
GeoPixel Expected(size_t x, size_t y)
{
    if ((x * 7 + y * 13) % 4099 == 0)
        return GeoPixel(Vec3((float)x, (float)y, (float)(x % 5)), Vec3(0, 1, 0), (float)(y % 3), 2);
    return GeoPixel(Vec3(1, 2, 3), Vec3(0, 0, 1), 0.5f, -1);
}

TEST_F(LargeFileTest, RoundTripAbove2To26Samples)
{
    // 8192 x 8193: 2^26 + 8192 samples, a pixel block of 2 GiB + 256 KiB.
    const int w = 8192, h = 8193;
    const uint64_t need = CodecLoadBytes(CODEC_PYRAMID, w, h, 8, sizeof(GeoPixel));
    if (need > CodecMaxBytes())
        GTEST_SKIP() << "loading takes " << need << " bytes, the limit here is " << CodecMaxBytes();
    const std::string path = Path("large");
    {
        GeoImage g(h, w);
        for (size_t y = 0; y < (size_t)h; ++y)
            for (size_t x = 0; x < (size_t)w; ++x)
                g.m_pixels[y * w + x] = Expected(x, y);
        g.ComputeDerived(false);
        EXPECT_EQ(g.MemoryUsage(), (int64_t)sizeof(GeoImage) + (int64_t)32 * w * h);
        ASSERT_TRUE(g.Save(path.c_str(), CODEC_PYRAMID));
    } // freed before loading: the machine holds one copy at a time

    GeoImage back;
    ASSERT_TRUE(back.Load(path.c_str()));
    EXPECT_TRUE(back.m_complete);
    ASSERT_EQ(back.m_width, w);
    ASSERT_EQ(back.m_height, h);
    size_t wrong = 0, first = SIZE_MAX;
    for (size_t y = 0; y < (size_t)h; ++y)
        for (size_t x = 0; x < (size_t)w; ++x)
        {
            const GeoPixel e = Expected(x, y), &p = back.m_pixels[y * w + x];
            if (memcmp(&e, &p, sizeof e) != 0 && wrong++ == 0)
                first = y * w + x;
        }
    EXPECT_EQ(wrong, 0u) << "first wrong sample at index " << first;
    EXPECT_EQ(back.m_pixels[(size_t)w * h - 1].pos, Expected(w - 1, h - 1).pos);
}

// The bytes an operation of tests/geoimage/OutOfMemoryProbe.cpp raised the
// resident memory of a fresh process by; 0 when it failed.
uint64_t ProbePeak(const char* op, const char* argument, const std::string& path, const std::string& report)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* args[] = {const_cast<char*>(OUT_OF_MEMORY_PROBE), const_cast<char*>(op), const_cast<char*>(argument),
                    const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, OUT_OF_MEMORY_PROBE, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    const Bytes text = ReadFile(report);
    return strtoull(std::string(text.begin(), text.end()).c_str(), nullptr, 10);
}

TEST_F(LargeFileTest, LoadPeaksWithinOneAndAHalfTimesItsPixels)
{
    // A legal file of 2048 x 2048 zeros, a few hundred kilobytes on disk:
    // its load must not hold the decompressed stream, a copy of the samples
    // and the pixel block at once.
    const int side = 2048;
    const uint64_t pixels = (uint64_t)side * side * sizeof(GeoPixel);
    for (int codec : {CODEC_FLAT, CODEC_PYRAMID})
    {
        SCOPED_TRACE(codec == CODEC_FLAT ? "flat" : "pyramid");
        Bytes stream = StreamHeader(codec, side, side, 8, 32);
        if (codec == CODEC_PYRAMID)
        {
            Put32(stream, (uint32_t)side);
            Put32(stream, (uint32_t)side);
        }
        stream.resize(stream.size() + pixels, 0);
        WriteFile(Path("zeros"), Concat(FileHeader(2, 0, 0, 0), Gzip(stream)));
        const uint64_t peak = ProbePeak("peak", "0", Path("zeros"), Path("report"));
        ASSERT_GT(peak, 0u) << "the load failed";
        EXPECT_LE(peak, pixels / 2 * 3) << "peak " << peak << " bytes for " << pixels << " bytes of pixels";
        printf("%s: load peak %.3f x the pixels\n", codec == CODEC_FLAT ? "flat" : "pyramid",
               (double)peak / (double)pixels);
    }
}

TEST_F(LargeFileTest, SaveCountCoversItsPeakAtTheLimitInForce)
{
    // Under this process's limit (the machine's, unless GEOIMAGE_MAX_BYTES
    // says otherwise) Save of a 2048 x 2048 image gathers the whole stream
    // and its compressed copy: the count the geoimage tool's guard makes
    // must cover them, not only what compressing as it writes holds.
    const int side = 2048;
    for (int codec : {CODEC_FLAT, CODEC_PYRAMID})
    {
        SCOPED_TRACE(codec == CODEC_FLAT ? "flat" : "pyramid");
        const uint64_t counted = CodecSaveBytes(codec, side, side, 8, sizeof(GeoPixel));
        const uint64_t peak = ProbePeak("save-peak", codec == CODEC_FLAT ? "1" : "2", Path("saved"), Path("report"));
        ASSERT_GT(peak, 0u) << "the save failed";
        printf("%s: save counted %llu, peak %llu: %.3f\n", codec == CODEC_FLAT ? "flat" : "pyramid",
               (unsigned long long)counted, (unsigned long long)peak, (double)counted / (double)peak);
        EXPECT_GE((double)counted, 0.95 * (double)peak);
    }
}

} // namespace
