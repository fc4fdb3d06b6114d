#pragma once
// Helpers for the file and codec tests: a private scratch directory, whole-file
// reads and writes, gzip in memory, and hand-built GeoImage files.

#include <octree-engine/geoimage/Codec.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace octree_engine;

using Bytes = std::vector<unsigned char>;

// A directory of its own per test, removed with everything in it.
class ScratchDir : public ::testing::Test
{
protected:
    std::string m_dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/geoimage-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // Removed in process: a shell started from a test that holds gigabytes
    // may fail to fork, and a directory left behind is not seen until /tmp
    // fills up. Deepest entries first, without following links.
    void TearDown() override
    {
        if (m_dir.empty())
            return;
        auto remove = [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); };
        EXPECT_EQ(nftw(m_dir.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS), 0) << m_dir;
        EXPECT_NE(access(m_dir.c_str(), F_OK), 0) << m_dir;
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
};

inline Bytes ReadFile(const std::string& path)
{
    Bytes data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty())
    {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

inline bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Decompresses gzip members; stops at the end of the input or at an error.
inline Bytes Gunzip(const unsigned char* data, size_t size)
{
    Bytes out;
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK)
        return out;
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = (uInt)size;
    unsigned char buf[65536];
    for (;;)
    {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        int rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (rc == Z_STREAM_END && z.avail_in > 0)
        {
            inflateReset(&z);
            continue;
        }
        if (rc != Z_OK)
            break;
    }
    inflateEnd(&z);
    return out;
}

inline Bytes Gzip(const Bytes& data)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, data.size()) + 32);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

inline void Put32(Bytes& b, uint32_t v)
{
    b.push_back((unsigned char)(v >> 24));
    b.push_back((unsigned char)(v >> 16));
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// A decompressed codec stream header.
inline Bytes StreamHeader(int codec, int width, int height, int channels, int bits)
{
    Bytes b;
    Put32(b, (uint32_t)codec);
    Put32(b, (uint32_t)width);
    Put32(b, (uint32_t)height);
    Put32(b, (uint32_t)channels);
    b.push_back((unsigned char)bits);
    return b;
}

// A GeoImage file header of the given version (fields as far as it has them).
inline Bytes FileHeader(int version, int32_t error16, int32_t exponent, unsigned char flags)
{
    Bytes b = {'q', 'G', 'E', 'O'};
    Put32(b, (uint32_t)version);
    if (version >= 1)
    {
        Put32(b, (uint32_t)error16);
        Put32(b, (uint32_t)exponent);
    }
    if (version >= 2)
        b.push_back(flags);
    return b;
}

inline Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The decompressed bytes Codec::Save writes for `codec` (a file descriptor of
// a scratch file round trip).
inline Bytes SavedStream(Codec& codec, int id, const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(codec.Save(fd, id));
    close(fd);
    Bytes file = ReadFile(path);
    return Gunzip(file.data(), file.size());
}

// Codec::Load of a whole file.
inline bool LoadCodecFile(Codec& codec, const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    bool ok = codec.Load(fd);
    close(fd);
    return ok;
}
