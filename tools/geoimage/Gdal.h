#pragma once
// Elevation models through GDAL: any single-band raster GDAL reads in
// (GeoTIFF, SRTM HGT, ESRI ASCII grid, ...), float32 GeoTIFF out. GDAL
// lives in a module of its own (geoimage-gdal.so, beside the tool or in
// LIBDIR/octree-engine), loaded when a command first needs it. Without
// GDAL in the build, or without the module, these report which formats
// need it and fail.

#include "tools/geoimage/Terrain.h"

#include <cstdint>
#include <functional>

// False in a build without GDAL, or when its module cannot be loaded.
bool GdalAvailable();

// Why GDAL is not available ("this geoimage was built without GDAL", ...);
// empty when it is.
const char* GdalMissing();

// The formats a build without GDAL cannot read or write, for its messages.
extern const char* const GDAL_FORMATS;

// Whether GDAL recognises the file as a raster (false without GDAL).
bool GdalRecognises(const char* path);

// Bytes the caller's work holds at its peak for a raster of width x height
// beside the reader's own (the terrain, GDAL's block cache).
typedef std::function<uint64_t(int width, int height)> TerrainPeak;

// Reads band 1 of a raster: heights times the band's scale plus its offset,
// in metres where the file states feet; spacing per axis from the
// geotransform (metres at the centre latitude for a grid in degrees, the
// CRS's unit converted to metres for a projected one); the no-data value
// and NaN marked and filled (FillNoData). A south-up raster's rows are put
// north first, and the columns of one whose x runs west are put west first. Refused with a line on stderr: a rotated or sheared
// geotransform, a raster whose work would exceed the memory limit, a file
// GDAL cannot read.
bool ReadGdalRaster(const char* path, Terrain& out, const TerrainPeak& peak = TerrainPeak());

// Writes the heights as a float32 GeoTIFF (deflate): the terrain's
// geotransform and CRS when it has them, otherwise the spacing with the
// first sample's centre at (0, 0) and y running south; no-data samples get
// the no-data value (the source's, or -32768). Written whole through the
// tool's safe output ("-" is standard output).
bool WriteGeoTiff(const char* path, const Terrain& terrain);

// Bytes WriteGeoTiff holds beside the terrain (the encoded file in memory).
uint64_t GeoTiffWriteBytes(int width, int height);
