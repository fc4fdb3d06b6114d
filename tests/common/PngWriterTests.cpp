// The shared frame converter: pixel order, hostile paths, planted links, failing converters.
#include "common/PngWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct TempDir
{
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/pngwriter-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Decodes a PNG back to a P6 image with netpbm; the tests only pass paths
// they made themselves here.
std::string DecodePng(const std::string& png, const std::string& scratch)
{
    std::string cmd = "/usr/bin/pngtopnm < '" + png + "' > '" + scratch + "'";
    if (std::system(cmd.c_str()) != 0)
        return "";
    return ReadFile(scratch);
}

// A w x h image whose every byte is distinct enough to show a swapped or
// sheared row: rows bottom row first, as read back from a window.
std::vector<unsigned char> Pattern(int w, int h)
{
    std::vector<unsigned char> rows((size_t)w * h * 3);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = (unsigned char)(i * 7 + 3);
    return rows;
}

TEST(PngWriter, RoundTripsTopRowFirstForOddWidths)
{
    TempDir dir;
    for (int w : {1, 5, 13})
    {
        const int h = 3;
        std::vector<unsigned char> rows = Pattern(w, h);
        std::string png = dir.path + "/frame.png";
        ASSERT_TRUE(WritePng(png.c_str(), w, h, rows.data()));
        std::string ppm = DecodePng(png, dir.path + "/back.ppm");
        std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        ASSERT_EQ(ppm.substr(0, header.size()), header);
        std::string expected;
        for (int y = h - 1; y >= 0; --y)
            expected.append(reinterpret_cast<const char*>(rows.data()) + (size_t)y * w * 3, (size_t)w * 3);
        EXPECT_EQ(ppm.substr(header.size()), expected) << "width " << w;
    }
}

TEST(PngWriter, HostilePathIsJustAName)
{
    TempDir dir;
    const char* names[] = {"with space.png", "quo'te\".png", "semi;touch pwned1.png", "$(touch pwned2).png",
                           "`touch pwned3`.png"};
    std::vector<unsigned char> rows = Pattern(2, 2);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const char* name : names)
    {
        std::string path = dir.path + "/" + name;
        EXPECT_TRUE(WritePng(path.c_str(), 2, 2, rows.data())) << name;
        EXPECT_TRUE(Exists(path)) << name;
    }
    for (const char* pwned : {"pwned1", "pwned2", "pwned3", "pwned1.png"})
        EXPECT_FALSE(Exists(dir.path + "/" + pwned)) << pwned;
    ASSERT_EQ(chdir("/"), 0);
}

TEST(PngWriter, DoesNotWriteThroughPlantedLink)
{
    TempDir dir;
    std::string target = dir.path + "/victim";
    std::ofstream(target) << "keep me";
    std::string link = dir.path + "/frame.png";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::vector<unsigned char> rows = Pattern(2, 2);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePng(link.c_str(), 2, 2, rows.data()));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(target), "keep me");
}

TEST(PngWriter, FailingConvertersReportFalse)
{
    TempDir dir;
    std::string png = dir.path + "/frame.png";
    std::vector<unsigned char> rows = Pattern(256, 256); // larger than a pipe buffer
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePng(png.c_str(), 256, 256, rows.data(), "/nonexistent/pnmtopng"));
    EXPECT_FALSE(WritePng(png.c_str(), 256, 256, rows.data(), "/bin/false"));
    // Exits at once without reading: the writer must survive the broken pipe.
    EXPECT_FALSE(WritePng(png.c_str(), 256, 256, rows.data(), "/bin/true"));
    EXPECT_FALSE(WritePng((dir.path + "/missing/dir/frame.png").c_str(), 256, 256, rows.data()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/nonexistent/pnmtopng"), std::string::npos) << err;
}

} // namespace
