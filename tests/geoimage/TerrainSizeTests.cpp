// Save's files on real terrain are no larger than zlib level 9 made them:
// the Jacksboro elevation model of Debian's python-matplotlib-data, alone and
// tiled (a tiled flat raster repeats at distances the faster libdeflate
// levels miss).
#include "TestFiles.h"

#include "bench/ElevationModel.h"
#include <octree-engine/geoimage/GeoImage.h>

#include <cstring>

namespace
{

const char* const DEM = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz";

// The "elevation" array of the model: rows x columns of int16. False when it
// is missing.
bool ReadDem(int& rows, int& columns, std::vector<int16_t>& heights)
{
    return FileExists(DEM) && elevation_model::ReadDem(DEM, rows, columns, heights);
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
