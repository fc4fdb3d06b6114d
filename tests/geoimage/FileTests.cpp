// The GeoImage file: header bytes, position exponents, round trips, the
// channel layouts and versions a file may have, and Save's failures.
#include "TestFiles.h"

#include <octree-engine/geoimage/GeoImage.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>

using namespace octree_engine;

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tests built on this fixture save an image into a scratch directory, then check the raw bytes,
// the reloaded image or the error text. Sample supplies values that fixed-point storage holds
// exactly, so most comparisons can use equality. CraftFile instead puts a chosen plain header
// ahead of a codec stream, which gives Load older versions and other channel layouts. Names shows
// what a save left in the directory. Process-wide state that a test changes, such as a size limit,
// a signal action or a standard descriptor, is put back before the results are checked.
class FileTest : public ScratchDir
{
protected:
    // The names in the scratch directory, dot files included, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        // A directory that cannot be opened gives an empty list, which a comparison with expected
        // names then rejects.
        if (DIR* d = opendir(m_dir.c_str()))
        {
            while (struct dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        // readdir returns entries in no defined order, so only a sorted list can be compared with
        // a literal one.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A w x h image with distinct, file-exact values in every channel.
    static GeoImage Sample(int w, int h)
    {
        // The constructor takes rows before columns, the reverse of this helper's own parameters.
        // The factors below are powers of two or small multiples of them, so positions, u and v
        // lose nothing in fixed point.
        GeoImage g(h, w);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                g.m_pixels[y * w + x] = GeoPixel(Vec3(x * 0.25f, y * 0.5f - 1, (x + y) * 0.125f),
                                                 Vec3(0, 0.6f, 0.8f), x * 1.5f, -y * 0.25f);
        // With false the normals set above are kept and only brought to unit length; the box and
        // radius are computed, which the round trip compares after loading.
        g.ComputeDerived(false);
        return g;
    }

    // A file of the given version whose codec stream is `codec` saved flat.
    std::string CraftFile(const std::string& name, const Bytes& header, Codec& codec)
    {
        std::string path = Path(name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The checks here are EXPECT because a fatal ASSERT returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, header.data(), header.size()), (ssize_t)header.size());
        // Save starts at the descriptor's current position, so the compressed stream lands
        // directly behind the plain header bytes.
        EXPECT_TRUE(codec.Save(fd, CODEC_FLAT));
        close(fd);
        return path;
    }
};

TEST_F(FileTest, HeaderMatchesWorkedExample)
{
    GeoImage g(2, 2);
    // The largest magnitude comes from the negative position, -1, so the exponent must be chosen
    // from absolute values. 2^30 times 1 fits in 32 signed bits and 2^31 times 1 does not, hence
    // the exponent 0x1E.
    for (int i = 0; i < 4; ++i)
        g.m_pixels[i] = GeoPixel(Vec3(i == 3 ? -1.0f : 0.5f, 0, 0), Vec3(0, 0, 1), 0, 0);
    g.m_error = 1.5f;
    g.m_wrapx = true;
    ASSERT_TRUE(g.Save(Path("g").c_str(), CODEC_FLAT));
    Bytes file = ReadFile(Path("g"));
    ASSERT_GT(file.size(), 17u);
    // The fields are big-endian: magic, version 2, the error as 1.5 * 65536 = 0x18000, the
    // exponent 30, and a flags byte whose bit 0 is m_wrapx.
    Bytes expected = {'q', 'G', 'E', 'O', 0, 0, 0, 2, 0x00, 0x01, 0x80, 0x00, 0, 0, 0, 0x1E, 0x01};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 17), expected);
    EXPECT_EQ(file[17], 0x1f); // the gzip stream follows
    EXPECT_EQ(file[18], 0x8b);

    // Only the part behind the 17 header bytes is compressed. Its own header gives codec 1, a 2 x
    // 2 raster, and 8 channels of 32 bits.
    Bytes stream = Gunzip(file.data() + 17, file.size() - 17);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 17), StreamHeader(1, 2, 2, 8, 32));
}

TEST_F(FileTest, ExponentPutsLargestPositionInUpperHalfOfRange)
{
    struct Case
    {
        float largest;
        int exponent;
    };
    // The scaled magnitude has to fall in [2^30, 2^31). For example 0.75 * 2^31 is about 1.61e9,
    // and 3 * 2^30 needs the negative exponent -1 to come down to 1.5 * 2^30. Zero has no such
    // exponent and is stored with 0.
    for (Case c : {Case{1.0f, 30}, Case{0.75f, 31}, Case{3.0f * 1073741824.0f, -1}, Case{0.0f, 0},
                   Case{-1.0f, 30}, Case{1e-30f, 130}})
    {
        SCOPED_TRACE(c.largest);
        GeoImage g(1, 2);
        g.m_pixels[0] = GeoPixel(Vec3(0, c.largest, 0), Vec3(), 0, 0);
        g.m_pixels[1] = GeoPixel(Vec3(c.largest / 4, 0, 0), Vec3(), 0, 0);
        ASSERT_TRUE(g.Save(Path("e").c_str(), CODEC_FLAT));
        Bytes file = ReadFile(Path("e"));
        ASSERT_GE(file.size(), 17u);
        // The top byte is widened to unsigned before the shift because for exponent -1 it is 0xFF,
        // which would run into the sign bit of an int.
        int32_t e = (int32_t)((uint32_t)file[12] << 24 | file[13] << 16 | file[14] << 8 | file[15]);
        EXPECT_EQ(e, c.exponent);

        GeoImage back;
        ASSERT_TRUE(back.Load(Path("e").c_str()));
        // Equality is justified because a float has 24 significant bits, and scaling into the
        // upper half of the range leaves room for all of them, even for the value four times
        // smaller.
        EXPECT_EQ(back.m_pixels[0].pos.y, c.largest);
        EXPECT_EQ(back.m_pixels[1].pos.x, c.largest / 4);
    }
}

TEST_F(FileTest, RoundTripWithBothCodecs)
{
    for (int codec : {CODEC_FLAT, CODEC_PYRAMID})
    {
        SCOPED_TRACE(codec);
        GeoImage g = Sample(9, 6);
        g.m_error = 0.375f;
        g.m_wrapy = true;
        g.m_pixels[7].u = 1.0f / 3; // not a whole number of 2^-16: within 2^-16
        g.m_pixels[8].pos.x = 0.1f; // not a whole number of 2^-e: within 2^-e
        ASSERT_TRUE(g.Save(Path("r").c_str(), codec));

        GeoImage back;
        // Set beforehand to show that the flags byte of the file clears a wrap flag as well as
        // setting one.
        back.m_wrapx = true;
        ASSERT_TRUE(back.Load(Path("r").c_str()));
        ASSERT_EQ(back.m_width, 9);
        ASSERT_EQ(back.m_height, 6);
        EXPECT_TRUE(back.m_complete);
        EXPECT_FALSE(back.m_wrapx);
        EXPECT_TRUE(back.m_wrapy);
        EXPECT_EQ(back.m_error, 0.375f);
        // Largest magnitude 2 gives e = 29.
        for (int i = 0; i < 54; ++i)
        {
            const GeoPixel &a = g.m_pixels[i], &b = back.m_pixels[i];
            if (i == 8)
                EXPECT_NEAR(b.pos.x, a.pos.x, std::ldexp(1.0, -29));
            else
                EXPECT_EQ(b.pos.x, a.pos.x);
            EXPECT_EQ(b.pos.y, a.pos.y);
            EXPECT_EQ(b.pos.z, a.pos.z);
            if (i == 7)
                EXPECT_NEAR(b.u, a.u, 1.0 / 65536);
            else
                EXPECT_EQ(b.u, a.u);
            EXPECT_EQ(b.v, a.v);
            // Normals are stored to 2^-16 and renormalised on loading.
            EXPECT_NEAR(b.normal.y, 0.6f, 1e-4);
            EXPECT_NEAR(b.normal.z, 0.8f, 1e-4);
            EXPECT_NEAR(Length(b.normal), 1.0f, 1e-6);
        }
        // The box of g dates from Sample, before pixel 8 was changed. It still holds because the
        // other rows keep x = 2 and x = 0 remains the minimum.
        EXPECT_EQ(back.m_min, g.m_min);
        EXPECT_EQ(back.m_max, g.m_max);
    }
}

// Fixed-point values are truncated toward zero, not rounded: a fraction of
// a step below a whole step, either side of zero, reads back as the whole
// step nearer zero; exact to the bit, not within a step.
TEST_F(FileTest, FixedPointTruncatesTowardZero)
{
    const float step = 1.0f / 65536;
    struct Case
    {
        float stored, read;
    } cases[] = {
        {0.75f * step, 0}, {-0.75f * step, 0}, {2.5f * step, 2 * step}, {-2.5f * step, -2 * step},
    };
    // One row of four pixels, one for each case. v takes the negated value, so both channels see
    // both signs; a result of -0 compares equal to 0.
    GeoImage g = Sample(4, 1);
    for (int i = 0; i < 4; ++i)
    {
        g.m_pixels[i].u = cases[i].stored;
        g.m_pixels[i].v = -cases[i].stored;
    }
    // The error field uses the same 2^-16 step as u and v, so 2.5 steps must come back as 2.
    // Rounding down instead of toward zero would differ only for negative values: -2.5 steps would
    // give -3.
    g.m_error = 2.5f * step;
    ASSERT_TRUE(g.Save(Path("t").c_str(), CODEC_FLAT));
    GeoImage back;
    ASSERT_TRUE(back.Load(Path("t").c_str()));
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(back.m_pixels[i].u, cases[i].read) << i;
        EXPECT_EQ(back.m_pixels[i].v, -cases[i].read) << i;
    }
    EXPECT_EQ(back.m_error, 2 * step);
}

TEST_F(FileTest, ChannelLayouts)
{
    // A 3 x 3 grid on z = 0 (normals computed: (0, 0, -1)), stored with e = 4.
    auto stored = [](int channels) {
        Codec codec;
        codec.Init(3, 3, channels, 32);
        for (int i = 0; i < 9; ++i)
        {
            // With exponent 4 a stored 16 is 16 / 2^4 = 1, so the grid has unit spacing.
            codec.m_channels[0][(size_t)i] = (i % 3) * 16;
            codec.m_channels[1][(size_t)i] = (i / 3) * 16;
            codec.m_channels[2][(size_t)i] = 0;
            // Channels from 3 up hold 16.16 values that name their own origin: channel 6 at sample
            // 2 reads back as 62. A swapped or shifted channel therefore shows up in the
            // comparison.
            for (int c = 3; c < channels; ++c)
                codec.m_channels[(size_t)c][(size_t)i] = (c * 10 + i) * 65536;
        }
        return codec;
    };
    struct Case
    {
        int channels;
        bool computed; // normals from the triangles
        int uChannel, vChannel; // stored channel of u and v, -1 for 0
    };
    // Three channels are positions alone, and five add u and v directly behind them. Six add a
    // normal instead, and eight have the normal in channels 3 to 5 with u and v after it.
    for (Case c : {Case{3, true, -1, -1}, Case{5, true, 3, 4}, Case{6, false, -1, -1}, Case{8, false, 6, 7}})
    {
        SCOPED_TRACE(c.channels);
        Codec codec = stored(c.channels);
        std::string path = CraftFile("c", FileHeader(2, 0, 4, 0), codec);
        GeoImage g;
        ASSERT_TRUE(g.Load(path.c_str()));
        ASSERT_EQ(g.m_width, 3);
        for (int i = 0; i < 9; ++i)
        {
            const GeoPixel& p = g.m_pixels[i];
            EXPECT_EQ(p.pos, Vec3((float)(i % 3), (float)(i / 3), 0));
            EXPECT_EQ(p.u, c.uChannel < 0 ? 0.0f : (float)(c.uChannel * 10 + i));
            EXPECT_EQ(p.v, c.vChannel < 0 ? 0.0f : (float)(c.vChannel * 10 + i));
            // A stored normal is scaled to unit length on loading. Sample 0 holds (30, 40, 50),
            // whose length is about 70.71, so z must be about 0.7071.
            if (c.computed)
                EXPECT_EQ(p.normal, Vec3(0, 0, -1));
            else
                EXPECT_NEAR(p.normal.z, (50.0 + i) / Length(Vec3(30.0f + i, 40.0f + i, 50.0f + i)), 1e-6);
        }
    }
}

TEST_F(FileTest, UnsupportedChannelCountsAreIndecipherable)
{
    for (int channels : {1, 4, 7, 9})
    {
        Codec codec;
        codec.Init(2, 2, channels, 32);
        std::string path = CraftFile("x", FileHeader(2, 0, 0, 0), codec);
        // A 1 x 1 image differs from the 2 x 2 file, so a load that resized the image before
        // refusing the channel count would be noticed.
        GeoImage g(1, 1);
        g.m_pixels[0] = GeoPixel();
        CaptureStderr();
        EXPECT_FALSE(g.Load(path.c_str()));
        EXPECT_EQ(GetCapturedStderr(), "GeoImage::Load: file " + path + " indecipherable\n");
        EXPECT_EQ(g.m_width, 1); // unchanged
    }
}

TEST_F(FileTest, OlderVersions)
{
    Codec codec;
    codec.Init(2, 2, 6, 32);
    for (int i = 0; i < 4; ++i)
    {
        // The samples are -4, -1, 2 and 5. Version 1 with exponent 1 reads them as -2, -0.5, 1 and
        // 2.5, while the older versions take them as they stand.
        codec.m_channels[0][(size_t)i] = 3 * i - 4;
        codec.m_channels[5][(size_t)i] = 65536;
    }
    struct Case
    {
        int version;
        double scale; // position multiplier
        float error;
        size_t streamOffset;
    };
    // Version 1: error 2.0, e = 1; versions 0 and below: unscaled, error 0.
    for (Case c : {Case{1, 0.5, 2.0f, 16}, Case{0, 1.0, 0.0f, 8}, Case{-5, 1.0, 0.0f, 8}})
    {
        SCOPED_TRACE(c.version);
        // The same arguments go in for every version, but the header gets only the fields that
        // version has: 16 bytes for version 1, without flags, and 8 bytes, magic and version, for
        // 0 and below.
        Bytes header = FileHeader(c.version, 2 * 65536, 1, 0);
        ASSERT_EQ(header.size(), c.streamOffset);
        std::string path = CraftFile("v", header, codec);
        GeoImage g;
        g.m_wrapx = true; // no flags byte: the wrap flags stay
        ASSERT_TRUE(g.Load(path.c_str()));
        EXPECT_TRUE(g.m_wrapx);
        EXPECT_FALSE(g.m_wrapy);
        EXPECT_EQ(g.m_error, c.error);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(g.m_pixels[i].pos.x, (float)((3 * i - 4) * c.scale));
    }
}

TEST_F(FileTest, EmptyImageSavesButDoesNotLoad)
{
    for (int codec : {CODEC_FLAT, CODEC_PYRAMID})
    {
        // Zero rows and five columns; the messages put width first, hence 5x0. Height 0 is below
        // the pyramid's minimum of 4, so that codec falls back to flat and saving still succeeds.
        GeoImage g(0, 5);
        CaptureStderr();
        EXPECT_TRUE(g.Save(Path("empty").c_str(), codec));
        EXPECT_EQ(GetCapturedStderr(),
                  codec == CODEC_PYRAMID ? "Codec::Save: reverting to CODEC_FLAT for 5x0\n" : "");
        GeoImage back;
        CaptureStderr();
        EXPECT_FALSE(back.Load(Path("empty").c_str()));
        EXPECT_EQ(GetCapturedStderr(), "Codec::Load: invalid image dimensions (5x0x8x32bpp)\n");
    }
}

TEST_F(FileTest, UnknownCodecLeavesTheTargetAsItWas)
{
    GeoImage g = Sample(4, 4);
    for (int codec : {0, 3})
    {
        WriteFile(Path("old"), Bytes(100, 'x')); // a file that existed stays as it was
        CaptureStderr();
        EXPECT_FALSE(g.Save(Path("old").c_str(), codec));
        EXPECT_EQ(GetCapturedStderr(), "Codec::Save: unknown codec " + std::to_string(codec) + "\n");
        EXPECT_EQ(ReadFile(Path("old")), Bytes(100, 'x'));
        CaptureStderr();
        EXPECT_FALSE(g.Save(Path("new").c_str(), codec));
        GetCapturedStderr();
        EXPECT_FALSE(FileExists(Path("new")));
        // Checked after both saves, and dot files are listed too, so a leftover with a hidden name
        // would also fail here.
        EXPECT_EQ(Names(), std::vector<std::string>{"old"}); // no temporary file left
    }
}

TEST_F(FileTest, SaveReplacesLongerFile)
{
    GeoImage g = Sample(4, 4);
    ASSERT_TRUE(g.Save(Path("fresh").c_str(), CODEC_PYRAMID));
    Bytes fresh = ReadFile(Path("fresh"));
    // Ten times the new length makes a tail of old bytes visible if the file were merely
    // overwritten in place. The comparison also relies on two saves of one image giving identical
    // bytes.
    WriteFile(Path("old"), Bytes(fresh.size() * 10, 0xAB));
    ASSERT_TRUE(g.Save(Path("old").c_str(), CODEC_PYRAMID));
    EXPECT_EQ(ReadFile(Path("old")), fresh);
}

TEST_F(FileTest, OpenFailures)
{
    GeoImage g = Sample(4, 4);
    std::string missing = Path("no/such/file");
    CaptureStderr();
    EXPECT_FALSE(g.Load(missing.c_str()));
    EXPECT_FALSE(g.Save(missing.c_str(), CODEC_FLAT));
    // The stated line, then the cause.
    EXPECT_EQ(GetCapturedStderr(), "GeoImage::Load: could not open file " + missing +
                                       "\nGeoImage::Save: could not open file " + missing +
                                       "\nGeoImage::Save: " + missing + ": cannot create a file in " +
                                       Path("no/such") + ": No such file or directory\n");
    // A failed open leaves the image's size as it was.
    EXPECT_EQ(g.m_width, 4);
}

TEST_F(FileTest, WriteFailureIsNotSuccess)
{
    GeoImage g = Sample(4, 4);
    // A device: the header write fails, and the device is not removed.
    CaptureStderr();
    EXPECT_FALSE(g.Save("/dev/full", CODEC_FLAT));
    EXPECT_EQ(GetCapturedStderr(), "GeoImage::Save: No space left on device\n");
    EXPECT_TRUE(FileExists("/dev/full"));

    // A file size limit that admits the header but not the codec stream,
    // which fails in the final gzip close: no file appears.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise a hard limit
    // again. The limit also covers the file that collects stderr, where the 28 bytes of the
    // expected message still fit in 40.
    small.rlim_cur = 40;
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write fails with EFBIG instead, and that is the error Save reports.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureStderr();
    bool ok = g.Save(Path("limited").c_str(), CODEC_FLAT);
    std::string err = GetCapturedStderr();
    // Restored before the checks, because failure output redirected to a file would fall under the
    // limit as well.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Codec::Save: File too large\n");
    EXPECT_FALSE(FileExists(Path("limited")));
}

TEST_F(FileTest, OutOfRangeValuesAreClampedWithWarning)
{
    GeoImage g = Sample(4, 4);
    g.m_pixels[0].u = 40000.0f;
    g.m_pixels[1].v = -1e9f;
    g.m_pixels[2].u = NAN;
    g.m_pixels[3].pos.x = INFINITY;
    std::string path = Path("clamp");
    CaptureStderr();
    ASSERT_TRUE(g.Save(path.c_str(), CODEC_PYRAMID));
    // One count covers all four values, in u, v and a position.
    EXPECT_EQ(GetCapturedStderr(), "GeoImage::Save: 4 values of " + path + " out of range, clamped\n");
    GeoImage back;
    ASSERT_TRUE(back.Load(path.c_str()));
    // The largest stored value, (2^31 - 1) / 65536, is just under 32768 and rounds to it as a
    // float. The lower end, -2^31 / 65536, is exactly -32768.
    EXPECT_FLOAT_EQ(back.m_pixels[0].u, 32768.0f);
    EXPECT_FLOAT_EQ(back.m_pixels[1].v, -32768.0f);
    EXPECT_EQ(back.m_pixels[2].u, 0.0f);
    EXPECT_GT(back.m_pixels[3].pos.x, g.m_pixels[15].pos.x); // saturated at the top of the range
    // The infinite position must not influence the exponent. The largest finite magnitude is 1,
    // giving e = 30 and a range that ends just under 2, so pixel 15 is still exact and its x of
    // 0.75 lies below the saturated one.
    EXPECT_EQ(back.m_pixels[15].pos, g.m_pixels[15].pos);
}

TEST_F(FileTest, SaveBeyondTheLoadLimitWritesAndSaysSo)
{
    // The file is sound: written, and read where the limit allows it.
    GeoImage g = Sample(64, 32);
    const std::string path = Path("big");
    const uint64_t need = CodecLoadBytes(CODEC_PYRAMID, 64, 32, 8, sizeof(GeoPixel));
    size_t previous = g_codecMaxBytes;
    // One byte below the need is refused and exactly the need is accepted, which fixes the limit
    // as inclusive. The need includes the GeoPixel array as well as the codec's own memory.
    g_codecMaxBytes = (size_t)need - 1;
    CaptureStderr();
    bool saved = g.Save(path.c_str(), CODEC_PYRAMID);
    std::string err = GetCapturedStderr();
    GeoImage back;
    CaptureStderr();
    bool refused = !back.Load(path.c_str());
    GetCapturedStderr();
    g_codecMaxBytes = (size_t)need;
    bool loaded = back.Load(path.c_str());
    // The limit is a global shared with other tests, so it is restored before an assertion can
    // leave this one.
    g_codecMaxBytes = previous;
    EXPECT_TRUE(saved);
    EXPECT_EQ(err, "GeoImage::Save: loading " + path + " takes " + std::to_string(need) +
                       " bytes, above this process's limit of " + std::to_string(need - 1) +
                       " (GEOIMAGE_MAX_BYTES)\n");
    EXPECT_TRUE(refused);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(back.m_pixels[64 * 32 - 1].pos, g.m_pixels[64 * 32 - 1].pos);
}

TEST_F(FileTest, DashMeansTheStandardStreams)
{
    GeoImage g = Sample(5, 4);
    std::string path = Path("stdout");
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    // Test output still buffered in stdout would otherwise be flushed into the image file after
    // the redirection.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    close(file);
    bool saved_ok = g.Save("-", CODEC_PYRAMID);
    // Standard output returns before the result is asserted, so a failure message reaches the real
    // output and not the image file.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_TRUE(saved_ok);

    file = open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    saved = dup(STDIN_FILENO);
    dup2(file, STDIN_FILENO);
    close(file);
    GeoImage back;
    bool loaded = back.Load("-");
    // Load leaves the standard input open.
    bool stillOpen = fcntl(STDIN_FILENO, F_GETFD) != -1;
    // This has to follow the fcntl check, because dup2 makes the descriptor valid again even if
    // Load had closed it.
    dup2(saved, STDIN_FILENO);
    close(saved);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(stillOpen);
    ASSERT_EQ(back.m_width, 5);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(back.m_pixels[i].pos, g.m_pixels[i].pos);
}

TEST_F(FileTest, LoadEmptiesValidityFirst)
{
    GeoImage g = Sample(4, 4);
    Silhouette s;
    g.ExtractSilhouette(0, 0, 5, s, false, true);
    ASSERT_EQ(g.m_valid.size(), 1u);
    CaptureStderr();
    // The file does not exist, so nothing is read, yet the cached face normals no longer count as
    // valid. The cache is dropped before the open is attempted, and a failed load costs a
    // recomputation at the next silhouette that needs them.
    EXPECT_FALSE(g.Load(Path("missing").c_str()));
    GetCapturedStderr();
    EXPECT_TRUE(g.m_valid.empty());
}

} // namespace
