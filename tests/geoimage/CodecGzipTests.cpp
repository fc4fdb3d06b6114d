// The codec's compression layer: what Save writes is a standard gzip stream
// whose decompressed bytes never change, and Load reads every form of stream
// the gzip layer accepts (several members, plain bytes, a cut or damaged
// stream) exactly as zlib's own reader does.
#include "TestFiles.h"

#include <octree-engine/geoimage/GeoImage.h>

#include <climits>
#include <csignal>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

using namespace octree_engine;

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

int32_t Load32Big(const unsigned char* p)
{
    return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3]);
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

// The decompressed bytes of one gzip member at the start of `file`, inflated
// once until the end of the gzip stream, as a reader written from the
// format's description may do it; `used` is the compressed bytes it took.
Bytes InflateOnce(const Bytes& file, size_t& used)
{
    z_stream z{};
    Bytes out;
    used = 0;
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return out;
    z.next_in = const_cast<unsigned char*>(file.data());
    z.avail_in = (uInt)file.size();
    unsigned char buf[65536];
    int ret = Z_OK;
    while (ret == Z_OK)
    {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    }
    EXPECT_EQ(ret, Z_STREAM_END);
    used = file.size() - z.avail_in;
    inflateEnd(&z);
    return out;
}

// Every stream is saved as one gzip member: one inflate to the end of the
// gzip stream takes the whole file and gives the whole stream. The same
// holds when the memory limit sends Save through zlib's streaming writer.
TEST_F(CodecGzipTest, SavedStreamsKeepTheirBytes)
{
    const size_t savedLimit = g_codecMaxBytes;
    for (const StreamCase& c : STREAM_CASES)
    for (bool streaming : {false, true})
    {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(streaming ? "streaming writer" : "one libdeflate call");
        g_codecMaxBytes = streaming ? c.size : savedLimit;
        Codec codec;
        codec.Init(c.width, c.height, c.channels, c.bits);
        Fill(codec, c.content, (uint32_t)(&c - STREAM_CASES) + 1);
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
        size_t used = 0;
        EXPECT_EQ(InflateOnce(file, used), stream) << "one member holds the whole stream";
        EXPECT_EQ(used, file.size());
    }
    g_codecMaxBytes = savedLimit;
}

// ---------------------------------------------------------------------------
// Reading: every section below is loaded from a file, through a pipe, and with
// a memory limit too small to hold it whole (the streaming path); each must
// give what zlib's gzip layer makes of it.

// A flat stream of one 32-bit channel, W x H, with values that compress.
Bytes FlatStream(int width, int height)
{
    Bytes b = StreamHeader(CODEC_FLAT, width, height, 1, 32);
    for (int i = 0; i < width * height; ++i)
        Put32(b, (uint32_t)(i * 7 % 1000 + (i / 97) * 3));
    return b;
}

// gzip members of raw[cuts[k], cuts[k+1]), one per piece (empty ones too).
Bytes Members(const Bytes& raw, std::vector<size_t> cuts)
{
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(raw.size());
    Bytes out;
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
        out = Concat(out, Gzip(Bytes(raw.begin() + (long)cuts[k], raw.begin() + (long)cuts[k + 1])));
    return out;
}

// What gzread delivers, read as earlier versions of Load read: 16 KiB calls
// on an 8 KiB buffer, stopping at the end or at the first failed call.
struct GzResult
{
    Bytes bytes;
    bool failed = false;
    bool cut = false; // the input ended inside a member (gzerror's "unexpected end of file")
};
GzResult GzReadSection(const std::string& path)
{
    GzResult r;
    gzFile z = gzopen(path.c_str(), "r");
    gzbuffer(z, 8192);
    unsigned char buf[16384];
    int n;
    while ((n = gzread(z, buf, sizeof buf)) > 0)
        r.bytes.insert(r.bytes.end(), buf, buf + n);
    r.failed = n < 0;
    int code = Z_OK;
    gzerror(z, &code);
    r.cut = code == Z_BUF_ERROR;
    gzclose(z);
    return r;
}

// Codec::Load from the read end of a pipe that a thread fills with `data`.
bool LoadFromPipe(Codec& codec, const Bytes& data)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size())
        {
            ssize_t n = write(fds[1], data.data() + done, data.size() - done);
            if (n <= 0)
                break; // the reader stopped early and closed its end
            done += (size_t)n;
        }
        close(fds[1]);
    });
    bool ok = codec.Load(fds[0]);
    close(fds[0]);
    writer.join();
    return ok;
}

struct LoadResult
{
    bool ok;
    bool complete;
    std::string err;
    std::vector<int32_t> values;
};

enum Route
{
    FROM_FILE,
    FROM_PIPE,
    STREAMING, // a memory limit that leaves no room for the whole section
};

LoadResult LoadSection(const std::string& path, const Bytes& section, Route route)
{
    Codec codec;
    LoadResult r;
    const size_t savedLimit = g_codecMaxBytes;
    if (route == STREAMING)
        g_codecMaxBytes = (size_t)CodecLoadBytes(CODEC_FLAT, 300, 100, 1, 0) + 4096; // the raster fits, the section does not
    signal(SIGPIPE, SIG_IGN);
    CaptureStderr();
    r.ok = route == FROM_PIPE ? LoadFromPipe(codec, section) : LoadCodecFile(codec, path);
    r.err = GetCapturedStderr();
    g_codecMaxBytes = savedLimit;
    r.complete = codec.m_ok;
    if (r.ok)
        r.values = codec.m_channels[0];
    return r;
}

TEST_F(CodecGzipTest, ReadsWhatZlibsGzipLayerReads)
{
    const int W = 300, H = 100;
    const Bytes raw = FlatStream(W, H);
    const Bytes one = Gzip(raw);
    Bytes extra = raw;
    for (int i = 0; i < 40000; ++i)
        Put32(extra, (uint32_t)i);
    const Bytes split = Members(raw, {1, 5, 17, 18, 18, 1002, 65539, 100000});
    // The member of raw[65539, 100000), well behind the header's members.
    const size_t later = Members(Bytes(raw.begin(), raw.begin() + 65539), {1, 5, 17, 18, 18, 1002}).size();
    const size_t laterSize = Gzip(Bytes(raw.begin() + 65539, raw.begin() + 100000)).size();

    // Header-CRC member: FLG.FHCRC and the CRC-16 of the 10-byte header
    // inserted behind it; zlib checks it, so a wrong one is a damaged stream.
    auto withHeaderCrc = [&](bool right, Bytes m) {
        m[3] |= 0x02;
        uint32_t crc = (uint32_t)crc32(0, m.data(), 10);
        uint16_t crc16 = (uint16_t)(right ? crc : crc ^ 0x5555);
        m.insert(m.begin() + 10, {(unsigned char)crc16, (unsigned char)(crc16 >> 8)});
        return m;
    };
    auto damaged = [](Bytes b, size_t at, size_t n) {
        for (size_t i = at; i < at + n && i < b.size(); ++i)
            b[i] ^= 0x5A;
        return b;
    };

    struct Case
    {
        const char* name;
        Bytes section;
        const char* err; // expected messages
    };
    const Case cases[] = {
        {"one member", one, ""},
        {"several members, cut anywhere, one empty", split, ""},
        {"plain bytes", raw, ""},
        {"bytes after the last member are ignored", Concat(one, Bytes(5000, 'x')), ""},
        {"one stray byte after the member", Concat(one, Bytes{0x1f}), ""},
        {"a member holding more than the raster needs", Gzip(extra), ""},
        {"member whose header CRC matches", withHeaderCrc(true, one), ""},
        // A later member's header is read by libdeflate, which skips the
        // header CRC: it must still be checked, as zlib checks it.
        {"later member whose header CRC matches",
         Concat(Gzip(Bytes(raw.begin(), raw.begin() + 65539)),
                withHeaderCrc(true, Gzip(Bytes(raw.begin() + 65539, raw.end())))),
         ""},
        {"later member whose header CRC does not match",
         Concat(Gzip(Bytes(raw.begin(), raw.begin() + 65539)),
                withHeaderCrc(false, Gzip(Bytes(raw.begin() + 65539, raw.end())))),
         "Codec::ReadInt: corrupt compressed data\n"},
        // Every value arrives, but not the check of them: not whole.
        {"cut inside the trailer", Bytes(one.begin(), one.end() - 3), "Codec::ReadInt: premature EOF\n"},
        {"cut in the payload", Bytes(one.begin(), one.begin() + (long)one.size() * 3 / 5),
         "Codec::ReadInt: premature EOF\n"},
        {"cut in a later member", Bytes(split.begin(), split.end() - 400), "Codec::ReadInt: premature EOF\n"},
        {"plain bytes, cut", Bytes(raw.begin(), raw.begin() + 50001), "Codec::ReadInt: premature EOF\n"},
        {"damaged data", damaged(one, one.size() / 2, 64), "Codec::ReadInt: corrupt compressed data\n"},
        {"damaged check value", damaged(one, one.size() - 6, 1), "Codec::ReadInt: corrupt compressed data\n"},
        {"damaged later member", damaged(split, later + laterSize / 2, 32), "Codec::ReadInt: corrupt compressed data\n"},
        {"member whose header CRC does not match", withHeaderCrc(false, one),
         "Codec::ReadInt: corrupt compressed data\nCodec::Load: unknown codec 0\n"},
        {"empty section", Bytes{}, "Codec::ReadInt: premature EOF\nCodec::Load: unknown codec 0\n"},
        {"gzip header cut short", Bytes(one.begin(), one.begin() + 6),
         "Codec::ReadInt: premature EOF\nCodec::Load: unknown codec 0\n"},
    };

    for (const Case& c : cases)
    {
        const std::string path = Path("section");
        WriteFile(path, c.section);
        const GzResult ref = GzReadSection(path);
        for (Route route : {FROM_FILE, FROM_PIPE, STREAMING})
        {
            SCOPED_TRACE(::testing::Message() << c.name << ", route " << route);
            LoadResult r = LoadSection(path, c.section, route);
            EXPECT_EQ(r.err, c.err);
            const bool headerArrived = ref.bytes.size() >= 17;
            ASSERT_EQ(r.ok, headerArrived);
            if (!r.ok)
                continue;
            const bool whole = ref.bytes.size() >= raw.size() && !ref.failed && !ref.cut;
            EXPECT_EQ(r.complete, whole);
            ASSERT_EQ(r.values.size(), (size_t)(W * H));
            if (whole)
            {
                EXPECT_TRUE(std::equal(raw.begin(), raw.end(), ref.bytes.begin()));
            }
            // Every value that gzread delivered whole (the raster, or what a
            // damaged member decodes to ahead of the damage being found),
            // then zeros. Damaged data loses what came in the read that met
            // the damage, whose size differs a little between the readers.
            const size_t delivered = (std::min(ref.bytes.size(), raw.size()) - 17) / 4;
            const size_t sure = ref.failed ? (delivered > 8192 ? delivered - 8192 : 0) : delivered;
            for (size_t i = 0; i < sure; ++i)
                ASSERT_EQ(r.values[i], Load32Big(ref.bytes.data() + 17 + 4 * i)) << "value " << i;
            if (ref.failed)
            {
                EXPECT_EQ(r.values.back(), 0);
            }
            else
            {
                for (size_t i = delivered + 1; i < r.values.size(); ++i)
                    ASSERT_EQ(r.values[i], 0) << "value " << i;
            }
        }
    }
}

TEST_F(CodecGzipTest, StandardStreamsThroughPipes)
{
    // "-" names standard output and input; as pipes, neither can be sized or
    // sought. An image of several gzip members goes out through one pipe and
    // comes back through another.
    GeoImage g(300, 310);
    for (int i = 0; i < 300 * 310; ++i)
        g.m_pixels[i] = GeoPixel(Vec3((float)(i % 310), (float)(i / 310), (float)(i * 37 % 1000) / 8), Vec3(0, 0, 1),
                                 (float)(i % 7), 0.5f);
    g.ComputeDerived(false);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Bytes file;
    std::thread reader([&] {
        unsigned char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            file.insert(file.end(), buf, buf + n);
        close(out[0]);
    });
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    bool savedOk = g.Save("-", CODEC_PYRAMID);
    dup2(saved, STDOUT_FILENO); // closes the last write end: the reader sees the end
    close(saved);
    reader.join();
    ASSERT_TRUE(savedOk);
    ASSERT_GT(file.size(), 17u);

    int in[2];
    ASSERT_EQ(pipe(in), 0);
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        size_t done = 0;
        while (done < file.size())
        {
            ssize_t n = write(in[1], file.data() + done, file.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        close(in[1]);
    });
    saved = dup(STDIN_FILENO);
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    GeoImage back;
    bool loaded = back.Load("-");
    dup2(saved, STDIN_FILENO);
    close(saved);
    writer.join();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(back.m_complete);
    ASSERT_EQ(back.m_width, 310);
    ASSERT_EQ(back.m_height, 300);
    for (int i = 0; i < 300 * 310; ++i)
        ASSERT_EQ(back.m_pixels[i].pos, g.m_pixels[i].pos) << i;
}

TEST_F(CodecGzipTest, ReadsOneLargeMemberAsEarlierVersionsWrote)
{
    // Earlier versions wrote one member for the whole stream: larger than the
    // members Save writes now, whether or not anything follows it.
    Codec codec;
    codec.Init(700, 500, 1, 32);
    Fill(codec, SMOOTH, 5);
    const Codec original = codec;
    const Bytes stream = SavedStream(codec, CODEC_FLAT, Path("new"));
    ASSERT_GT(stream.size(), CODEC_MEMBER_BYTES);
    const Bytes one = Gzip(stream);
    for (const Bytes& section : {one, Concat(one, Bytes{'t', 'a', 'i', 'l', 0, 0, 0, 0})})
    {
        SCOPED_TRACE(section.size());
        WriteFile(Path("old"), section);
        Codec loaded;
        CaptureStderr();
        EXPECT_TRUE(LoadCodecFile(loaded, Path("old")));
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_TRUE(loaded.m_ok);
        EXPECT_EQ(loaded.m_channels, original.m_channels);
    }
}

TEST_F(CodecGzipTest, CutAtEveryLengthOfSeveralMembers)
{
    // Each prefix gives exactly the bytes zlib's gzip layer gives, whichever
    // member, header or trailer the cut falls in.
    const Bytes raw = FlatStream(7, 5);
    const Bytes section = Members(raw, {3, 17, 40, 40, 90});
    for (size_t length = 0; length <= section.size(); ++length)
    {
        SCOPED_TRACE(length);
        const Bytes cut(section.begin(), section.begin() + (long)length);
        const std::string path = Path("cut");
        WriteFile(path, cut);
        const GzResult ref = GzReadSection(path);
        ASSERT_FALSE(ref.failed);
        LoadResult r = LoadSection(path, cut, FROM_FILE);
        ASSERT_EQ(r.ok, ref.bytes.size() >= 17) << r.err;
        if (!r.ok)
            continue;
        EXPECT_EQ(r.complete, ref.bytes.size() >= raw.size() && !ref.cut);
        std::vector<int32_t> expected(35, 0);
        for (size_t i = 0; i < 35; ++i)
        {
            unsigned char v[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < 4; ++k)
                if (17 + 4 * i + k < ref.bytes.size())
                    v[k] = ref.bytes[17 + 4 * i + k];
            expected[i] = (int32_t)Load32Big(v);
        }
        EXPECT_EQ(r.values, expected);
    }
}

#if defined(__SANITIZE_ADDRESS__)
const bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool SANITIZED_BUILD = true;
#else
const bool SANITIZED_BUILD = false;
#endif
#else
const bool SANITIZED_BUILD = false;
#endif

TEST_F(CodecGzipTest, ReadingTheWholeSectionStaysWithinTheLoadLimit)
{
    // Under RLIMIT_DATA of what the process uses plus the limit, a load
    // succeeds both when the limit is exactly the load's count (no room for
    // the section: the streaming path) and when it leaves room for the
    // section and a member (libdeflate's path): what either path holds
    // beyond the count is within what the limit left it.
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "the sanitizer's allocator has overheads of its own";
    struct Case
    {
        int codec, width, height, channels;
        Content content;
    };
    uint32_t seed = 11;
    for (Case c : {Case{CODEC_PYRAMID, 512, 512, 8, SMOOTH}, Case{CODEC_FLAT, 300, 300, 3, RANDOM}})
    {
        Codec codec;
        codec.Init(c.width, c.height, c.channels, 32);
        Fill(codec, c.content, seed++);
        const Codec original = codec;
        const std::string path = Path("limit");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(codec.Save(fd, c.codec));
        close(fd);
        const uint64_t count = CodecLoadBytes(c.codec, c.width, c.height, c.channels, 0);
        for (uint64_t room : {(uint64_t)0, (uint64_t)16 << 20})
        {
            SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels << ", room "
                                              << room);
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0)
            {
                long page = sysconf(_SC_PAGE_SIZE);
                unsigned long long fields[6] = {};
                FILE* f = fopen("/proc/self/statm", "r");
                if (!f || fscanf(f, "%llu %llu %llu %llu %llu %llu", &fields[0], &fields[1], &fields[2],
                                 &fields[3], &fields[4], &fields[5]) != 6)
                    _exit(10);
                fclose(f);
                int in = open(path.c_str(), O_RDONLY);
                struct rlimit limit;
                getrlimit(RLIMIT_DATA, &limit);
                limit.rlim_cur = fields[5] * (uint64_t)page + count + room;
                if (in < 0 || setrlimit(RLIMIT_DATA, &limit) != 0)
                    _exit(11);
                g_codecMaxBytes = (size_t)(count + room);
                Codec loaded;
                if (!loaded.Load(in) || !loaded.m_ok)
                    _exit(12);
                _exit(loaded.m_channels == original.m_channels ? 0 : 13);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

} // namespace
