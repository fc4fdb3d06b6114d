#pragma once
// HeightMap: a grey raster of unsigned integer heights, as 8- or 16-bit PNG
// and PGM files carry them, for the geoimage tool's conversions.
//
// Layout: m_samples holds m_width * m_height values, row-major, the file's
// first (top) row first: sample (x, y) at index y * m_width + x. Values are
// the file's integers as they are (0 to m_maxval), not scaled to 0..1.
//
// Readers are safe on untrusted files: a size whose work would not fit the
// memory limit (CodecMaxBytes; the caller says what its work holds at its
// peak), a truncated or malformed file, or a colour PNG is refused with one
// line on stderr naming the path. Samples are stored as the rows arrive, so
// a file that claims a large size and holds little data commits little.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct HeightMap
{
    int m_width = 0;
    int m_height = 0;
    int m_maxval = 65535;            // largest value the file could hold: 2^bits - 1 for PNG
    std::vector<uint16_t> m_samples; // m_width * m_height
};

enum
{
    HEIGHTMAP_NONE = 0, // neither format
    HEIGHTMAP_PNG = 1,
    HEIGHTMAP_PGM = 2,
};

// The height-map format the first bytes of a file announce (PNG signature,
// or "P2"/"P5" for PGM); HEIGHTMAP_NONE when they announce neither.
int SniffHeightMap(const unsigned char* head, size_t length);

// Bytes the caller's work holds at its peak for a map of width x height,
// the map included; compared with the memory limit before any sample is read.
typedef std::function<uint64_t(int width, int height)> HeightMapPeak;

// Reads a grey PNG (1 to 16 bits, values as stored, alpha dropped) or a PGM
// (P5 binary or P2 plain, maxval 1 to 65535; a value above the maxval is
// refused). False, with a line on stderr, on anything else. Counted against
// the limit: the larger of `peak` and what the read holds (the map, sized
// once from the header, and the reader's buffers: a row, or the whole image
// of an interlaced PNG, and the libraries' state).
bool ReadHeightMap(const char* path, HeightMap& out, const HeightMapPeak& peak = HeightMapPeak());

// Bytes a writer below holds beside the map it writes: its row, the stream's
// buffer and, for PNG, libpng's rows and zlib's deflate state.
uint64_t HeightMapWriteBytes(bool png, int width);

// Write 16-bit grey (PNG) or a P5 PGM of maxval 65535, to `path` or, for
// "-", to standard output, through an OutputFile: a failed write leaves the
// target as it was and removes nothing this run did not create. False, with
// a line on stderr naming the cause ("could not be written: No space left
// on device"), when the file could not be written.
bool WritePngHeightMap(const char* path, const HeightMap& map);

// A PNG as WritePngFile writes it: 8 or 16 bits a sample, grey or RGB, and
// zlib's level (-1: libpng's default).
struct PngLayout
{
    int m_width, m_height;
    int m_bitDepth;
    bool m_rgb;
    int m_compression;
};
// Row y's bytes as the layout lays them out (16-bit samples big-endian),
// valid until the next call.
typedef std::function<const unsigned char*(int y)> PngRow;

// Writes the rows to `path` (or "-") through an OutputFile, as the height
// map writers do: the same safety and the same messages on failure.
bool WritePngFile(const char* path, const PngLayout& layout, const PngRow& row);
bool WritePgmHeightMap(const char* path, const HeightMap& map);
