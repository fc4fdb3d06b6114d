#pragma once
// HeightMap: a grey raster of unsigned integer heights, as 8- or 16-bit PNG
// and PGM files carry them, for the geoimage tool's conversions.
//
// Layout: m_samples holds m_width * m_height values, row-major, the file's
// first (top) row first: sample (x, y) at index y * m_width + x. Values are
// the file's integers as they are (0 to m_maxval), not scaled to 0..1.
//
// Readers are safe on untrusted files: a size whose GeoImage could not fit
// in memory (CodecMaxBytes), a truncated or malformed file, or a colour PNG
// is refused with one line on stderr naming the path.

#include <cstddef>
#include <cstdint>
#include <vector>

struct HeightMap
{
    int m_width = 0;
    int m_height = 0;
    int m_maxval = 65535;            // largest value the file could hold (255 for 8-bit files)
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

// Reads a grey PNG (1 to 16 bits, alpha dropped) or a PGM (P5 binary or P2
// plain, maxval 1 to 65535). False, with a line on stderr, on anything else.
bool ReadHeightMap(const char* path, HeightMap& out);

// Write 16-bit grey (PNG) or a P5 PGM of maxval 65535. False, with a line on
// stderr, when the file could not be written; a partial file is removed.
bool WritePngHeightMap(const char* path, const HeightMap& map);
bool WritePgmHeightMap(const char* path, const HeightMap& map);
