// The codec's compression layer: what Save writes is a standard gzip stream
// whose decompressed bytes never change, and Load reads every form of stream
// the gzip layer accepts (several members, plain bytes, a cut or damaged
// stream) exactly as zlib's own reader does.
#include "TestFiles.h"

#include <climits>
#include <cmath>
#include <random>

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class CodecGzipTest : public ScratchDir
{
};

// Raster content of the stream cases: random words, a smooth surface whose
// pyramid differences are small (long runs for the compressor), or one value.
enum Content
{
    RANDOM,
    SMOOTH,
    CONSTANT,
};

struct StreamCase
{
    const char* name;
    int width, height, channels, bits, codec;
    Content content;
    uint32_t size;  // decompressed bytes
    uint32_t crc32; // of the decompressed bytes
};

void Fill(Codec& codec, Content content, uint32_t seed)
{
    std::mt19937 random(seed);
    for (size_t c = 0; c < codec.m_channels.size(); ++c)
        for (int y = 0; y < codec.m_height; ++y)
            for (int x = 0; x < codec.m_width; ++x)
            {
                int32_t& v = codec.m_channels[c][(size_t)y * (size_t)codec.m_width + (size_t)x];
                if (content == RANDOM)
                    v = (int32_t)random();
                else if (content == SMOOTH) // integer arithmetic only: the same bytes on every machine
                    v = (int32_t)(1000 * (int)c + 3 * x + 2 * y + (x * y) / 64 + ((x / 8 + y / 16) % 5));
                else
                    v = 77 - (int32_t)c;
            }
}

// Decompressed bytes of a codec section through zlib's gzip file layer, the
// reader every earlier version of this code used.
Bytes GzRead(const std::string& path)
{
    Bytes out;
    gzFile stream = gzopen(path.c_str(), "rb");
    if (!stream)
        return out;
    unsigned char buf[65536];
    int n;
    while ((n = gzread(stream, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(n, 0) << "gzread failed";
    gzclose(stream);
    return out;
}

// Sizes and CRC-32s of the decompressed streams as written by the zlib-based
// writer (level 9 through the gzip file layer) before the compression layer
// moved to libdeflate: the stream bytes are part of the file format.
const StreamCase STREAM_CASES[] = {
    {"flat-2x1-16bit", 2, 1, 1, 16, CODEC_FLAT, RANDOM, 21, 0x309f3e9e},
    {"pyramid-4x4", 4, 4, 1, 32, CODEC_PYRAMID, SMOOTH, 89, 0x6786da65},
    {"flat-5x7-8bit", 5, 7, 3, 8, CODEC_FLAT, RANDOM, 122, 0xbdd912a9},
    {"flat-33x9-16bit", 33, 9, 3, 16, CODEC_FLAT, RANDOM, 1799, 0xf819d6e6},
    {"flat-33x9-24bit", 33, 9, 3, 24, CODEC_FLAT, RANDOM, 2690, 0xf66da840},
    {"flat-33x9-32bit", 33, 9, 3, 32, CODEC_FLAT, RANDOM, 3581, 0x7b5b72ac},
    {"pyramid-5x7-8bit", 5, 7, 3, 8, CODEC_PYRAMID, RANDOM, 130, 0x4e2e0aa8},
    {"pyramid-33x9-16bit", 33, 9, 3, 16, CODEC_PYRAMID, RANDOM, 1807, 0x29c1b07d},
    {"pyramid-33x9-24bit", 33, 9, 3, 24, CODEC_PYRAMID, RANDOM, 2698, 0xfcc275dd},
    {"pyramid-33x9-32bit", 33, 9, 3, 32, CODEC_PYRAMID, RANDOM, 3589, 0xbf20cd66},
    {"pyramid-3x100-reverts", 3, 100, 2, 32, CODEC_PYRAMID, SMOOTH, 2417, 0x23e2688b},
    {"pyramid-64x64-constant", 64, 64, 2, 32, CODEC_PYRAMID, CONSTANT, 32793, 0xb22b8d4c},
    {"flat-300x200-smooth", 300, 200, 8, 32, CODEC_FLAT, SMOOTH, 1920017, 0x7feb240e},
    {"pyramid-300x200-smooth", 300, 200, 8, 32, CODEC_PYRAMID, SMOOTH, 1920025, 0x01a344c9},
    {"pyramid-300x200-16bit", 300, 200, 8, 16, CODEC_PYRAMID, SMOOTH, 960025, 0x0ad6f051},
    // Streams of several MiB, long enough to be cut into several gzip members.
    {"flat-700x500-smooth", 700, 500, 8, 32, CODEC_FLAT, SMOOTH, 11200017, 0xd1558ab0},
    {"pyramid-700x500-smooth", 700, 500, 8, 32, CODEC_PYRAMID, SMOOTH, 11200025, 0x80e3ee68},
    {"flat-600x400-random", 600, 400, 3, 32, CODEC_FLAT, RANDOM, 2880017, 0x9add4f18},
};

TEST_F(CodecGzipTest, SavedStreamsKeepTheirBytes)
{
    uint32_t seed = 1;
    for (const StreamCase& c : STREAM_CASES)
    {
        SCOPED_TRACE(c.name);
        Codec codec;
        codec.Init(c.width, c.height, c.channels, c.bits);
        Fill(codec, c.content, seed++);
        const std::string path = Path(c.name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        CaptureStderr();
        EXPECT_TRUE(codec.Save(fd, c.codec));
        GetCapturedStderr();
        close(fd);

        Bytes file = ReadFile(path);
        ASSERT_GE(file.size(), 18u);
        EXPECT_EQ(file[0], 0x1f); // gzip from the first byte
        EXPECT_EQ(file[1], 0x8b);
        Bytes stream = GzRead(path);
        uint32_t crc = (uint32_t)crc32(0, stream.data(), (uInt)stream.size());
        EXPECT_EQ(stream.size(), c.size);
        EXPECT_EQ(crc, c.crc32);
    }
}

} // namespace
