// Malformed files: every one gives its message and false, or the documented
// early-end result, and never a crash (run under AddressSanitizer too).
#include "TestFiles.h"

#include <octree-engine/geoimage/GeoImage.h>

#include <climits>

using namespace octree_engine;

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Sets the memory limit for one scope.
struct LimitScope
{
    size_t m_previous;
    explicit LimitScope(size_t bytes) : m_previous(g_codecMaxBytes) { g_codecMaxBytes = bytes; }
    ~LimitScope() { g_codecMaxBytes = m_previous; }
};

class MalformedFileTest : public ScratchDir
{
protected:
    // Loads `data` as a file; returns the result and the captured messages.
    bool LoadBytes(const Bytes& data, std::string& err, GeoImage& g)
    {
        WriteFile(Path("m"), data);
        CaptureStderr();
        bool ok = g.Load(Path("m").c_str());
        err = GetCapturedStderr();
        return ok;
    }
    std::string Name() const { return Path("m"); }

    // Decompressed bytes the gzip layer delivers from (a prefix of) a
    // stream, read in blocks as the codec reads: how much of a cut member
    // comes out depends on the block size.
    size_t AvailableBytes(const Bytes& compressed)
    {
        WriteFile(Path("z"), compressed);
        gzFile z = gzopen(Path("z").c_str(), "r");
        gzbuffer(z, 8192);
        size_t total = 0;
        unsigned char buf[16384];
        int n;
        while ((n = gzread(z, buf, sizeof buf)) > 0)
            total += (size_t)n;
        gzclose(z);
        return total;
    }

    // A valid small file written by Save.
    Bytes ValidFile(int codec)
    {
        GeoImage g(5, 6);
        for (int i = 0; i < 30; ++i)
            g.m_pixels[i] = GeoPixel(Vec3((float)(i % 6), (float)(i / 6), (float)(i % 4)), Vec3(0, 0, 1),
                                     0.5f * i, -0.25f * i);
        g.ComputeDerived(false);
        EXPECT_TRUE(g.Save(Path("valid").c_str(), codec));
        return ReadFile(Path("valid"));
    }
};

TEST_F(MalformedFileTest, TruncationAtEveryLength)
{
    for (int codec : {CODEC_FLAT, CODEC_PYRAMID})
    {
        const Bytes file = ValidFile(codec);
        const size_t full = AvailableBytes(Bytes(file.begin() + 17, file.end()));
        const size_t headerBytes = codec == CODEC_PYRAMID ? 25 : 17; // codec header, BW and BH
        for (size_t length = 0; length <= file.size(); ++length)
        {
            SCOPED_TRACE(::testing::Message() << "codec " << codec << ", " << length << " bytes");
            Bytes cut(file.begin(), file.begin() + (long)length);
            GeoImage g;
            std::string err;
            bool ok = LoadBytes(cut, err, g);
            const std::string name = Name();
            if (length < 4)
            {
                EXPECT_FALSE(ok);
                EXPECT_EQ(err, "GeoImage::Load: file " + name + " not a VANTOR GeoImage\n");
                continue;
            }
            if (length < 17)
            {
                EXPECT_FALSE(ok);
                EXPECT_EQ(err, "GeoImage::Load: read of " + name + " failed in header\n");
                continue;
            }
            size_t available = length > 17 ? AvailableBytes(Bytes(cut.begin() + 17, cut.end())) : 0;
            if (length == 18)
            {
                // One byte cannot be a gzip header: the gzip layer hands it
                // over as plain data, the high byte of the codec id.
                EXPECT_FALSE(ok);
                EXPECT_EQ(err, "Codec::ReadInt: premature EOF\nCodec::Load: unknown codec 520093696\n");
            }
            else if (available < 4)
            {
                EXPECT_FALSE(ok);
                EXPECT_EQ(err, "Codec::ReadInt: premature EOF\nCodec::Load: unknown codec 0\n");
            }
            else if (available < 17)
            {
                EXPECT_FALSE(ok);
                EXPECT_EQ(err.rfind("Codec::ReadInt: premature EOF\nCodec::Load: invalid image dimensions (", 0), 0u)
                    << err;
            }
            else if (available < full)
            {
                // Ends in the payload: loaded, with zeros for what is missing.
                EXPECT_TRUE(ok) << err;
                EXPECT_EQ(err, "Codec::ReadInt: premature EOF\n");
                EXPECT_FALSE(g.m_complete);
                EXPECT_EQ(g.m_width, 6);
                EXPECT_EQ(g.m_height, 5);
                // The last value of the stream: missing, or cut short and
                // formed from its high-order bytes.
                if ((codec == CODEC_FLAT && available <= full - 4) || available < headerBytes)
                {
                    EXPECT_EQ(g.m_pixels[29].v, 0.0f);
                }
                else if (codec == CODEC_FLAT)
                {
                    // Stored as -7.25 * 2^16; the missing low-order bytes
                    // count as 0.
                    const size_t missing = full - available;
                    const uint32_t kept = (uint32_t)(int32_t)(-7.25 * 65536) & ~((1u << (8 * missing)) - 1);
                    EXPECT_EQ(g.m_pixels[29].v, (float)((int32_t)kept / 65536.0));
                }
            }
            else
            {
                // Every value arrived; a cut inside the 8-byte gzip trailer
                // leaves them unchecked, and the file is not whole.
                const bool trailerCut = length < file.size();
                EXPECT_TRUE(ok) << err;
                EXPECT_EQ(err, trailerCut ? "Codec::ReadInt: premature EOF\n" : "");
                EXPECT_EQ(g.m_complete, !trailerCut);
                EXPECT_EQ(g.m_pixels[29].pos, Vec3(5, 4, 1));
                EXPECT_EQ(g.m_pixels[29].v, -7.25f);
            }
        }
    }
}

TEST_F(MalformedFileTest, CorruptHeadersAndStreams)
{
    // A valid 2 x 2 stream with 8 channels of 32 bits, flat.
    Bytes payload(2 * 2 * 8 * 4, 0);
    auto stream = [&](const Bytes& head, const Bytes& rest) { return Gzip(Concat(head, rest)); };
    const Bytes v2 = FileHeader(2, 0, 0, 0);
    Bytes pyramidHead = StreamHeader(2, 8, 4, 3, 32);
    auto blocks = [](int bw, int bh) {
        Bytes b;
        Put32(b, (uint32_t)bw);
        Put32(b, (uint32_t)bh);
        b.resize(8 + 8 * 4 * 3 * 4, 0);
        return b;
    };

    struct Case
    {
        const char* what;
        Bytes data;
        std::string message; // "%s" stands for the path
    };
    std::vector<Case> cases = {
        {"empty file", {}, "GeoImage::Load: file %s not a VANTOR GeoImage\n"},
        {"wrong magic", Concat({'q', 'G', 'E', 'o'}, Bytes(20, 0)),
         "GeoImage::Load: file %s not a VANTOR GeoImage\n"},
        {"version 3", Concat(FileHeader(3, 0, 0, 0), Bytes(20, 0)),
         "GeoImage::Load: file %s version 3, I only know version 2 and lower\n"},
        {"version INT_MAX", Concat(FileHeader(INT_MAX, 0, 0, 0), Bytes(20, 0)),
         "GeoImage::Load: file %s version 2147483647, I only know version 2 and lower\n"},
        {"codec id 7", Concat(v2, stream(StreamHeader(7, 2, 2, 8, 32), payload)),
         "Codec::Load: unknown codec 7\n"},
        {"codec id -1", Concat(v2, stream(StreamHeader(-1, 2, 2, 8, 32), payload)),
         "Codec::Load: unknown codec -1\n"},
        {"zero width", Concat(v2, stream(StreamHeader(1, 0, 2, 8, 32), payload)),
         "Codec::Load: invalid image dimensions (0x2x8x32bpp)\n"},
        {"negative height", Concat(v2, stream(StreamHeader(1, 2, -3, 8, 32), payload)),
         "Codec::Load: invalid image dimensions (2x-3x8x32bpp)\n"},
        {"no channels", Concat(v2, stream(StreamHeader(1, 2, 2, 0, 32), payload)),
         "Codec::Load: invalid image dimensions (2x2x0x32bpp)\n"},
        {"absurd size", Concat(v2, stream(StreamHeader(1, 1 << 20, 1 << 20, 8, 32), payload)),
         "Codec::Load: image too large (1048576x1048576x8x32bpp)\n"},
        {"overflowing size", Concat(v2, stream(StreamHeader(1, INT_MAX, INT_MAX, INT_MAX, 32), payload)),
         "Codec::Load: image too large (2147483647x2147483647x2147483647x32bpp)\n"},
        {"more than memory", Concat(v2, stream(StreamHeader(1, 46000, 46000, 8, 32), payload)),
         "Codec::Load: image too large (46000x46000x8x32bpp)\n"},
        {"sample count past int", Concat(v2, stream(StreamHeader(1, 65536, 32768, 1, 8), payload)),
         "Codec::Load: image too large (65536x32768x1x8bpp)\n"},
        {"block width 0", Concat(v2, stream(pyramidHead, blocks(0, 4))),
         "Codec::Load: invalid pyramid block size (0x4) for 8x4 image\n"},
        {"block wider than image", Concat(v2, stream(pyramidHead, blocks(16, 4))),
         "Codec::Load: invalid pyramid block size (16x4) for 8x4 image\n"},
        {"block taller than image", Concat(v2, stream(pyramidHead, blocks(8, 8))),
         "Codec::Load: invalid pyramid block size (8x8) for 8x4 image\n"},
        {"negative block", Concat(v2, stream(pyramidHead, blocks(-8, 4))),
         "Codec::Load: invalid pyramid block size (-8x4) for 8x4 image\n"},
        {"end in flags byte", Bytes(v2.begin(), v2.end() - 1), "GeoImage::Load: read of %s failed in header\n"},
        {"end in version", {'q', 'G', 'E', 'O', 0, 0}, "GeoImage::Load: read of %s failed in header\n"},
    };
    LimitScope limit((size_t)4 << 30); // the same answers on any machine
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GeoImage g(2, 3);
        std::fill(g.m_pixels, g.m_pixels + 6, GeoPixel());
        std::string err;
        EXPECT_FALSE(LoadBytes(c.data, err, g));
        std::string expected = c.message;
        size_t at = expected.find("%s");
        if (at != std::string::npos)
            expected.replace(at, 2, Name());
        EXPECT_EQ(err, expected);
        EXPECT_EQ(g.m_width, 3); // unchanged
        EXPECT_EQ(g.m_height, 2);
    }
}

TEST_F(MalformedFileTest, OddButHarmlessStreamsLoad)
{
    struct Case
    {
        const char* what;
        Bytes stream; // the codec section, as stored
        bool complete;
    };
    Bytes flat = Concat(StreamHeader(1, 2, 2, 3, 32), Bytes(2 * 2 * 3 * 4, 0));
    Bytes oddBlocks = StreamHeader(2, 5, 5, 3, 8);
    Put32(oddBlocks, 3); // not a power of two, but inside the raster
    Put32(oddBlocks, 5);
    oddBlocks.resize(oddBlocks.size() + 75, 1);
    std::vector<Case> cases = {
        {"codec section not gzip-compressed", flat, true},
        {"two gzip members", Concat(Gzip(Bytes(flat.begin(), flat.begin() + 20)), Gzip(Bytes(flat.begin() + 20, flat.end()))),
         true},
        {"trailing garbage", Concat(Gzip(flat), Bytes(100, 0xEE)), true},
        {"pyramid block of odd size", Gzip(oddBlocks), true},
        {"end inside the block size", Gzip(Concat(StreamHeader(2, 8, 8, 3, 32), {0, 0, 0, 8, 0})), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GeoImage g;
        std::string err;
        ASSERT_TRUE(LoadBytes(Concat(FileHeader(2, 0, 0, 0), c.stream), err, g)) << err;
        EXPECT_EQ(g.m_complete, c.complete);
        EXPECT_EQ(err, c.complete ? "" : "Codec::ReadInt: premature EOF\n");
        EXPECT_GT(g.m_width, 0);
    }
}

TEST_F(MalformedFileTest, HostileSizesAreRefusedBeforeAllocation)
{
    // Headers of a few dozen bytes that name rasters a load of 4 GiB cannot
    // hold; the stream then ends. Each is refused as too large before the
    // buffer exists, whatever part of the load would have exceeded the limit.
    LimitScope limit((size_t)4 << 30);
    struct Case
    {
        const char* what;
        int codec, width, height, channels;
    };
    for (Case c : {
             // Channel containers alone: 2^31 of them is some 150 GiB.
             Case{"2^31 - 1 channels of one sample", 1, 1, 1, INT_MAX},
             // 256 MiB of samples, but 2^26 containers with their allocations.
             Case{"2^26 channels of one sample", 1, 1, 1, 1 << 26},
             // The codec's 12.8 GB, then the pixel block.
             Case{"20000 x 20000 x 8", 1, 20000, 20000, 8},
             // 1.5 GiB of codec buffer fits; with the 3 GiB pixel block it does not.
             Case{"pixel block beyond the limit", 1, 10000, 10000, 3},
             Case{"2^31 samples", 1, 65536, 32768, 1},
         })
    {
        SCOPED_TRACE(c.what);
        const Bytes file = Concat(FileHeader(2, 0, 0, 0), Gzip(StreamHeader(c.codec, c.width, c.height, c.channels, 32)));
        GeoImage g(2, 3);
        std::fill(g.m_pixels, g.m_pixels + 6, GeoPixel());
        std::string err;
        EXPECT_FALSE(LoadBytes(file, err, g));
        char expected[128];
        snprintf(expected, sizeof expected, "Codec::Load: image too large (%dx%dx%dx32bpp)\n", c.width, c.height,
                 c.channels);
        EXPECT_EQ(err, expected);
        EXPECT_EQ(g.m_width, 3); // unchanged
    }
    // The 49-byte file under the machine's own limit.
    g_codecMaxBytes = 0;
    const Bytes file = Concat(FileHeader(2, 0, 0, 0), Gzip(StreamHeader(1, 1, 1, INT_MAX, 32)));
    GeoImage g;
    std::string err;
    EXPECT_FALSE(LoadBytes(file, err, g));
    EXPECT_EQ(err, "Codec::Load: image too large (1x1x2147483647x32bpp)\n");
}

TEST_F(MalformedFileTest, LimitCountsTheWholeLoad)
{
    // At the limit a load goes through; a byte less refuses it. The count
    // includes the pixel block of GeoImage::Load: a 3-channel raster widens
    // to 32 bytes per sample.
    struct Case
    {
        int codec, width, height, channels;
    };
    for (Case c : {Case{CODEC_FLAT, 16, 16, 3}, Case{CODEC_PYRAMID, 64, 32, 8}, Case{CODEC_FLAT, 7, 5, 5}})
    {
        SCOPED_TRACE(::testing::Message() << c.codec << ": " << c.width << "x" << c.height << "x" << c.channels);
        Bytes stream = StreamHeader(c.codec, c.width, c.height, c.channels, 32);
        if (c.codec == CODEC_PYRAMID)
        {
            Put32(stream, (uint32_t)c.width);
            Put32(stream, (uint32_t)c.height);
        }
        stream.resize(stream.size() + (size_t)c.width * c.height * c.channels * 4, 0);
        const Bytes file = Concat(FileHeader(2, 0, 0, 0), Gzip(stream));
        const uint64_t whole = CodecLoadBytes(c.codec, c.width, c.height, c.channels, sizeof(GeoPixel));
        EXPECT_GT(whole, CodecLoadBytes(c.codec, c.width, c.height, c.channels, 0) + (uint64_t)c.width * c.height * 31);
        GeoImage g;
        std::string err;
        {
            LimitScope limit((size_t)whole);
            EXPECT_TRUE(LoadBytes(file, err, g)) << err;
            EXPECT_EQ(g.m_width, c.width);
        }
        {
            LimitScope limit((size_t)whole - 1);
            EXPECT_FALSE(LoadBytes(file, err, g));
            char expected[128];
            snprintf(expected, sizeof expected, "Codec::Load: image too large (%dx%dx%dx32bpp)\n", c.width,
                     c.height, c.channels);
            EXPECT_EQ(err, expected);
        }
    }
}

} // namespace
