/*
 * Reads the headers of a GeoImage file and checks that its pixel data has the announced length,
 * without decoding any pixels. ReadGeoFileInfo takes the file header from the descriptor, then
 * hands that descriptor to zlib for the codec header. CheckStream opens the file again and relies
 * on the stream offset and sizes found there, so it needs a GeoFileInfo from a successful
 * ReadGeoFileInfo. Both report through a problem text and a truncated flag, which separates a file
 * cut short from one that is damaged or of another kind.
 */
#include "tools/geoimage/GeoFile.h"

#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/FdIo.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

// Joined as unsigned, since shifting a high byte into the sign bit of an int is not sound; the
// cast then restores negatives: FF FF FF FE gives -2.
int32_t BigEndian32(const unsigned char* p)
{
    return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}

} // namespace

const char* CodecName(int codec)
{
    return codec == CODEC_FLAT ? "flat" : codec == CODEC_PYRAMID ? "pyramid" : "unknown";
}

const char* ChannelMeaning(int channels)
{
    switch (channels)
    {
    case 3:
        return "pos";
    case 5:
        return "pos, u, v";
    case 6:
        return "pos, normal";
    case 8:
        return "pos, normal, u, v";
    default:
        return "unknown";
    }
}

bool ReadGeoFileInfo(const char* path, GeoFileInfo& info, std::string& problem, bool& truncated)
{
    truncated = false;
    problem.clear();
    int fd = open(path, O_RDONLY);
    if (fd < 0)
    {
        problem = strerror(errno);
        return false;
    }
    unsigned char head[17];
    // A file of fewer than 4 bytes counts as not a GeoImage, not as truncated.
    if (ReadFully(fd, head, 4) != 4 || memcmp(head, "qGEO", 4) != 0)
        problem = "not a GeoImage file";
    else if (ReadFully(fd, head + 4, 4) != 4)
        problem = "ends inside the header", truncated = true;
    else
    {
        info.m_version = BigEndian32(head + 4);
        if (info.m_version < 0) info.m_version = 0;
        // Magic and version take 8 bytes, error and exponent 8 more, flags 1. A newer version also
        // picks 17 here but is refused before anything is read.
        size_t length = info.m_version >= 2 ? 17 : info.m_version == 1 ? 16 : 8;
        if (info.m_version > 2)
            problem = "version newer than 2";
        else if (ReadFully(fd, head + 8, length - 8) != length - 8)
            problem = "ends inside the header", truncated = true;
        else
        {
            info.m_hasExponent = info.m_version >= 1;
            // 16.16 fixed point: a stored 98304 is 98304 / 65536 = 1.5.
            info.m_error = info.m_hasExponent ? BigEndian32(head + 8) / 65536.0 : 0;
            info.m_exponent = info.m_hasExponent ? BigEndian32(head + 12) : 0;
            info.m_flags = info.m_version >= 2 ? head[16] : 0;
            info.m_streamOffset = (long)length;
        }
    }
    if (!problem.empty())
    {
        close(fd);
        return false;
    }

    // gzclose closes the descriptor.
    gzFile stream = gzdopen(fd, "r");
    if (!stream)
    {
        // A failed gzdopen leaves the descriptor open, so it is still ours to close.
        close(fd);
        problem = "cannot open the pixel data";
        return false;
    }
    unsigned char codec[17];
    int got = gzread(stream, codec, sizeof codec);
    // Asked after the read, when zlib has seen whether a gzip header is there, and before gzclose
    // frees the stream.
    info.m_compressed = !gzdirect(stream);
    // A short read is a cut file only when zlib says the input ended: a small
    // stream is inflated whole by this one read, so a damaged check value or
    // length fails it as well.
    int code = Z_OK;
    const char* message = got < (int)sizeof codec ? gzerror(stream, &code) : nullptr;
    std::string zmessage = message ? message : "";
    gzclose(stream);
    if (got < (int)sizeof codec)
    {
        // Z_OK with too few bytes means that the stream ended properly but holds less than a codec
        // header.
        if (code == Z_OK || code == Z_BUF_ERROR)
        {
            truncated = true;
            problem = "ends inside the pixel data's header";
        }
        else
        {
            size_t colon = zmessage.find(": ");
            problem = "compressed pixel data damaged (" +
                      (colon == std::string::npos ? zmessage : zmessage.substr(colon + 2)) + ")";
        }
        return false;
    }
    // The fields are taken as they stand, even zero or negative; ExpectedPayloadBytes answers 0
    // for such sizes.
    info.m_codec = BigEndian32(codec);
    info.m_width = BigEndian32(codec + 4);
    info.m_height = BigEndian32(codec + 8);
    info.m_channels = BigEndian32(codec + 12);
    info.m_bits = (signed char)codec[16];
    return true;
}

uint64_t ExpectedPayloadBytes(const GeoFileInfo& info)
{
    if (info.m_width < 1 || info.m_height < 1 || info.m_channels < 1 || info.m_bits < 1) return 0;
    uint64_t samples = (uint64_t)info.m_width * (uint64_t)info.m_height * (uint64_t)info.m_channels;
    // A pyramid of 256 x 256 samples, 3 channels and 32 bits gives 8 + 196608 * 4 = 786440 bytes;
    // a flat one lacks the 8.
    return (info.m_codec == CODEC_PYRAMID ? 8 : 0) + samples * (uint64_t)(info.m_bits / 8);
}

bool CheckStream(const char* path, const GeoFileInfo& info, std::string& problem, bool& truncated)
{
    truncated = false;
    problem.clear();
    int fd = open(path, O_RDONLY);
    if (fd < 0 || lseek(fd, info.m_streamOffset, SEEK_SET) != info.m_streamOffset)
    {
        problem = strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    gzFile stream = gzdopen(fd, "r");
    if (!stream)
    {
        close(fd);
        problem = "cannot open the pixel data";
        return false;
    }
    // zlib accepts a buffer size only before the first read.
    gzbuffer(stream, 1 << 17);
    std::vector<unsigned char> block(1 << 17);
    // Reading stops at the first byte past what the header announces: that
    // byte settles the verdict, and the data behind it may be gigabytes.
    const uint64_t expected = 17 + ExpectedPayloadBytes(info);
    // Each request is capped at expected + 1 - total, so total never passes expected + 1. When the
    // length is right, the request for one more byte also takes zlib to the end of the stream,
    // where the gzip check value and length are verified.
    uint64_t total = 0;
    int n;
    while (total <= expected &&
           (n = gzread(stream, block.data(), (unsigned)std::min<uint64_t>(block.size(), expected + 1 - total))) > 0)
        total += (uint64_t)n;
    int code = Z_OK;
    const char* message = gzerror(stream, &code);
    // The text belongs to the stream, so it is copied before gzclose.
    std::string zmessage = message ? message : "";
    gzclose(stream);

    char text[256];
    // zlib's verdict comes before the byte count, because a cut or damaged stream usually falls
    // short as well and would be reported as merely too short.
    if (code == Z_BUF_ERROR)
    {
        truncated = true;
        snprintf(text, sizeof text, "compressed pixel data cut off after %llu of %llu bytes",
                 (unsigned long long)total, (unsigned long long)expected);
    }
    else if (code != Z_OK)
    {
        // gzerror prefixes the stream's name ("<fd:3>: "), which means nothing here.
        size_t colon = zmessage.find(": ");
        snprintf(text, sizeof text, "compressed pixel data damaged (%s)",
                 colon == std::string::npos ? zmessage.c_str() : zmessage.c_str() + colon + 2);
    }
    else if (total < expected)
    {
        // Here zlib found no error: the stream is complete in itself but holds less than its
        // header announces.
        truncated = true;
        snprintf(text, sizeof text, "pixel data ends after %llu of %llu bytes", (unsigned long long)total,
                 (unsigned long long)expected);
    }
    else if (total > expected)
        snprintf(text, sizeof text, "pixel data runs past the %llu bytes the header announces",
                 (unsigned long long)expected);
    else
        return true;
    problem = text;
    return false;
}
