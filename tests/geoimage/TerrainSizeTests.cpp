// Save's files on real terrain are no larger than zlib level 9 made them:
// the Jacksboro elevation model of Debian's python-matplotlib-data, alone and
// tiled (a tiled flat raster repeats at distances the faster libdeflate
// levels miss).
#include "TestFiles.h"

#include <octree-engine/geoimage/GeoImage.h>

#include <cstring>

namespace
{

const char* const DEM = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz";

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The "elevation" array of the .npz (a zip of .npy files, each deflated or
// stored): rows x columns of little-endian int16. False when it is missing.
bool ReadDem(int& rows, int& columns, std::vector<int16_t>& heights)
{
    if (!FileExists(DEM))
        return false;
    Bytes zip = ReadFile(DEM);
    const char* name = "elevation.npy";
    for (size_t at = 0; at + 30 <= zip.size() && Le32(&zip[at]) == 0x04034b50;)
    {
        const unsigned method = Le16(&zip[at + 8]);
        const size_t packed = Le32(&zip[at + 18]), size = Le32(&zip[at + 22]);
        const size_t nameLength = Le16(&zip[at + 26]), data = at + 30 + nameLength + Le16(&zip[at + 28]);
        if (data + packed > zip.size())
            return false;
        if (nameLength == strlen(name) && memcmp(&zip[at + 30], name, nameLength) == 0)
        {
            Bytes npy(size);
            z_stream z{};
            inflateInit2(&z, -15);
            z.next_in = &zip[data];
            z.avail_in = (uInt)packed;
            z.next_out = npy.data();
            z.avail_out = (uInt)size;
            const bool ok = method == 0 ? (memcpy(npy.data(), &zip[data], size), packed == size)
                                        : inflate(&z, Z_FINISH) == Z_STREAM_END;
            inflateEnd(&z);
            const size_t header = 10 + Le16(&npy[8]);
            std::string dict(npy.begin() + 10, npy.begin() + (long)header);
            if (!ok || dict.find("'<i2'") == std::string::npos ||
                sscanf(dict.c_str() + dict.find("'shape'"), "'shape': (%d, %d)", &rows, &columns) != 2 ||
                (size_t)rows * (size_t)columns * 2 + header != npy.size())
                return false;
            heights.resize((size_t)rows * (size_t)columns);
            for (size_t i = 0; i < heights.size(); ++i)
                heights[i] = (int16_t)Le16(&npy[header + 2 * i]);
            return true;
        }
        at = data + packed;
    }
    return false;
}

class TerrainSizeTest : public ScratchDir
{
};

TEST_F(TerrainSizeTest, NoLargerThanZlibLevel9)
{
    int rows = 0, columns = 0;
    std::vector<int16_t> heights;
    if (!ReadDem(rows, columns, heights))
        GTEST_SKIP() << DEM << " is not installed (Debian python-matplotlib-data)";
    // The model alone with both codecs, and two copies side by side, flat:
    // each row then repeats itself 403 samples on, the case level 6 misses.
    struct Case
    {
        int across, codec;
    };
    for (Case c : {Case{1, CODEC_FLAT}, Case{1, CODEC_PYRAMID}, Case{2, CODEC_FLAT}})
    {
        SCOPED_TRACE(::testing::Message() << c.across << " across, codec " << c.codec);
        // As the geoimage tool makes a height map into a GeoImage.
        const int w = columns * c.across;
        GeoImage g(rows, w);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x)
                g.m_pixels[(size_t)y * w + x] =
                    GeoPixel(Vec3((float)x, (float)y, (float)heights[(size_t)y * columns + x % columns]), Vec3(), 0, 0);
        g.ComputeDerived(true);
        const std::string path = Path("terrain");
        ASSERT_TRUE(g.Save(path.c_str(), c.codec));
        Bytes file = ReadFile(path);
        Bytes stream = Gunzip(file.data() + 17, file.size() - 17);
        EXPECT_LE(file.size() - 17, Gzip(stream).size()) << "zlib level 9, as earlier versions wrote";
    }
}

} // namespace
