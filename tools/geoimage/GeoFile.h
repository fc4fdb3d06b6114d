#pragma once
// What a GeoImage file says about itself beyond what GeoImage::Load keeps:
// its header fields, the codec stream's own header, and whether the
// compressed pixel data is whole. The file format is the one GeoImage reads
// and writes (geoimage/GeoImage.h): "qGEO", version, then for versions 1 and
// 2 the 16.16 error and the position exponent, for version 2 a flags byte,
// then one gzip stream: codec id, width, height, channels (4 bytes each),
// bits per sample (1 byte) and the payload.

#include <cstdint>
#include <string>

struct GeoFileInfo
{
    int m_version = 0;  // as stored; a negative one is read as 0
    double m_error = 0; // 0 for version 0
    bool m_hasExponent = false;
    int m_exponent = 0;       // positions are stored times 2^m_exponent
    int m_flags = 0;          // bit 0 wrap x, bit 1 wrap y (version 2)
    long m_streamOffset = 0;  // where the gzip stream starts
    bool m_compressed = true; // false: the stream is plain bytes (the gzip layer passes them)
    int m_codec = 0;          // codec stream header, valid when ReadGeoFileInfo is true
    int m_width = 0, m_height = 0, m_channels = 0, m_bits = 0;
};

// Reads both headers. False when it cannot: `problem` then says why
// (missing, not a GeoImage, newer version, ends inside a header) and
// `truncated` whether the file simply ended too soon. Prints nothing.
bool ReadGeoFileInfo(const char* path, GeoFileInfo& info, std::string& problem, bool& truncated);

// Payload bytes a stream with this header decompresses to after its 17-byte
// header: every sample once, plus the pyramid's block size.
uint64_t ExpectedPayloadBytes(const GeoFileInfo& info);

// Decompresses the stream up to the first byte past the header's promise
// (data beyond it is not read) and compares its length with the promise. Returns true when it is whole; otherwise `problem` says what is
// wrong and `truncated` whether the data ends too soon (as opposed to
// being corrupt).
bool CheckStream(const char* path, const GeoFileInfo& info, std::string& problem, bool& truncated);

// "flat", "pyramid", or "unknown".
const char* CodecName(int codec);

// What the stored channels hold: "pos", "pos, u, v", "pos, normal",
// "pos, normal, u, v", or "unknown".
const char* ChannelMeaning(int channels);
