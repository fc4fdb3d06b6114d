// The codec stream: golden bytes, round trips at every sample width, the
// integer reader, and the failures of its table.
#include "TestFiles.h"

#include <octree-engine/common/Log.h>

#include <climits>
#include <random>

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class CodecTest : public ScratchDir
{
};

TEST_F(CodecTest, FlatMatchesWorkedExample)
{
    Codec codec;
    codec.Init(2, 1, 1, 16);
    codec.m_channels[0] = {1, -2};
    Bytes stream = SavedStream(codec, CODEC_FLAT, Path("flat"));
    Bytes expected = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0x10, 0x00, 0x01, 0xFF, 0xFE};
    EXPECT_EQ(stream, expected);

    // The file is one gzip member.
    Bytes file = ReadFile(Path("flat"));
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[0], 0x1f);
    EXPECT_EQ(file[1], 0x8b);
}

TEST_F(CodecTest, PyramidMatchesWorkedExample)
{
    Codec codec;
    codec.Init(4, 4, 1, 32);
    for (int i = 0; i < 16; ++i)
        codec.m_channels[0][(size_t)i] = i; // S(x, y) = 4y + x
    Bytes stream = SavedStream(codec, CODEC_PYRAMID, Path("pyramid"));
    Bytes expected = StreamHeader(2, 4, 4, 1, 32);
    for (int v : {4, 4, 0, 2, 8, 10, 1, 1, 1, 1, 4, 4, 5, 5, 4, 4, 5, 5})
        Put32(expected, (uint32_t)v);
    EXPECT_EQ(stream, expected);
}

TEST_F(CodecTest, PyramidLevelsOfWideRaster)
{
    // 16 x 4: levels 16 x 4, 8 x 2, and a 4 x 1 coarsest block, raw. A ramp
    // along x makes every horizontal difference 1 and the others 0.
    Codec codec;
    codec.Init(16, 4, 1, 32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            codec.m_channels[0][(size_t)(y * 16 + x)] = x;
    Bytes stream = SavedStream(codec, CODEC_PYRAMID, Path("wide"));
    Bytes expected = StreamHeader(2, 16, 4, 1, 32);
    Put32(expected, 16);
    Put32(expected, 4);
    for (int v : {0, 4, 8, 12}) // coarsest 4 x 1: samples 0, 4, 8, 12 of row 0
        Put32(expected, (uint32_t)v);
    for (int i = 0; i < 4; ++i) // 8 x 2 level: top-right 4 x 1 quadrant, x steps of 2
        Put32(expected, 2);
    for (int i = 0; i < 8; ++i) // then its bottom row: 4 vertical 0s, 4 diagonal 2s
        Put32(expected, i < 4 ? 0 : 2);
    for (int y = 0; y < 2; ++y) // 16 x 4 level: top-right 8 x 2 quadrant
        for (int i = 0; i < 8; ++i)
            Put32(expected, 1);
    for (int y = 0; y < 2; ++y) // bottom rows: 8 vertical 0s, 8 diagonal 1s
        for (int i = 0; i < 16; ++i)
            Put32(expected, i < 8 ? 0 : 1);
    EXPECT_EQ(stream, expected);
}

TEST_F(CodecTest, PyramidBorderOfOddRaster)
{
    // 5 x 7: BW = BH = 4; the border is 1 x 4 + 3 x 5 = 19 samples, stored
    // raw in order, ahead of the 16 pyramid values.
    Codec codec;
    codec.Init(5, 7, 1, 32);
    for (int i = 0; i < 35; ++i)
        codec.m_channels[0][(size_t)i] = 100 + i;
    Bytes stream = SavedStream(codec, CODEC_PYRAMID, Path("odd"));
    ASSERT_EQ(stream.size(), 17u + 8 + 4 * (19 + 16));
    std::vector<int> border;
    for (size_t k = 0; k < 19; ++k)
    {
        const unsigned char* p = stream.data() + 25 + 4 * k;
        border.push_back(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    }
    std::vector<int> expected = {104, 109, 114, 119};
    for (int i = 20; i < 35; ++i)
        expected.push_back(100 + i);
    EXPECT_EQ(border, expected);
}

TEST_F(CodecTest, ConstantRasterCodesToOneValueAndZeros)
{
    Codec codec;
    codec.Init(64, 64, 2, 32);
    std::fill(codec.m_channels[0].begin(), codec.m_channels[0].end(), 77);
    std::fill(codec.m_channels[1].begin(), codec.m_channels[1].end(), -5);
    Bytes stream = SavedStream(codec, CODEC_PYRAMID, Path("flat"));
    ASSERT_EQ(stream.size(), 17u + 8 + 4 * 2 * 64 * 64);
    Bytes expected = StreamHeader(2, 64, 64, 2, 32);
    Put32(expected, 64);
    Put32(expected, 64);
    Put32(expected, 77);
    Put32(expected, (uint32_t)-5);
    expected.resize(stream.size(), 0);
    EXPECT_EQ(stream, expected);
}

// Sample as stored in `bytes` bytes and sign-extended back.
int32_t Narrow(int32_t v, int bytes)
{
    if (bytes == 4)
        return v;
    uint32_t u = (uint32_t)v & ((1u << (8 * bytes)) - 1);
    uint32_t sign = 1u << (8 * bytes - 1);
    return (int32_t)((u ^ sign) - sign);
}

TEST_F(CodecTest, RoundTripsAtEverySampleWidth)
{
    std::mt19937 random(7);
    struct Size
    {
        int w, h;
    };
    for (int codecId : {CODEC_FLAT, CODEC_PYRAMID})
    {
        for (int bytes = 1; bytes <= 4; ++bytes)
        {
            for (Size size : {Size{1, 1}, Size{5, 7}, Size{16, 4}, Size{33, 9}, Size{600, 500}})
            {
                SCOPED_TRACE(::testing::Message() << "codec " << codecId << ", " << bytes << " bytes, "
                                                  << size.w << "x" << size.h);
                Codec codec;
                codec.Init(size.w, size.h, 3, 8 * bytes);
                for (auto& channel : codec.m_channels)
                    for (int32_t& v : channel)
                        v = (int32_t)random();
                // The ends of the 32-bit range, where differences wrap. The
                // largest size takes several gzip members.
                codec.m_channels[0][0] = INT32_MIN;
                codec.m_channels[1][0] = INT32_MAX;
                codec.m_channels[2].back() = INT32_MIN;
                Codec original = codec;

                CaptureStderr();
                SavedStream(codec, codecId, Path("round"));
                GetCapturedStderr();
                Codec loaded;
                ASSERT_TRUE(LoadCodecFile(loaded, Path("round")));
                EXPECT_TRUE(loaded.m_ok);
                EXPECT_EQ(loaded.m_width, size.w);
                EXPECT_EQ(loaded.m_height, size.h);
                EXPECT_EQ(loaded.m_nchannels, 3);
                EXPECT_EQ(loaded.m_samplebytes, bytes);
                for (size_t c = 0; c < 3; ++c)
                {
                    for (size_t i = 0; i < original.m_channels[c].size(); ++i)
                    {
                        int32_t sample = original.m_channels[c][i], got = loaded.m_channels[c][i];
                        bool pyramidCoded = codecId == CODEC_PYRAMID && size.w >= 4 && size.h >= 4;
                        if (bytes == 4)
                            ASSERT_EQ(got, sample) << "channel " << c << " index " << i;
                        else if (pyramidCoded) // differences wrap: equal modulo 2^(8 bytes)
                            ASSERT_EQ(((uint32_t)got - (uint32_t)sample) & ((1u << (8 * bytes)) - 1), 0u);
                        else
                            ASSERT_EQ(got, Narrow(sample, bytes));
                    }
                }
            }
        }
    }
}

TEST_F(CodecTest, BothByteOrderPathsDecodeBigEndian)
{
    // The stream is big-endian whatever the host. The word-swapping path
    // and the byte-by-byte path that other hosts run give the same values:
    // golden bytes with an odd count (a sample left over after the pairs),
    // and a round trip of random samples through both codecs.
    Bytes golden = StreamHeader(CODEC_FLAT, 5, 1, 1, 32);
    golden.insert(golden.end(), {0x00, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE,
                                 0x12, 0x34, 0x56, 0x78, 0x7F, 0xFF, 0xFF, 0xFF});
    WriteFile(Path("golden"), Gzip(golden));
    const std::vector<int32_t> expected = {256, INT32_MIN + 1, -2, 0x12345678, INT32_MAX};

    Codec random;
    random.Init(37, 29, 3, 32);
    std::mt19937 generator(11);
    for (auto& channel : random.m_channels)
        for (int32_t& v : channel)
            v = (int32_t)generator();
    const Codec original = random;
    Codec flat = random, pyramid = random;
    SavedStream(flat, CODEC_FLAT, Path("flat"));
    SavedStream(pyramid, CODEC_PYRAMID, Path("pyramid"));

    for (bool portable : {false, true})
    {
        SCOPED_TRACE(portable ? "portable" : "fast");
        g_codecPortableDecode = portable;
        Codec codec;
        bool ok = LoadCodecFile(codec, Path("golden"));
        Codec fromFlat, fromPyramid;
        bool okFlat = LoadCodecFile(fromFlat, Path("flat"));
        bool okPyramid = LoadCodecFile(fromPyramid, Path("pyramid"));
        g_codecPortableDecode = false;
        ASSERT_TRUE(ok && okFlat && okPyramid);
        EXPECT_EQ(codec.m_channels[0], expected);
        EXPECT_EQ(fromFlat.m_channels, original.m_channels);
        EXPECT_EQ(fromPyramid.m_channels, original.m_channels);
    }
}

TEST_F(CodecTest, NarrowSamplesSignExtend)
{
    Codec codec;
    codec.Init(4, 1, 1, 16);
    codec.m_channels[0] = {40000, 32767, -32768, -1};
    SavedStream(codec, CODEC_FLAT, Path("narrow"));
    Codec loaded;
    ASSERT_TRUE(LoadCodecFile(loaded, Path("narrow")));
    EXPECT_EQ(loaded.m_channels[0], (std::vector<int32_t>{-25536, 32767, -32768, -1}));
}

TEST_F(CodecTest, ReadIntTakesBigEndianAndSignExtendsNarrowValues)
{
    WriteFile(Path("ints"), {0xFF, 0xFE, 0x7F, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00, 0x01, 0x80, 0x12});
    gzFile stream = gzopen(Path("ints").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    Codec codec;
    EXPECT_EQ(codec.ReadInt(stream, 2), -2);
    EXPECT_EQ(codec.ReadInt(stream, 2), 32767);
    EXPECT_EQ(codec.ReadInt(stream, 4), 256);
    EXPECT_EQ(codec.ReadInt(stream, 3), (int32_t)0xFF800001);
    EXPECT_EQ(codec.ReadInt(stream, 1), -128);
    EXPECT_TRUE(codec.m_ok);
    // Cut short: the byte that came is the high-order one, the rest are 0,
    // and the stream has ended early, reported once.
    CaptureStderr();
    EXPECT_EQ(codec.ReadInt(stream, 4), 0x12000000);
    EXPECT_FALSE(codec.m_ok);
    EXPECT_EQ(codec.ReadInt(stream, 4), 0);
    EXPECT_EQ(GetCapturedStderr(), "Codec::ReadInt: premature EOF\n");
    gzclose(stream);

    // At a value boundary, the next read reports the end.
    WriteFile(Path("two"), {0x00, 0x07});
    stream = gzopen(Path("two").c_str(), "r");
    Codec second;
    EXPECT_EQ(second.ReadInt(stream, 2), 7);
    EXPECT_TRUE(second.m_ok);
    CaptureStderr();
    EXPECT_EQ(second.ReadInt(stream, 2), 0);
    EXPECT_EQ(GetCapturedStderr(), "Codec::ReadInt: premature EOF\n");
    EXPECT_FALSE(second.m_ok);
    gzclose(stream);
}

TEST_F(CodecTest, BitsPerSampleRange)
{
    struct Case
    {
        int bits;
        bool accepted;
        int samplebytes;
    };
    for (Case c : {Case{32, true, 4}, Case{12, true, 1}, Case{8, true, 1}, Case{24, true, 3},
                   Case{33, false, 0}, Case{7, false, 0}, Case{0, false, 0}, Case{-1, false, 0}})
    {
        SCOPED_TRACE(c.bits);
        Bytes stream = StreamHeader(1, 1, 1, 1, c.bits);
        for (int i = 0; i < 4; ++i)
            stream.push_back(0x7F);
        WriteFile(Path("bits"), Gzip(stream));
        Codec codec;
        CaptureStderr();
        bool ok = LoadCodecFile(codec, Path("bits"));
        std::string err = GetCapturedStderr();
        EXPECT_EQ(ok, c.accepted);
        if (c.accepted)
        {
            EXPECT_EQ(err, "");
            EXPECT_EQ(codec.m_samplebytes, c.samplebytes);
            EXPECT_EQ(codec.m_channels[0][0], (int32_t)(0x7F7F7F7Fu >> (8 * (4 - c.samplebytes))));
        }
        else
        {
            char expected[128];
            snprintf(expected, sizeof expected, "Codec::Load: invalid image dimensions (1x1x1x%dbpp)\n",
                     c.bits);
            EXPECT_EQ(err, expected);
        }
    }
}

TEST_F(CodecTest, SmallRastersRevertToFlat)
{
    struct Case
    {
        int w, h, id;
        const char* message;
    };
    for (Case c : {Case{3, 100, 1, "Codec::Save: reverting to CODEC_FLAT for 3x100\n"},
                   Case{100, 3, 1, "Codec::Save: reverting to CODEC_FLAT for 100x3\n"},
                   Case{4, 4, 2, ""}})
    {
        Codec codec;
        codec.Init(c.w, c.h, 1, 32);
        CaptureStderr();
        Bytes stream = SavedStream(codec, CODEC_PYRAMID, Path("small"));
        EXPECT_EQ(GetCapturedStderr(), c.message);
        ASSERT_GE(stream.size(), 4u);
        EXPECT_EQ(stream[3], c.id);
    }
}

TEST_F(CodecTest, PlainBytesPassThroughTheGzipLayer)
{
    Bytes stream = StreamHeader(1, 2, 1, 1, 16);
    stream.insert(stream.end(), {0x00, 0x01, 0xFF, 0xFE});
    WriteFile(Path("plain"), stream);
    Codec codec;
    ASSERT_TRUE(LoadCodecFile(codec, Path("plain")));
    EXPECT_TRUE(codec.m_ok);
    EXPECT_EQ(codec.m_channels[0], (std::vector<int32_t>{1, -2}));
}

TEST_F(CodecTest, InitWithMoreChannelsKeepsTheOldOnes)
{
    Codec codec;
    codec.Init(3, 2, 3, 32);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 6; ++i)
            codec.m_channels[(size_t)c][(size_t)i] = 10 * c + i;
    codec.Init(3, 2, 8, 32);
    ASSERT_EQ(codec.m_channels.size(), 8u);
    for (int c = 0; c < 8; ++c)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(codec.m_channels[(size_t)c][(size_t)i], c < 3 ? 10 * c + i : 0);
    codec.Init(2, 2, 2, 12);
    EXPECT_EQ(codec.m_channels.size(), 2u);
    EXPECT_EQ(codec.m_channels[1], (std::vector<int32_t>{10, 11, 12, 13}));
    EXPECT_EQ(codec.m_samplebytes, 1);
}

TEST_F(CodecTest, StreamEndingEarlyDecodesZeros)
{
    // Half the samples arrive; the other half are 0 and the first missing
    // value is reported once.
    for (int id : {CODEC_FLAT, CODEC_PYRAMID})
    {
        SCOPED_TRACE(id);
        Codec codec;
        codec.Init(8, 8, 1, 32);
        for (int i = 0; i < 64; ++i)
            codec.m_channels[0][(size_t)i] = 1000 + i;
        Bytes stream = SavedStream(codec, id, Path("full"));
        stream.resize(stream.size() - 32 * 4);
        WriteFile(Path("cut"), Gzip(stream));
        Codec loaded;
        CaptureStderr();
        EXPECT_TRUE(LoadCodecFile(loaded, Path("cut")));
        EXPECT_EQ(GetCapturedStderr(), "Codec::ReadInt: premature EOF\n");
        EXPECT_FALSE(loaded.m_ok);
        ASSERT_EQ(loaded.m_channels[0].size(), 64u);
        for (int y = 0; y < 8; ++y)
        {
            for (int x = 0; x < 8; ++x)
            {
                const int32_t got = loaded.m_channels[0][(size_t)(y * 8 + x)];
                if (id == CODEC_FLAT)
                    EXPECT_EQ(got, y < 4 ? 1000 + 8 * y + x : 0) << x << "," << y;
                // The pyramid sends 1 + 3 + 12 coarse values and the 16
                // horizontal differences of the finest level; its vertical
                // and diagonal differences are the missing half, so every
                // odd row repeats the even sample above its 2 x 2 cell.
                else if (y % 2 == 0)
                    EXPECT_EQ(got, 1000 + 8 * y + x) << x << "," << y;
                else
                    EXPECT_EQ(got, 1000 + 8 * (y - 1) + (x & ~1)) << x << "," << y;
            }
        }
    }
}

TEST_F(CodecTest, CorruptCompressedDataIsReportedOnce)
{
    // Damage three quarters into the stream: the header and the values ahead
    // of the damage arrive, the error is reported once (not once per value)
    // as what it is, damaged data rather than a failed system call, through
    // the log hook, and the stream counts as incomplete. Both decoders: the
    // whole-section one and zlib's streaming one (a limit with no room for
    // the section).
    Codec codec;
    codec.Init(256, 256, 1, 32);
    std::mt19937 random(3);
    for (int32_t& v : codec.m_channels[0])
        v = (int32_t)(random() % 1000);
    SavedStream(codec, CODEC_FLAT, Path("good"));
    Bytes file = ReadFile(Path("good"));
    for (size_t i = file.size() * 3 / 4; i < file.size() * 3 / 4 + 64; ++i)
        file[i] ^= 0x5A;
    WriteFile(Path("bad"), file);

    struct Line
    {
        LogLevel level;
        std::string source, text;
    };
    std::vector<Line> lines;
    auto collect = [](LogLevel level, const char* source, const char* text, void* user) {
        static_cast<std::vector<Line>*>(user)->push_back({level, source, text});
    };
    for (size_t limit : {(size_t)0, CodecLoadBytes(CODEC_FLAT, 256, 256, 1, 0)})
    {
        SCOPED_TRACE(limit ? "streaming" : "whole section");
        lines.clear();
        g_codecMaxBytes = limit;
        SetLogHandler(collect, &lines);
        CaptureStderr();
        Codec loaded;
        bool ok = LoadCodecFile(loaded, Path("bad"));
        std::string err = GetCapturedStderr();
        SetLogHandler(nullptr);
        g_codecMaxBytes = 0;
        EXPECT_TRUE(ok);
        EXPECT_FALSE(loaded.m_ok);
        EXPECT_EQ(err, ""); // nothing past the hook
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG_ERROR);
        EXPECT_EQ(lines[0].source, "codec");
        EXPECT_EQ(lines[0].text, "Codec::ReadInt: corrupt compressed data");
        ASSERT_EQ(loaded.m_channels[0].size(), 65536u);
        EXPECT_EQ(loaded.m_channels[0][1000], codec.m_channels[0][1000]);
        EXPECT_EQ(loaded.m_channels[0].back(), 0);
    }
}

TEST_F(CodecTest, UnknownCodecOnSaveWritesNothing)
{
    for (int id : {0, 3, -1})
    {
        Codec codec;
        codec.Init(4, 4, 1, 32);
        int fd = open(Path("none").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        CaptureStderr();
        EXPECT_FALSE(codec.Save(fd, id));
        EXPECT_EQ(GetCapturedStderr(), "Codec::Save: unknown codec " + std::to_string(id) + "\n");
        close(fd);
        EXPECT_EQ(ReadFile(Path("none")).size(), 0u);
    }
}

TEST_F(CodecTest, WriteFailuresAreReported)
{
    // /dev/full fails every write with ENOSPC: in a staging flush for a large
    // raster, in the final close for a small one.
    for (int side : {4, 512})
    {
        SCOPED_TRACE(side);
        Codec codec;
        codec.Init(side, side, 4, 32);
        std::mt19937 random(1);
        for (auto& channel : codec.m_channels)
            for (int32_t& v : channel)
                v = (int32_t)random();
        int fd = open("/dev/full", O_WRONLY);
        ASSERT_GE(fd, 0);
        CaptureStderr();
        EXPECT_FALSE(codec.Save(fd, CODEC_FLAT));
        EXPECT_EQ(GetCapturedStderr(), "Codec::Save: No space left on device\n");
        close(fd);
    }
}

TEST_F(CodecTest, LoadAndSaveLeaveTheCallersDescriptorOpen)
{
    Codec codec;
    codec.Init(4, 4, 1, 32);
    int fd = open(Path("fd").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write(fd, "head", 4) == 4);
    ASSERT_TRUE(codec.Save(fd, CODEC_PYRAMID));
    // The stream went behind what the caller had written.
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    Codec loaded;
    EXPECT_TRUE(loaded.Load(fd));
    EXPECT_EQ(close(fd), 0);
    Bytes file = ReadFile(Path("fd"));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'h', 'e', 'a', 'd'}));

    CaptureStderr();
    EXPECT_FALSE(loaded.Load(-1)); // no descriptor to duplicate
    EXPECT_FALSE(loaded.Save(-1, CODEC_FLAT));
    EXPECT_EQ(GetCapturedStderr(), "Codec::Load: Bad file descriptor\nCodec::Save: Bad file descriptor\n");
}

} // namespace
