// The loader against committed files and the pixels it gave for them when
// they were made (tests/geoimage/golden, written by MakeGolden.cpp): every
// sample of every file, bit for bit, across both codecs, all header
// versions, 3 to 8 channels, 8- to 32-bit samples, several gzip members, a
// plain section and a cut one. Whatever way Load decodes, it must decode to
// these.
#include <octree-engine/common/Log.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

// One row of MANIFEST. `name` picks the .geo file and `reference` the .pixels file, held apart so
// that rows can share one reference. The flags stay ints because the columns are read as numbers.
struct Golden
{
    std::string name, reference;
    int width = 0, height = 0, complete = 0, wrapx = 0, wrapy = 0;
    // Bit pattern of the float m_error, not its value: 1.0f would stand in the row as 3f800000.
    uint32_t error = 0;
};

// A file that does not open yields an empty list instead of an error, and a row with a missing or
// malformed field is dropped; the caller's check on the count is what notices either.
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
        // std::hex stays in force on the stream until changed, so std::dec has to come back before
        // the two wrap columns.
        fields >> g.name >> g.reference >> g.width >> g.height >> g.complete >> std::hex >> g.error >> std::dec >> g.wrapx >> g.wrapy;
        if (fields)
            all.push_back(g);
    }
    return all;
}

// Stream-buffer iterators take every byte, whitespace included. A file that cannot be opened gives
// an empty vector, which the callers' size checks catch.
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
    // On a little-endian machine the low byte of 1 lies first in memory, so `first` reads 1; on a
    // big-endian one it reads 0.
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    if (first != 1)
        GTEST_SKIP() << "references are little-endian floats";

    const std::vector<Golden> files = Manifest();
    // Without a floor, an empty list would run the loop zero times and pass.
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
        // Compared as bits, so that a NaN matches itself and -0 differs from 0.
        memcpy(&error, &image.m_error, 4);
        EXPECT_EQ(error, g.error);

        const std::vector<unsigned char> reference = ReadBytes(std::string(GOLDEN_DIR) + "/" + g.reference + ".pixels");
        const size_t count = (size_t)g.width * (size_t)g.height;
        // Keeps the copies below inside the buffer; an absent reference has 0 bytes and stops
        // here.
        ASSERT_EQ(reference.size(), count * sizeof(GeoPixel));
        ASSERT_EQ((size_t)image.m_width * (size_t)image.m_height, count);
        size_t differing = 0;
        for (size_t i = 0; i < count; ++i)
        {
            float want[8], got[8];
            memcpy(want, reference.data() + i * sizeof(GeoPixel), sizeof want);
            memcpy(got, &image.m_pixels[i], sizeof got);
            // The counter moves only on a mismatch, and its old value is tested: with 12 differing
            // channels the first 5 are printed and the total still ends at 12.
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

namespace
{

// Packs the bytes as one complete gzip member, so results laid end to end form a multi-member
// stream.
std::vector<unsigned char> Deflate(const unsigned char* data, size_t size, int level)
{
    z_stream z{};
    // 15 is the largest window, 32 KiB; adding 16 asks zlib for a gzip wrapper instead of its own.
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so a single Z_FINISH call completes the member.
    std::vector<unsigned char> out(deflateBound(&z, size) + 64);
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = (uInt)size;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

} // namespace

TEST(GoldenFileTest, FlatFileInOtherFramingsLoadsToTheSamePixels)
{
    // The 8-channel flat file Save writes is converted straight from its
    // decompressed block when one member holds it all; split into members,
    // stored plain, followed by bytes that are not gzip, or cut, it takes the
    // general decoder. Both must give the same pixels (cut: the same up to
    // the cut, zeros after).
    const std::string path = std::string(GOLDEN_DIR) + "/save-70x40-flat.geo";
    const std::vector<unsigned char> file = ReadBytes(path);
    // The payload starts at byte 17; a shorter file would make the subtraction below wrap.
    ASSERT_GT(file.size(), 17u);
    GeoImage whole;
    ASSERT_TRUE(whole.Load(path.c_str()));
    const size_t count = (size_t)whole.m_width * (size_t)whole.m_height;

    // The decompressed block is 17 bytes of its own header, then 8 channels of 4 bytes a sample.
    // For 70 x 40 that is 17 + 89600, with 64 spare.
    std::vector<unsigned char> raw(17 + count * 32 + 64);
    {
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        z.next_in = const_cast<unsigned char*>(file.data() + 17);
        z.avail_in = (uInt)(file.size() - 17);
        z.next_out = raw.data();
        z.avail_out = (uInt)raw.size();
        // Z_STREAM_END also proves that the output fitted; a full buffer would return another
        // code.
        ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        raw.resize(raw.size() - z.avail_out);
        inflateEnd(&z);
    }
    const std::vector<unsigned char> header(file.begin(), file.begin() + 17);
    auto with = [&](std::initializer_list<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> f = header;
        for (const auto& part : parts)
            f.insert(f.end(), part.begin(), part.end());
        return f;
    };
    // Integer division, so the last member takes the remainder. With 89617 bytes a third is 29872,
    // which puts the first split inside sample 932: the decoder must carry a partial sample across
    // members.
    const size_t third = raw.size() / 3;
    struct Case
    {
        const char* name;
        std::vector<unsigned char> bytes;
        // Equal to `count` for a file that holds everything, which is also how the loop decides
        // whether m_complete should be set.
        size_t intact; // samples expected equal; the rest 0
    };
    const Case cases[] = {
        {"three members", with({Deflate(raw.data(), third, 1), Deflate(raw.data() + third, third, 9),
                                Deflate(raw.data() + 2 * third, raw.size() - 2 * third, 6)}),
         count},
        {"plain bytes", with({raw}), count},
        {"bytes after the member", with({Deflate(raw.data(), raw.size(), 9), std::vector<unsigned char>(300, 'x')}),
         count},
        {"plain, cut", with({std::vector<unsigned char>(raw.begin(), raw.begin() + 17 + 32 * 1000)}), 1000},
    };
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/geoimage-golden-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    SetLogHandler(Quiet);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string other = std::string(dir) + "/other.geo";
        {
            // The inner scope closes the stream, so the bytes are on file before Load opens it.
            std::ofstream out(other, std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), (std::streamsize)c.bytes.size());
        }
        GeoImage g;
        ASSERT_TRUE(g.Load(other.c_str()));
        EXPECT_EQ(g.m_complete, c.intact == count);
        ASSERT_EQ(g.m_width, whole.m_width);
        ASSERT_EQ(g.m_height, whole.m_height);
        EXPECT_EQ(memcmp(g.m_pixels, whole.m_pixels, c.intact * sizeof(GeoPixel)), 0);
        size_t nonzero = 0;
        // Runs only for the cut case, from sample 1000 (x 20, y 14) onwards; with everything
        // intact the range is empty.
        for (size_t i = c.intact; i < count; ++i)
            nonzero += g.m_pixels[i].pos != Vec3(0, 0, 0) || g.m_pixels[i].u != 0 || g.m_pixels[i].v != 0;
        EXPECT_EQ(nonzero, 0u);
        unlink(other.c_str());
    }
    SetLogHandler(nullptr);
    // Removes only an empty directory, hence the unlink in each round.
    rmdir(dir);
}
