#pragma once
// The table of the geoimage tool's GDAL module (geoimage-gdal.so), which
// the tool loads with dlopen when it first needs GDAL. Tool and module are
// built together from the same sources: the version and the size of
// Terrain guard against a module of another build.

#include "tools/geoimage/Gdal.h"

#include <cstdint>
#include <vector>

// GDAL's block cache, kept small: rasters are read whole into the terrain.
const uint64_t GDAL_CACHE_BYTES = 16u << 20;
// GDAL's drivers, its dataset and its error state, beside the cache.
const uint64_t GDAL_STATE_BYTES = 8u << 20;

const int GDAL_MODULE_VERSION = 1;

struct GdalModule
{
    int m_version;        // GDAL_MODULE_VERSION
    size_t m_terrainSize; // sizeof(Terrain)
    // Whether GDAL recognises the file as a raster.
    bool (*m_recognises)(const char* path);
    // ReadGdalRaster (Gdal.h) but for filling the no-data samples; `limit`
    // is the memory limit. Reports on stderr.
    bool (*m_read)(const char* path, Terrain& out, const TerrainPeak& peak, uint64_t limit);
    // The float32 GeoTIFF of WriteGeoTiff, encoded into `file`. Reports on
    // stderr, naming `path`.
    bool (*m_encode)(const char* path, const Terrain& terrain, std::vector<unsigned char>& file);
};

extern "C" const GdalModule* GeoimageGdalModule();
