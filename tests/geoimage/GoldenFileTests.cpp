// The loader against committed files and the pixels it gave for them when
// they were made (tests/geoimage/golden, written by MakeGolden.cpp): every
// sample of every file, bit for bit, across both codecs, all header
// versions, 3 to 8 channels, 8- to 32-bit samples, several gzip members, a
// plain section and a cut one. Whatever way Load decodes, it must decode to
// these.
#include <octree-engine/common/Log.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace octree_engine;

namespace
{

struct Golden
{
    std::string name, reference;
    int width = 0, height = 0, complete = 0, wrapx = 0, wrapy = 0;
    uint32_t error = 0;
};

std::vector<Golden> Manifest()
{
    std::vector<Golden> all;
    std::ifstream in(std::string(GOLDEN_DIR) + "/MANIFEST");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        Golden g;
        fields >> g.name >> g.reference >> g.width >> g.height >> g.complete >> std::hex >> g.error >> std::dec >> g.wrapx >> g.wrapy;
        if (fields)
            all.push_back(g);
    }
    return all;
}

std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Quiet(LogLevel, const char*, const char*, void*) {}

} // namespace

TEST(GoldenFileTest, EveryCommittedFileLoadsToItsReferencePixels)
{
    static_assert(sizeof(GeoPixel) == 32, "the references are blocks of eight floats a sample");
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    if (first != 1)
        GTEST_SKIP() << "references are little-endian floats";

    const std::vector<Golden> files = Manifest();
    ASSERT_GE(files.size(), 11u) << "MANIFEST missing or short in " << GOLDEN_DIR;
    SetLogHandler(Quiet); // the cut file reports its early end
    for (const Golden& g : files)
    {
        SCOPED_TRACE(g.name);
        GeoImage image;
        ASSERT_TRUE(image.Load((std::string(GOLDEN_DIR) + "/" + g.name + ".geo").c_str()));
        EXPECT_EQ(image.m_width, g.width);
        EXPECT_EQ(image.m_height, g.height);
        EXPECT_EQ(image.m_complete ? 1 : 0, g.complete);
        EXPECT_EQ(image.m_wrapx ? 1 : 0, g.wrapx);
        EXPECT_EQ(image.m_wrapy ? 1 : 0, g.wrapy);
        uint32_t error;
        memcpy(&error, &image.m_error, 4);
        EXPECT_EQ(error, g.error);

        const std::vector<unsigned char> reference = ReadBytes(std::string(GOLDEN_DIR) + "/" + g.reference + ".pixels");
        const size_t count = (size_t)g.width * (size_t)g.height;
        ASSERT_EQ(reference.size(), count * sizeof(GeoPixel));
        ASSERT_EQ((size_t)image.m_width * (size_t)image.m_height, count);
        size_t differing = 0;
        for (size_t i = 0; i < count; ++i)
        {
            float want[8], got[8];
            memcpy(want, reference.data() + i * sizeof(GeoPixel), sizeof want);
            memcpy(got, &image.m_pixels[i], sizeof got);
            for (int k = 0; k < 8; ++k)
                if (memcmp(&want[k], &got[k], 4) != 0 && differing++ < 5)
                    ADD_FAILURE() << "sample " << i << " (x " << i % (size_t)g.width << ", y "
                                  << i / (size_t)g.width << ") channel " << k << ": " << got[k] << ", reference "
                                  << want[k];
        }
        EXPECT_EQ(differing, 0u);
    }
    SetLogHandler(nullptr);
}
