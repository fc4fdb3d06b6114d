// The shared frame converter: pixel order, hostile paths, planted links, failing converters.
#include "support/PngWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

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

// Writes an executable shell script standing in for the converter.
std::string MakeConverter(const std::string& dir, const std::string& name, const std::string& body)
{
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

size_t CountLines(const std::string& text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// Every way a conversion can fail: false, no file left at the image path (not
// even an empty one, nor an image of an earlier run), and exactly one line on
// standard error naming what went wrong.
TEST(PngWriter, FailedConversionLeavesNoFileAndSaysWhy)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string converter;
        int size;             // square image side; 256 is more than a pipe buffer holds
        const char* reason;   // expected in the message
    };
    const Case cases[] = {
        {"missing converter", "/nonexistent/pnmtopng", 4, "/nonexistent/pnmtopng"},
        {"exits with a failure", "/bin/false", 4, "status 1"},
        {"exits at once, large image", "/bin/true", 256, "/bin/true"},
        {"reads all, writes nothing", MakeConverter(dir.path, "silent", "cat >/dev/null"), 4, "not a PNG"},
        {"writes part, then fails", MakeConverter(dir.path, "partial", "printf '\\211PNG\\r\\n'; exit 3"), 4, "status 3"},
        {"killed", MakeConverter(dir.path, "killed", "printf '\\211PNG\\r\\n\\032\\n'; kill -9 $$"), 4, "signal 9"},
        {"writes something else", MakeConverter(dir.path, "text", "cat >/dev/null; echo hello"), 4, "not a PNG"},
    };
    for (const Case& c : cases)
    {
        std::string png = dir.path + "/frame.png";
        std::ofstream(png) << "an image of an earlier run";
        std::vector<unsigned char> rows = Pattern(c.size, c.size);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(WritePng(png.c_str(), c.size, c.size, rows.data(), c.converter.c_str())) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(Exists(png)) << c.name;
        EXPECT_EQ(1u, CountLines(err)) << c.name << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(0u, err.find("WritePng: ")) << c.name << ": " << err;
    }
}

TEST(PngWriter, UnwritablePathSaysWhy)
{
    TempDir dir;
    std::vector<unsigned char> rows = Pattern(2, 2);
    std::string png = dir.path + "/missing/dir/frame.png";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePng(png.c_str(), 2, 2, rows.data()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, CountLines(err)) << err;
    EXPECT_NE(err.find(png), std::string::npos) << err;
    EXPECT_FALSE(Exists(dir.path + "/missing"));
}

} // namespace
