// The geoimage tool's GDAL module: loaded by the tool (tools/geoimage/Gdal.cpp)
// only when it meets a file that is neither a GeoImage nor a PNG or PGM
// height map, or writes a GeoTIFF, so that other runs do not pay for
// loading GDAL's libraries. It uses nothing of the tool's: its results go
// back through the table GeoimageGdalModule returns.
#include "tools/geoimage/GdalModule.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Registers the drivers once per process, whichever of Recognises, Read and Encode comes first.
void StartGdal()
{
    static bool started = false;
    if (started) return;
    started = true;
    GDALAllRegister();
    // Read counts GDAL_CACHE_BYTES in its estimate, so a larger cache here would make that
    // estimate too low.
    GDALSetCacheMax64((GIntBig)GDAL_CACHE_BYTES);
}

// GDAL's own messages are collected and reported as the tool's.
struct QuietGdal
{
    QuietGdal()
    {
        StartGdal();
        // The quiet handler prints nothing, but GDAL still keeps the last message for Last. The
        // reset drops one left by an earlier call, which would otherwise be reported as the cause
        // of a new failure.
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietGdal() { CPLPopErrorHandler(); }
    static const char* Last()
    {
        const char* m = CPLGetLastErrorMsg();
        return m && *m ? m : "GDAL cannot read it";
    }
};

// Metres per unit of a height, from the band's unit name; 0 when unknown.
double HeightUnitMetres(const char* unit)
{
    std::string u = unit ? unit : "";
    for (char& c : u) c = (char)tolower((unsigned char)c);
    if (u == "m" || u == "metre" || u == "meter" || u == "metres" || u == "meters") return 1;
    if (u == "ft" || u == "foot" || u == "feet" || u == "international foot") return 0.3048;
    // Longer than the international foot by about 0.6 m in a million feet, so the two are kept
    // apart.
    if (u == "us-ft" || u == "us survey foot" || u == "ftus") return 1200.0 / 3937.0;
    // 0 and not 1, so that ApplyBand can tell an unknown unit from metres and keep its name.
    return 0;
}

// Spacing in metres from the geotransform and the CRS.
void GeorefFromDataset(GDALDatasetH ds, int height, const double* gt, Terrain& out)
{
    Georef& g = out.m_georef;
    const char* wkt = GDALGetProjectionRef(ds);
    g.m_crs = wkt ? wkt : "";
    // In the transform's own units at first. They stay so without a CRS, or with one that is
    // neither geographic nor projected.
    out.m_spacingX = std::fabs(gt[1]);
    out.m_spacingY = std::fabs(gt[5]);
    OGRSpatialReferenceH srs = g.m_crs.empty() ? nullptr : OSRNewSpatialReference(g.m_crs.c_str());
    if (!srs) return;
    const char* name = OSRGetName(srs);
    g.m_crsName = name ? name : "";
    if (OSRIsGeographic(srs))
    {
        // Degrees to metres at the centre latitude, on the CRS's ellipsoid:
        // east-west along the parallel (N cos phi), north-south along the
        // meridian (M).
        OGRErr err = OGRERR_NONE;
        double a = OSRGetSemiMajor(srs, &err);
        double b = OSRGetSemiMinor(srs, &err);
        // Written as !(a > 0) so that a NaN is caught too. Both axes are replaced together, since
        // a and b must describe one ellipsoid.
        if (!(a > 0) || !(b > 0)) a = 6378137.0, b = 6356752.314245;
        double e2 = 1 - (b * b) / (a * a);
        // With the top edge at 50 degrees, rows of -0.001 degrees and 2000 rows, the centre is at
        // 50 - 1 = 49 degrees.
        double phi = (gt[3] + gt[5] * height / 2.0) * M_PI / 180.0;
        double s = std::sin(phi);
        double w = std::sqrt(1 - e2 * s * s);
        double n = a / w, m = a * (1 - e2) / (w * w * w);
        g.m_geographic = true;
        g.m_latitude = phi * 180.0 / M_PI;
        // At latitude 60, one arc second comes to about 15.5 m east-west but 30.9 m north-south,
        // so square pixels in degrees are not square in metres.
        out.m_spacingX = std::fabs(gt[1]) * M_PI / 180.0 * n * std::cos(phi);
        out.m_spacingY = std::fabs(gt[5]) * M_PI / 180.0 * m;
    }
    else if (OSRIsProjected(srs))
    {
        g.m_unitMetres = OSRGetLinearUnits(srs, nullptr);
        if (!(g.m_unitMetres > 0)) g.m_unitMetres = 1;
        // Pixels of 10 units of 0.3048 m become 3.048 m. Only the spacing is converted;
        // m_transform stays in the units of the CRS.
        out.m_spacingX *= g.m_unitMetres;
        out.m_spacingY *= g.m_unitMetres;
    }
    OSRDestroySpatialReference(srs);
}

// The band's values as heights: no-data marked, scale and offset applied,
// feet turned into metres.
void ApplyBand(GDALRasterBandH band, Terrain& out)
{
    int has = 0;
    double nodata = GDALGetRasterNoDataValue(band, &has);
    Georef& g = out.m_georef;
    g.m_hasNoDataValue = has != 0;
    g.m_noDataValue = nodata;
    int ok = 0;
    double scale = GDALGetRasterScale(band, &ok);
    if (!ok) scale = 1;
    double offset = GDALGetRasterOffset(band, &ok);
    if (!ok) offset = 0;
    const char* unit = GDALGetRasterUnitType(band);
    double metres = HeightUnitMetres(unit);
    char note[256] = "";
    if (unit && *unit && metres == 0)
        snprintf(note, sizeof note, "heights in %s, as stated", unit);
    else if (metres != 0 && metres != 1)
        snprintf(note, sizeof note, "heights in %s converted to metres (x %.10g)", unit, metres);
    out.m_units = metres != 0 ? "m" : unit ? unit : "";
    // Only now may unknown count as 1: the note and m_units above depend on the 0.
    if (metres == 0) metres = 1;
    if (scale != 1 || offset != 0)
    {
        size_t n = strlen(note);
        snprintf(note + n, sizeof note - n, "%sthe file's vertical scale %.10g and offset %.10g applied",
                 n ? "; " : "", scale, offset);
    }
    out.m_unitsNote = note;
    // One step from stored value to height: with scale 0.1, offset -100 and feet these are 0.03048
    // and -30.48, so a stored 5000 gives 152.4 - 30.48 = 121.92 m.
    out.m_vscale = scale * metres;
    out.m_voffset = offset * metres;
    const size_t count = out.m_heights.size();
    // The samples were read as float, so a no-data value such as -9999.9, which float cannot hold
    // exactly, matches them only after the same rounding.
    const float fnodata = (float)nodata;
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i)
    {
        float v = out.m_heights[i];
        // Compared as stored, before scale and offset, because the no-data value is given in
        // stored units.
        if (std::isnan(v) || (has && (v == fnodata || (double)v == nodata)))
        {
            // The mask is made at the first missing sample, so an empty m_nodata means that none
            // is missing.
            if (!missing) out.m_nodata.assign(count, 0);
            out.m_nodata[i] = 1;
            ++missing;
            continue;
        }
        if (scale != 1 || offset != 0 || metres != 1) out.m_heights[i] = (float)((v * scale + offset) * metres);
    }
    (void)missing; // the tool fills them (FillNoData)
}

// Rows north first and columns west first, the geotransform with them:
// the grid the GeoImage's positions describe (x east, y south).
void MakeNorthUp(Terrain& t, double* gt)
{
    const int w = t.m_width, h = t.m_height;
    // Heights and mask must be turned alike, or the mask would point at other samples. An empty
    // mask stays empty.
    auto flip = [&](auto& v, bool rows) {
        if (v.empty()) return;
        if (rows)
            for (int y = 0; y < h / 2; ++y)
                std::swap_ranges(v.begin() + (size_t)y * w, v.begin() + (size_t)y * w + w,
                                 v.begin() + (size_t)(h - 1 - y) * w);
        else
            for (int y = 0; y < h; ++y) std::reverse(v.begin() + (size_t)y * w, v.begin() + (size_t)y * w + w);
    };
    if (gt[5] > 0)
    {
        flip(t.m_heights, true);
        flip(t.m_nodata, true);
        // The origin moves to the opposite edge before the sign changes: origin 100, step 10 and 5
        // rows become origin 150, step -10.
        gt[3] += gt[5] * h;
        gt[5] = -gt[5];
    }
    if (gt[1] < 0)
    {
        flip(t.m_heights, false);
        flip(t.m_nodata, false);
        gt[0] += gt[1] * w;
        gt[1] = -gt[1];
    }
}

bool Recognises(const char* path)
{
    // Identifying is less than opening: Read can still fail on a file accepted here.
    QuietGdal quiet;
    return GDALIdentifyDriver(path, nullptr) != nullptr;
}

bool Read(const char* path, Terrain& out, const TerrainPeak& peak, uint64_t limit)
{
    QuietGdal quiet;
    GDALDatasetH ds = GDALOpen(path, GA_ReadOnly);
    if (!ds)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, QuietGdal::Last());
        return false;
    }
    // Passes path as the first argument, so each format starts with a %s for it. The message is
    // printed before GDALClose, while GDAL's error text is still the one for this failure.
    auto fail = [&](const char* format, auto... args) {
        fprintf(stderr, format, path, args...);
        GDALClose(ds);
        return false;
    };
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), bands = GDALGetRasterCount(ds);
    if (bands != 1)
        return fail("geoimage: %s: %d bands; an elevation model has one (gdal_translate -b N takes band N)\n",
                    bands);
    double gt[6] = {0, 1, 0, 0, 0, 1};
    const bool hasTransform = GDALGetGeoTransform(ds, gt) == CE_None;
    if (hasTransform && (gt[2] != 0 || gt[4] != 0))
        return fail("geoimage: %s: the geotransform is rotated or sheared (%g, %g); "
                    "make it north-up first (gdalwarp)\n",
                    gt[2], gt[4]);
    if (hasTransform && (gt[1] == 0 || gt[5] == 0))
        return fail("geoimage: %s: the geotransform has a pixel size of 0\n");
    const uint64_t samples = (uint64_t)w * (uint64_t)h;
    // Five bytes a sample, for the height and its mask byte: 10000 x 10000 samples need 500000000
    // + 25165824 bytes. For huge sizes the product may wrap, but the INT32_MAX test below refuses
    // those by their sample count.
    uint64_t need = samples * (sizeof(float) + 1) + GDAL_CACHE_BYTES + GDAL_STATE_BYTES;
    if (peak) need = std::max(need, peak(w, h));
    if (w < 1 || h < 1 || samples > (uint64_t)INT32_MAX || need > limit)
        return fail("geoimage: %s: %d x %d samples need %llu bytes at the peak, above this process's limit of "
                    "%llu (GEOIMAGE_MAX_BYTES)\n",
                    w, h, (unsigned long long)need, (unsigned long long)limit);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    // The caller's terrain is left alone until the checks have passed; a failed read after this
    // point leaves it partly filled.
    out = Terrain();
    out.m_width = w;
    out.m_height = h;
    out.m_heights.resize(samples);
    // GDAL converts any band type to float32, so whole numbers above 16777216 may be rounded.
    if (GDALRasterIO(band, GF_Read, 0, 0, w, h, out.m_heights.data(), w, h, GDT_Float32, 0, 0) != CE_None)
        return fail("geoimage: %s: %s\n", QuietGdal::Last());
    char format[256];
    GDALDriverH driver = GDALGetDatasetDriver(ds);
    snprintf(format, sizeof format, "%s (GDAL %s), %s", GDALGetDriverLongName(driver),
             GDALGetDriverShortName(driver), GDALGetDataTypeName(GDALGetRasterDataType(band)));
    out.m_format = format;
    ApplyBand(band, out);
    if (hasTransform)
    {
        // The rows are turned before the transform is copied, so that m_transform describes them
        // as they now lie in memory.
        MakeNorthUp(out, gt);
        out.m_georef.m_known = true;
        std::copy(gt, gt + 6, out.m_georef.m_transform);
        GeorefFromDataset(ds, h, gt, out);
    }
    GDALClose(ds);
    return true;
}

bool Encode(const char* path, const Terrain& t, std::vector<unsigned char>& file)
{
    QuietGdal quiet;
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    char name[64];
    // The TIFF is built in GDAL's in-memory file system; path serves only the messages. The name
    // is the same for each call in a process, so two calls must not overlap.
    snprintf(name, sizeof name, "/vsimem/geoimage-%ld.tif", (long)getpid());
    char** options = CSLSetNameValue(nullptr, "COMPRESS", "DEFLATE");
    // CSLSetNameValue may move the list, so its result has to be kept each time. Predictor 3 is
    // TIFF's floating-point one.
    options = CSLSetNameValue(options, "PREDICTOR", "3");
    GDALDatasetH ds = driver ? GDALCreate(driver, name, t.m_width, t.m_height, 1, GDT_Float32, options) : nullptr;
    CSLDestroy(options);
    if (!ds)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, QuietGdal::Last());
        return false;
    }
    // Without a known transform the centre of the first sample lies at 0, 0: spacings of 10 and 20
    // put the corner at -5, 10.
    double gt[6] = {-t.m_spacingX / 2, t.m_spacingX, 0, t.m_spacingY / 2, 0, -t.m_spacingY};
    if (t.m_georef.m_known) std::copy(t.m_georef.m_transform, t.m_georef.m_transform + 6, gt);
    GDALSetGeoTransform(ds, gt);
    if (!t.m_georef.m_crs.empty()) GDALSetProjection(ds, t.m_georef.m_crs.c_str());
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (!t.m_units.empty()) GDALSetRasterUnitType(band, t.m_units.c_str());
    // The source file's own value is kept if it had one. It is declared on the band only when the
    // mask marks something.
    const double nodata = t.m_georef.m_hasNoDataValue ? t.m_georef.m_noDataValue : -32768.0;
    bool ok = true;
    std::vector<float> row((size_t)t.m_width);
    if (!t.m_nodata.empty()) GDALSetRasterNoDataValue(band, nodata);
    for (int y = 0; y < t.m_height && ok; ++y)
    {
        const size_t base = (size_t)y * t.m_width;
        // The mask decides, whatever height is stored there, so samples filled in after reading go
        // out as no-data again.
        for (int x = 0; x < t.m_width; ++x)
            row[x] = !t.m_nodata.empty() && t.m_nodata[base + x] ? (float)nodata : t.m_heights[base + x];
        ok = GDALRasterIO(band, GF_Write, 0, y, t.m_width, 1, row.data(), t.m_width, 1, GDT_Float32, 0, 0) ==
             CE_None;
    }
    // Closing writes out what GDAL still holds, so the buffer is complete only after this.
    GDALClose(ds);
    vsi_l_offset length = 0;
    // TRUE removes the in-memory file and hands its buffer over, to be released with CPLFree on
    // both paths below.
    GByte* bytes = VSIGetMemFileBuffer(name, &length, TRUE);
    if (!ok || !bytes)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, QuietGdal::Last());
        CPLFree(bytes);
        VSIUnlink(name);
        return false;
    }
    file.assign(bytes, bytes + length);
    CPLFree(bytes);
    return true;
}

// Filled by position, so the order must follow the fields of GdalModule.
const GdalModule MODULE = {GDAL_MODULE_VERSION, sizeof(Terrain), Recognises, Read, Encode};

} // namespace

// C linkage keeps the name unmangled for a lookup by name. The table is static and must not be
// freed.
extern "C" const GdalModule* GeoimageGdalModule()
{
    return &MODULE;
}
