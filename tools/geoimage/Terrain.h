#pragma once
// Terrain: a grid of heights with its spacing, its no-data samples and,
// for an elevation model, where it lies on the Earth. Every input of the
// geoimage tool becomes one for statistics, previews and GeoTIFF output.
//
// Layout: m_heights holds m_width * m_height heights, row-major, the
// northern (first) row first: sample (x, y) at index y * m_width + x. In a
// GeoImage made from it, that sample is the position (x * m_spacingX,
// y * m_spacingY, height): x runs east, y runs south, z up, all in metres
// for an elevation model (units of the file otherwise).
//
// No-data samples have m_nodata[i] = 1. Their height is a fill (FillNoData)
// so that a mesh has no spikes; the mark travels in a GeoImage as u = 1.

#include <octree-engine/geoimage/GeoImage.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HeightMap;

struct Georef
{
    bool m_known = false;       // m_transform holds the file's geotransform
    double m_transform[6] = {0, 1, 0, 0, 0, -1}; // GDAL's: x0, dx, 0, y0, 0, -dy (pixel corners)
    std::string m_crs;          // WKT, empty when the file names none
    std::string m_crsName;      // a short name for people ("WGS 84 / UTM zone 17N")
    bool m_geographic = false;  // degrees; spacing converted at m_latitude
    double m_latitude = 0;      // centre latitude of a geographic grid
    double m_unitMetres = 1;    // metres per horizontal unit of a projected grid
    bool m_hasNoDataValue = false;
    double m_noDataValue = 0;   // the file's no-data value, written back on output
};

struct Terrain
{
    int m_width = 0, m_height = 0;
    std::vector<float> m_heights;
    std::vector<uint8_t> m_nodata; // empty when no sample is missing
    double m_spacingX = 1, m_spacingY = 1;
    double m_vscale = 1, m_voffset = 0; // heights = stored value * m_vscale + m_voffset
    std::string m_units;       // of the heights as converted ("m"), empty when unknown
    std::string m_unitsNote;   // how the file's units and vertical scale were applied
    std::string m_format;      // "GeoTIFF (GTiff), Int16", "PGM", "GeoImage", ...
    Georef m_georef;
};

struct TerrainStats
{
    size_t m_valid = 0, m_nodata = 0;
    double m_min = 0, m_max = 0, m_mean = 0, m_stddev = 0; // over valid samples
};

TerrainStats ComputeStats(const Terrain& terrain);

// Fills each no-data sample with the mean of its valid (or already filled)
// 8-neighbours, nearest to the valid samples first, so holes are bridged
// smoothly from their rims. With no valid sample at all every height is 0.
void FillNoData(Terrain& terrain);

// Heights h of a height map as h * scale + offset, spacing per axis.
void HeightMapToTerrain(const HeightMap& map, double spacingX, double spacingY, double scale, double offset,
                        Terrain& out);

// The GeoImage of a terrain (positions as described above, u = 1 on no-data
// samples, normals computed). False (reported) when the positions would lie
// beyond a float.
bool TerrainToImage(const char* path, const Terrain& terrain, octree_engine::GeoImage& image);

// A GeoImage as a terrain: heights are z; the spacing is the mean step of x
// along the first row and of y down the first column.
void ImageToTerrain(const octree_engine::GeoImage& image, Terrain& out);

// Marks as no-data the samples whose u is 1 (as a conversion from an
// elevation model left them, when its .georef says so).
void MarkNoDataByU(const octree_engine::GeoImage& image, Terrain& out);

// The georeferencing a GeoImage file cannot hold, in a text file beside it
// (GeoImagePath + ".georef"): size, geotransform, CRS, units and the no-data
// rule, so that a GeoTIFF made from it again lies where the source lay.
std::string GeorefPath(const char* geoImagePath);
bool WriteGeoref(const char* geoImagePath, const Terrain& terrain, bool anyNoData);
// False when there is none or it does not describe this raster: its size,
// or its spacing against out's (set from the positions first; a note on
// stderr then). True: out takes its georeferencing, units and spacing. `markedByU`: the file's u channel
// marks no-data samples.
bool ReadGeoref(const char* geoImagePath, int width, int height, Terrain& out, bool& markedByU);
