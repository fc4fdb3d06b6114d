// geoimage: looks at, checks and converts GeoImage raster files.
//
//   geoimage info [--json] FILE
//   geoimage convert [options] IN OUT
//   geoimage verify FILE
//   geoimage preview [--size N] IN OUT.png
//
// Exit status: 0 on success, 1 on any failure (bad arguments, unreadable,
// truncated or corrupt input, a failed check); messages go to stderr, one
// line each, starting with "geoimage: " or, for the engine's own reports,
// the engine class.
#include "tools/geoimage/Compare.h"
#include "tools/geoimage/Gdal.h"
#include "tools/geoimage/GeoFile.h"
#include "tools/geoimage/HeightMap.h"
#include "tools/geoimage/OutputFile.h"
#include "tools/geoimage/Preview.h"
#include "tools/geoimage/Terrain.h"

#include <octree-engine/Version.h>
#include <octree-engine/geoimage/AtomicFile.h>
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/FdIo.h>
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/geoimage/LoadLimit.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

const char* const MAIN_USAGE =
    "usage: geoimage COMMAND [options] FILE...\n"
    "Looks at, checks and converts GeoImage raster files.\n"
    "\n"
    "commands:\n"
    "  info [--json] FILE    what the file holds: version, size, channels, codec,\n"
    "                        exponent, error, wrap flags, completeness, bounds, radius;\n"
    "                        for every input: size, spacing, height statistics, no-data\n"
    "  convert IN OUT        between codecs, from and to 16-bit PNG and PGM height maps,\n"
    "                        and from and to elevation models (GeoTIFF, SRTM HGT, ...)\n"
    "  verify FILE           load, check for truncation and corruption, save and reload\n"
    "  preview IN OUT.png    a picture: hillshade over a height ramp, with a legend\n"
    "\n"
    "geoimage COMMAND --help describes a command; geoimage --version prints the version.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

const char* const INFO_USAGE =
    "usage: geoimage info [--json] FILE\n"
    "For a GeoImage file: its version, size (columns x rows), channels as stored,\n"
    "codec, bits per sample, position exponent, error, wrap flags, whether every\n"
    "sample arrived, and the bounds and radius of the positions (computed on loading).\n"
    "For every input (GeoImage, PNG or PGM height map, elevation model): size,\n"
    "spacing per axis, heights (min, max, mean, standard deviation), no-data samples,\n"
    "where the file says so its CRS and units, and the --scale and --offset that\n"
    "would fit its heights into a 16-bit height map.\n"
    "  --json   one JSON object instead of aligned lines\n"
    "A truncated file is described (complete: no); 'verify' fails on it.\n";

const char* const CONVERT_USAGE =
    "usage: geoimage convert [options] IN OUT\n"
    "Converts between GeoImage files, grey PNG or PGM height maps and elevation\n"
    "models (any single-band raster GDAL reads: GeoTIFF, SRTM HGT, ESRI ASCII grid,\n"
    "...). IN's format is recognised from its first bytes; OUT's from its extension\n"
    "(.png, .pgm, .tif or .tiff, anything else a GeoImage) unless --to is given.\n"
    "  --to geo|png|pgm|tif  output format (tif: a float32 GeoTIFF of the heights)\n"
    "  --codec flat|pyramid\n"
    "                     codec of a GeoImage output (default: the input's; pyramid\n"
    "                     for a height map or an elevation model)\n"
    "  --spacing S[,SY]   grid spacing, one for both axes or x then y (default: the\n"
    "                     elevation model's, 1 for a height map)\n"
    "  --scale Z          height scale (default 1, or the elevation model's)\n"
    "  --offset O         height offset (default 0, or the elevation model's)\n"
    "  --normalize        to a height map: the data's own range onto 0..65535\n"
    "Height map to GeoImage: the sample in column x, row y (row 0 at the top) with\n"
    "value h becomes the position (x*S, y*SY, h*Z + O); normals are computed.\n"
    "Elevation model to GeoImage: the same, row 0 the northern row, so x runs east\n"
    "and y south; spacing in metres from the geotransform (a grid in degrees at its\n"
    "centre latitude); no-data samples are filled from their neighbours and marked\n"
    "u = 1. Its georeferencing goes to OUT.georef beside the GeoImage, so that a\n"
    "GeoTIFF made from it again has the source's geotransform and CRS.\n"
    "GeoImage to height map: each sample's height is round((z - O) / Z), which must\n"
    "lie in 0..65535; x and y are not used. Height maps are written with 16 bits.\n"
    "A height map to a height map copies the values unchanged.\n";

const char* const VERIFY_USAGE =
    "usage: geoimage verify FILE\n"
    "Loads the file and checks that its compressed pixel data is whole (every\n"
    "sample present, no damage, nothing beyond what the header announces), then\n"
    "saves it with the same codec to a temporary file, loads that again and\n"
    "compares every sample. Prints one line per check; exits 1 when the file is\n"
    "truncated or corrupt, or the samples differ by more than the format's precision.\n"
    "The format's error: positions are stored in steps of 2^-e (e: the file's\n"
    "position exponent), normals, u and v in steps of 2^-16; a sample that is not\n"
    "bit for bit after the reload must lie within these steps.\n";

const char* const PREVIEW_USAGE =
    "usage: geoimage preview [--size N] IN OUT.png\n"
    "Draws IN (a GeoImage file, a height map or an elevation model) as an RGB PNG:\n"
    "a hillshade (light from the north-west, 45 degrees up) over a ramp of the\n"
    "heights from green through yellow and brown to white, north at the top, and\n"
    "a legend with the lowest, middle and highest height. No-data is blue-grey.\n"
    "  --size N   longest side of the map in pixels (default 1024); larger\n"
    "             inputs are averaged down, smaller ones drawn a pixel a sample\n";

enum
{
    FORMAT_GEO = 0,
    FORMAT_PNG = 1,
    FORMAT_PGM = 2,
    FORMAT_GDAL = 3, // in: any raster GDAL reads; out: a float32 GeoTIFF
};

bool IsHelp(const char* arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

// Reports a usage error: one line, then a pointer to the help.
int UsageError(const char* command, const char* what, const char* arg)
{
    fprintf(stderr, "geoimage: %s%s%s%s\n", command ? command : "", command ? ": " : "", what,
            arg ? arg : "");
    fprintf(stderr, "Try 'geoimage %s%s--help'.\n", command ? command : "", command ? " " : "");
    return 2;
}

bool ParseNumber(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool ParseCodec(const char* text, int& codec)
{
    if (strcmp(text, "flat") == 0)
        codec = CODEC_FLAT;
    else if (strcmp(text, "pyramid") == 0)
        codec = CODEC_PYRAMID;
    else
        return false;
    return true;
}

bool EndsWith(const std::string& s, const char* suffix)
{
    size_t n = strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
    {
        if (tolower((unsigned char)s[s.size() - n + i]) != suffix[i]) return false;
    }
    return true;
}

// A temporary file under $TMPDIR (or /tmp), "geoimage-NAME-XXXXXX", removed
// when the object goes and, through the engine's table of temporary files,
// when a signal ends the program (InstallSignalHandlers).
class ScratchFile
{
public:
    ScratchFile() = default;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { Remove(); }

    // Creates it; false (reported) when it cannot be. Fd() is then open for writing.
    bool Create(const char* name)
    {
        const char* dir = getenv("TMPDIR");
        if (!dir || !*dir) dir = "/tmp";
        std::string path = std::string(dir) + "/geoimage-" + name + "-XXXXXX";
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back(0);
        {
            // Registered before a signal can end the program with it unnamed.
            sigset_t all, saved;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, &saved);
            m_fd = mkostemp(buf.data(), O_CLOEXEC);
            if (m_fd >= 0)
            {
                m_path = buf.data();
                m_slot = RegisterTemporaryFile(m_path.c_str());
            }
            sigprocmask(SIG_SETMASK, &saved, nullptr);
        }
        if (m_fd < 0)
        {
            fprintf(stderr, "geoimage: cannot create a temporary file in %s: %s\n", dir, strerror(errno));
            return false;
        }
        return true;
    }

    int Fd() const { return m_fd; }
    const char* Path() const { return m_path.c_str(); }

    // Closes the descriptor; the file stays until the object goes.
    bool Close()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int m_fd = -1;
    int m_slot = -1;
    std::string m_path;

    void Remove()
    {
        Close();
        if (!m_path.empty()) unlink(m_path.c_str());
        ForgetTemporaryFile(m_slot);
        m_slot = -1;
        m_path.clear();
    }
};

// An input file; "-" is standard input, copied to a temporary file first,
// since every command reads its input more than once (its format, its
// headers, its samples, its whole stream). The copy goes with the object.
class InputFile
{
public:
    // False (reported) when standard input cannot be copied.
    bool Open(const char* path)
    {
        m_path = path;
        if (strcmp(path, "-") != 0) return true;
        if (!m_copy.Create("stdin")) return false;
        // Written through the descriptor mkstemp gave: the name is never
        // opened again for writing.
        std::vector<unsigned char> buf(1 << 16);
        int err = 0;
        for (;;)
        {
            size_t n = ReadFully(STDIN_FILENO, buf.data(), buf.size(), &err);
            if (n > 0 && !WriteFully(m_copy.Fd(), buf.data(), n))
            {
                err = errno;
                break;
            }
            if (n < buf.size()) break;
        }
        if (!m_copy.Close() && !err) err = errno;
        if (err)
        {
            fprintf(stderr, "geoimage: standard input: %s\n", strerror(err));
            return false;
        }
        m_path = m_copy.Path();
        return true;
    }

    const char* Path() const { return m_path.c_str(); }

private:
    std::string m_path;
    ScratchFile m_copy; // the copy of standard input
};

// The format a file's first bytes announce: FORMAT_GEO for "qGEO", a
// height-map format, or -1 (reported) for anything else or no file.
int SniffFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (!file)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return -1;
    }
    unsigned char head[8];
    size_t got = fread(head, 1, sizeof head, file);
    fclose(file);
    if (got >= 4 && memcmp(head, "qGEO", 4) == 0) return FORMAT_GEO;
    switch (SniffHeightMap(head, got))
    {
    case HEIGHTMAP_PNG:
        return FORMAT_PNG;
    case HEIGHTMAP_PGM:
        return FORMAT_PGM;
    default:
        if (GdalRecognises(path)) return FORMAT_GDAL;
        if (GdalAvailable())
            fprintf(stderr,
                    "geoimage: %s: neither a GeoImage file nor a PNG or PGM height map, nor a raster GDAL reads\n",
                    path);
        else
            fprintf(stderr, "geoimage: %s: neither a GeoImage file nor a PNG or PGM height map; %s need GDAL: %s\n",
                    path, GDAL_FORMATS, GdalMissing());
        return -1;
    }
}

// Loads a GeoImage; with needComplete, a file whose pixel data ended early
// is refused.
bool LoadImage(const char* path, GeoImage& image, bool needComplete)
{
    if (!image.Load(path))
    {
        fprintf(stderr, "geoimage: %s: cannot be loaded\n", path);
        return false;
    }
    if (needComplete && !image.m_complete)
    {
        fprintf(stderr, "geoimage: %s: truncated: some samples are missing\n", path);
        return false;
    }
    return true;
}

// --- any input as a terrain ---------------------------------------------------

int TooLarge(const char* path, int width, int height, uint64_t need);

// What reading an input left beside its terrain.
struct TerrainSource
{
    int m_format = -1;
    GeoFileInfo m_geo;      // a GeoImage file's headers
    GeoImage m_image;       // a GeoImage file as loaded
    bool m_georef = false;  // a GeoImage file's .georef was found and used
};

// Reads `in` (format `format`, as SniffFile found it) as a terrain; `shown`
// is the name the user gave, beside which a GeoImage's .georef lies.
// `extraPerSample`: bytes the caller holds per sample beside the terrain.
bool ReadTerrain(const char* in, const char* shown, int format, Terrain& t, TerrainSource& src,
                 uint64_t extraPerSample = 0)
{
    src.m_format = format;
    const uint64_t terrainBytes = sizeof(float) + 1 + extraPerSample;
    if (format == FORMAT_GDAL)
        return ReadGdalRaster(in, t, [&](int w, int h) { return (uint64_t)w * (uint64_t)h * terrainBytes; });
    if (format != FORMAT_GEO)
    {
        HeightMap map;
        HeightMapPeak peak = [&](int w, int h) { return (uint64_t)w * (uint64_t)h * (terrainBytes + 2); };
        if (!ReadHeightMap(in, map, peak)) return false;
        HeightMapToTerrain(map, 1, 1, 1, 0, t);
        t.m_format = format == FORMAT_PNG ? "PNG height map" : "PGM height map";
        return true;
    }
    std::string problem;
    bool truncated = false;
    if (!ReadGeoFileInfo(in, src.m_geo, problem, truncated))
    {
        fprintf(stderr, "geoimage: %s: %s\n", in, problem.c_str());
        return false;
    }
    const GeoFileInfo& info = src.m_geo;
    if (info.m_width >= 1 && info.m_height >= 1 && info.m_channels >= 1)
    {
        const uint64_t need = std::max(
            CodecLoadBytes(info.m_codec, info.m_width, info.m_height, info.m_channels, sizeof(GeoPixel)),
            (uint64_t)info.m_width * (uint64_t)info.m_height * (sizeof(GeoPixel) + terrainBytes));
        if (need > CodecMaxBytes())
        {
            TooLarge(in, info.m_width, info.m_height, need);
            return false;
        }
    }
    if (!LoadImage(in, src.m_image, false)) return false;
    ImageToTerrain(src.m_image, t);
    bool markedByU = false;
    if (strcmp(shown, "-") != 0 && ReadGeoref(shown, t.m_width, t.m_height, t, markedByU))
    {
        src.m_georef = true;
        if (markedByU) MarkNoDataByU(src.m_image, t);
    }
    return true;
}

// The --scale and --offset that put the heights onto 0..65535 exactly.
void FitHeightMap(const TerrainStats& s, double& scale, double& offset)
{
    offset = s.m_min;
    scale = s.m_max > s.m_min ? (s.m_max - s.m_min) / 65535.0 : 1.0;
}

// --- info --------------------------------------------------------------------

// A JSON string literal; control characters escaped.
std::string JsonString(const char* text)
{
    std::string out = "\"";
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
    {
        if (*p == '"' || *p == '\\')
        {
            out += '\\';
            out += (char)*p;
        }
        else if (*p < 0x20)
        {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        }
        else
            out += (char)*p;
    }
    return out + "\"";
}

// A JSON number; JSON has none for NaN and infinities, so they become null.
std::string JsonNumber(double v)
{
    if (!std::isfinite(v)) return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string JsonVec(const Vec3& v)
{
    return "[" + JsonNumber(v.x) + ", " + JsonNumber(v.y) + ", " + JsonNumber(v.z) + "]";
}

const char* const RADIUS_MEANING =
    "the distance of the farthest position from the origin (0, 0, 0): the bounding sphere about the "
    "origin that a scene node built on the image takes as its bounds";
const char* const ERROR_MEANING =
    "how far the stored surface may lie from the one it stands for, in the units of the positions; level "
    "of detail turns it into pixels on screen (0: none stated)";

// The lines every input shares: spacing, CRS, units, statistics, no-data.
void PrintTerrain(const Terrain& t, const TerrainStats& s, bool fromPositions)
{
    const Georef& g = t.m_georef;
    if (g.m_geographic)
        printf("spacing:    %.6g x %.6g m (x east, y south; from %.9g x %.9g degrees at the centre latitude "
               "%.6g)\n",
               t.m_spacingX, t.m_spacingY, std::fabs(g.m_transform[1]), std::fabs(g.m_transform[5]), g.m_latitude);
    else
        printf("spacing:    %.9g x %.9g (x east, y south%s)\n", t.m_spacingX, t.m_spacingY,
               fromPositions ? "; the mean steps of the positions" : "");
    if (!g.m_crs.empty())
        printf("crs:        %s%s\n", g.m_crsName.empty() ? "(unnamed)" : g.m_crsName.c_str(),
               g.m_geographic ? " (geographic: degrees converted to metres at the centre latitude)" : "");
    else if (t.m_format != "GeoImage" && t.m_format.find("height map") == std::string::npos)
        printf("crs:        none stated (spacing in the file's own units)\n");
    if (!t.m_units.empty() || !t.m_unitsNote.empty())
        printf("units:      %s%s%s\n", t.m_units.empty() ? "not stated" : t.m_units.c_str(),
               t.m_unitsNote.empty() ? "" : "; ", t.m_unitsNote.c_str());
    if (s.m_valid)
        printf("heights:    min %.9g, max %.9g, mean %.9g, standard deviation %.9g\n", s.m_min, s.m_max, s.m_mean,
               s.m_stddev);
    else
        printf("heights:    none (every sample is no-data)\n");
    if (g.m_hasNoDataValue)
        printf("no-data:    %zu samples (value %.9g)%s\n", s.m_nodata, g.m_noDataValue,
               s.m_nodata ? "; filled from their neighbours, marked u = 1 in a GeoImage" : "");
    else
        printf("no-data:    %zu samples%s\n", s.m_nodata, s.m_nodata ? " (marked u = 1)" : "");
    double scale, offset;
    FitHeightMap(s, scale, offset);
    printf("16-bit:     --scale %.9g --offset %.9g puts the heights onto 0..65535 (convert --normalize does)\n",
           scale, offset);
}

// The same as JSON members, each followed by ", ".
std::string JsonTerrain(const Terrain& t, const TerrainStats& s)
{
    const Georef& g = t.m_georef;
    double scale, offset;
    FitHeightMap(s, scale, offset);
    std::string j = "\"format\": " + JsonString(t.m_format.c_str()) + ", \"spacing\": [" + JsonNumber(t.m_spacingX) +
                    ", " + JsonNumber(t.m_spacingY) + "], \"crs\": " +
                    (g.m_crs.empty() ? "null" : JsonString(g.m_crs.c_str())) +
                    ", \"crs_name\": " + (g.m_crsName.empty() ? "null" : JsonString(g.m_crsName.c_str())) +
                    ", \"geographic\": " + (g.m_geographic ? "true" : "false") +
                    ", \"centre_latitude\": " + (g.m_geographic ? JsonNumber(g.m_latitude) : "null") +
                    ", \"geotransform\": ";
    if (g.m_known)
    {
        j += "[";
        for (int k = 0; k < 6; ++k) j += (k ? ", " : "") + JsonNumber(g.m_transform[k]);
        j += "]";
    }
    else
        j += "null";
    j += ", \"units\": " + (t.m_units.empty() ? std::string("null") : JsonString(t.m_units.c_str())) +
         ", \"units_note\": " + (t.m_unitsNote.empty() ? std::string("null") : JsonString(t.m_unitsNote.c_str()));
    j += ", \"heights\": " + (s.m_valid ? "{\"min\": " + JsonNumber(s.m_min) + ", \"max\": " + JsonNumber(s.m_max) +
                                             ", \"mean\": " + JsonNumber(s.m_mean) +
                                             ", \"stddev\": " + JsonNumber(s.m_stddev) + "}"
                                       : std::string("null"));
    j += ", \"nodata_count\": " + std::to_string(s.m_nodata) +
         ", \"nodata_value\": " + (g.m_hasNoDataValue ? JsonNumber(g.m_noDataValue) : "null");
    j += ", \"height_map_fit\": {\"scale\": " + JsonNumber(scale) + ", \"offset\": " + JsonNumber(offset) + "}, ";
    return j;
}

// info for a height map or an elevation model.
int InfoTerrain(const char* shown, const Terrain& t, bool json)
{
    TerrainStats s = ComputeStats(t);
    if (json)
    {
        printf("{\"file\": %s, \"width\": %d, \"height\": %d, %s\"complete\": true}\n", JsonString(shown).c_str(),
               t.m_width, t.m_height, JsonTerrain(t, s).c_str());
        return 0;
    }
    printf("file:       %s\n", shown);
    printf("format:     %s\n", t.m_format.c_str());
    printf("size:       %d x %d (columns x rows)\n", t.m_width, t.m_height);
    PrintTerrain(t, s, false);
    return 0;
}

int InfoGeoImage(const char* shown, const TerrainSource& src, const Terrain& t, bool json)
{
    const GeoFileInfo& info = src.m_geo;
    const GeoImage& image = src.m_image;
    TerrainStats s = ComputeStats(t);
    bool wrapx = info.m_flags & 1, wrapy = info.m_flags & 2;
    if (json)
    {
        printf("{\"file\": %s, \"version\": %d, \"width\": %d, \"height\": %d, \"channels\": %d, "
               "\"channel_meaning\": %s, \"codec\": %s, \"codec_id\": %d, \"bits_per_sample\": %d, "
               "\"position_exponent\": %s, \"error\": %s, \"wrap_x\": %s, \"wrap_y\": %s, "
               "\"complete\": %s, \"bounds\": {\"min\": %s, \"max\": %s}, \"radius\": %s, "
               "%s\"georef_file\": %s, \"radius_meaning\": %s, \"error_meaning\": %s}\n",
               JsonString(shown).c_str(), info.m_version, info.m_width, info.m_height, info.m_channels,
               JsonString(ChannelMeaning(info.m_channels)).c_str(),
               JsonString(CodecName(info.m_codec)).c_str(), info.m_codec, info.m_bits,
               info.m_hasExponent ? JsonNumber(info.m_exponent).c_str() : "null",
               JsonNumber(info.m_error).c_str(), wrapx ? "true" : "false", wrapy ? "true" : "false",
               image.m_complete ? "true" : "false", JsonVec(image.m_min).c_str(),
               JsonVec(image.m_max).c_str(), JsonNumber(image.m_radius).c_str(), JsonTerrain(t, s).c_str(),
               src.m_georef ? "true" : "false", JsonString(RADIUS_MEANING).c_str(),
               JsonString(ERROR_MEANING).c_str());
        return 0;
    }
    printf("file:       %s\n", shown);
    printf("version:    %d\n", info.m_version);
    printf("size:       %d x %d (columns x rows)\n", info.m_width, info.m_height);
    printf("channels:   %d stored (%s)\n", info.m_channels, ChannelMeaning(info.m_channels));
    printf("codec:      %s (%d)%s\n", CodecName(info.m_codec), info.m_codec,
           info.m_compressed ? "" : ", not compressed");
    printf("bits:       %d per sample\n", info.m_bits);
    if (info.m_hasExponent)
        printf("exponent:   %d (positions stored times 2^%d)\n", info.m_exponent, info.m_exponent);
    else
        printf("exponent:   none (version 0)\n");
    printf("error:      %.9g\n", info.m_error);
    printf("wrap:       x %s, y %s\n", wrapx ? "yes" : "no", wrapy ? "yes" : "no");
    printf(
        "complete:   %s\n",
        image.m_complete
            ? "yes"
            : "no (some samples could not be read: the pixel data ends early or is damaged; they read as 0)");
    printf("bounds:     (%.9g, %.9g, %.9g) .. (%.9g, %.9g, %.9g)\n", image.m_min.x, image.m_min.y,
           image.m_min.z, image.m_max.x, image.m_max.y, image.m_max.z);
    printf("radius:     %.9g\n", image.m_radius);
    PrintTerrain(t, s, !src.m_georef);
    if (src.m_georef) printf("georef:     %s (geotransform, CRS, no-data rule)\n", GeorefPath(shown).c_str());
    printf("radius is:  %s\n", RADIUS_MEANING);
    printf("error is:   %s\n", ERROR_MEANING);
    return 0;
}

int Info(int argc, char** argv)
{
    bool json = false;
    const char* path = nullptr;
    for (int i = 0; i < argc; ++i)
    {
        if (IsHelp(argv[i]))
        {
            fputs(INFO_USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--json") == 0)
            json = true;
        else if (argv[i][0] == '-' && argv[i][1])
            return UsageError("info", "unknown option ", argv[i]);
        else if (path)
            return UsageError("info", "one file only; extra argument ", argv[i]);
        else
            path = argv[i];
    }
    if (!path) return UsageError("info", "no file given", nullptr);
    const char* shown = path;
    InputFile input;
    if (!input.Open(path)) return 1;
    path = input.Path();
    int format = SniffFile(path);
    if (format < 0) return 1;
    Terrain terrain;
    TerrainSource src;
    if (!ReadTerrain(path, shown, format, terrain, src)) return 1;
    return format == FORMAT_GEO ? InfoGeoImage(shown, src, terrain, json) : InfoTerrain(shown, terrain, json);
}

// --- convert -----------------------------------------------------------------

int TooLarge(const char* path, int width, int height, uint64_t need)
{
    fprintf(stderr,
            "geoimage: %s: %d x %d samples need %llu bytes at the peak, above this process's limit of %llu "
            "(GEOIMAGE_MAX_BYTES)\n",
            path, width, height, (unsigned long long)need, (unsigned long long)CodecMaxBytes());
    return 1;
}

// What a GeoImage output holds at its peak: the image and the save's
// buffers beside it, or loading the output again, whichever is more (an
// output the same limit could not load is refused too).
uint64_t GeoOutputBytes(int codec, int width, int height)
{
    return std::max(CodecSaveBytes(codec, width, height, 8, sizeof(GeoPixel)),
                    CodecLoadBytes(codec, width, height, 8, sizeof(GeoPixel)));
}

struct ConvertOptions
{
    int m_to = -1;   // output format; -1: from the extension
    int m_codec = 0; // 0: the input's, or pyramid for a height map or an elevation model
    double m_spacingX = 1, m_spacingY = 1;
    double m_scale = 1;
    double m_offset = 0;
    bool m_spacingGiven = false, m_scaleGiven = false, m_offsetGiven = false;
    bool m_normalize = false; // to a height map: the data's range onto 0..65535
};

// False (reported) when spacing, scale and offset take a position beyond
// the range of a float.
bool HeightMapToImage(const char* path, const HeightMap& map, const ConvertOptions& o, GeoImage& image)
{
    double far = std::max(std::fabs((map.m_width - 1) * o.m_spacingX), std::fabs((map.m_height - 1) * o.m_spacingY));
    far = std::max(far, std::fabs(map.m_maxval * o.m_scale) + std::fabs(o.m_offset));
    if (!(far <= FLT_MAX))
    {
        fprintf(stderr, "geoimage: %s: spacing, scale and offset put positions beyond the range of a float\n",
                path);
        return false;
    }
    image.SetSize(map.m_height, map.m_width);
    for (int y = 0; y < map.m_height; ++y)
    {
        for (int x = 0; x < map.m_width; ++x)
        {
            size_t i = (size_t)y * map.m_width + x;
            Vec3 pos((float)(x * o.m_spacingX), (float)(y * o.m_spacingY),
                     (float)(map.m_samples[i] * o.m_scale + o.m_offset));
            image.m_pixels[i] = GeoPixel(pos, Vec3(0, 0, 0), 0, 0);
        }
    }
    image.m_error = 0;
    image.m_wrapx = image.m_wrapy = false;
    image.ComputeDerived(true);
    return true;
}

// "S" or "SX,SY", each positive.
bool ParseSpacing(const char* text, double& x, double& y)
{
    std::string s = text;
    size_t comma = s.find(',');
    if (comma == std::string::npos) return ParseNumber(text, x) && x > 0 && ((y = x), true);
    return ParseNumber(s.substr(0, comma).c_str(), x) && ParseNumber(s.substr(comma + 1).c_str(), y) && x > 0 &&
           y > 0;
}

// -1 when the command line is good; otherwise the exit status.
int ParseConvertOptions(int argc, char** argv, ConvertOptions& o, std::vector<const char*>& files)
{
    for (int i = 0; i < argc; ++i)
    {
        const char* a = argv[i];
        bool hasValue = i + 1 < argc;
        if (IsHelp(a))
        {
            fputs(CONVERT_USAGE, stdout);
            return 0;
        }
        if (strcmp(a, "--to") == 0 && hasValue)
        {
            const char* v = argv[++i];
            o.m_to = !strcmp(v, "geo")                       ? FORMAT_GEO
                     : !strcmp(v, "png")                     ? FORMAT_PNG
                     : !strcmp(v, "pgm")                     ? FORMAT_PGM
                     : !strcmp(v, "tif") || !strcmp(v, "tiff") ? FORMAT_GDAL
                                                             : -2;
            if (o.m_to == -2) return UsageError("convert", "--to takes geo, png, pgm or tif, not ", v);
        }
        else if (strcmp(a, "--codec") == 0 && hasValue)
        {
            if (!ParseCodec(argv[++i], o.m_codec))
                return UsageError("convert", "--codec takes flat or pyramid, not ", argv[i]);
        }
        else if (strcmp(a, "--spacing") == 0 && hasValue)
        {
            if (!ParseSpacing(argv[++i], o.m_spacingX, o.m_spacingY))
                return UsageError("convert", "--spacing takes a positive number, or two as X,Y, not ", argv[i]);
            o.m_spacingGiven = true;
        }
        else if (strcmp(a, "--scale") == 0 && hasValue)
        {
            if (!ParseNumber(argv[++i], o.m_scale) || o.m_scale == 0)
                return UsageError("convert", "--scale takes a non-zero number, not ", argv[i]);
            o.m_scaleGiven = true;
        }
        else if (strcmp(a, "--offset") == 0 && hasValue)
        {
            if (!ParseNumber(argv[++i], o.m_offset))
                return UsageError("convert", "--offset takes a number, not ", argv[i]);
            o.m_offsetGiven = true;
        }
        else if (strcmp(a, "--normalize") == 0)
            o.m_normalize = true;
        else if (a[0] == '-' && a[1])
            return UsageError("convert",
                              hasValue ? "unknown option " : "unknown option or missing value: ", a);
        else
            files.push_back(a);
    }
    if (files.size() != 2) return UsageError("convert", "needs an input and an output file", nullptr);
    if (o.m_normalize && (o.m_scaleGiven || o.m_offsetGiven))
        return UsageError("convert", "--normalize chooses the scale and offset itself; drop ",
                          o.m_scaleGiven ? "--scale" : "--offset");
    return -1;
}

// The heights of a terrain as a 16-bit height map: round((z - O) / Z).
// With --normalize, Z and O put the data's own range onto 0..65535 (said on
// stderr, so that the heights can be had back).
bool TerrainToHeightMap(const char* path, const char* out, const Terrain& t, ConvertOptions o, HeightMap& map)
{
    if (o.m_normalize)
    {
        TerrainStats s = ComputeStats(t);
        FitHeightMap(s, o.m_scale, o.m_offset);
        fprintf(stderr, "geoimage: %s: heights %.9g .. %.9g written as 0 .. 65535: height = value * %.9g + %.9g\n",
                out, s.m_min, s.m_max, o.m_scale, o.m_offset);
    }
    map.m_width = t.m_width;
    map.m_height = t.m_height;
    map.m_maxval = 65535;
    const size_t count = t.m_heights.size();
    map.m_samples.assign(count, 0);
    size_t outside = 0;
    double lowest = INFINITY, highest = -INFINITY;
    for (size_t i = 0; i < count; ++i)
    {
        double z = t.m_heights[i];
        double h = std::round((z - o.m_offset) / o.m_scale);
        lowest = std::min(lowest, z);
        highest = std::max(highest, z);
        if (!(h >= 0 && h <= 65535))
            ++outside;
        else
            map.m_samples[i] = (uint16_t)h;
    }
    if (outside)
    {
        fprintf(stderr,
                "geoimage: %s: %zu heights fall outside 0..65535 with scale %g and offset %g "
                "(z runs from %g to %g); choose --scale and --offset to fit, or --normalize\n",
                path, outside, o.m_scale, o.m_offset, lowest, highest);
        return false;
    }
    return true;
}

// A GeoImage output's .georef: written when there is georeferencing or a
// no-data mark to keep; otherwise one left by an earlier conversion to the
// same name is removed, so that it cannot describe the new file.
bool FinishGeoOutput(const char* out, const Terrain& t)
{
    if (strcmp(out, "-") == 0) return true;
    if (t.m_georef.m_known || !t.m_nodata.empty()) return WriteGeoref(out, t, !t.m_nodata.empty());
    std::string stale = GeorefPath(out);
    if (unlink(stale.c_str()) != 0 && errno != ENOENT)
    {
        fprintf(stderr, "geoimage: %s: %s\n", stale.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Writes a GeoImage, height map or GeoTIFF output; false (reported) on failure.
bool WriteOutput(const char* out, int to, const Terrain& t, const ConvertOptions& o, const char* in)
{
    bool ok;
    if (to == FORMAT_GDAL)
        ok = WriteGeoTiff(out, t);
    else
    {
        HeightMap map;
        if (!TerrainToHeightMap(in, out, t, o, map)) return false;
        ok = to == FORMAT_PNG ? WritePngHeightMap(out, map) : WritePgmHeightMap(out, map);
    }
    if (!ok) fprintf(stderr, "geoimage: %s: not written\n", out);
    return ok;
}

bool SaveImage(const char* out, const GeoImage& image, int codec, const Terrain& t)
{
    // The engine's safe write, as OutputFile's.
    if (!image.Save(out, codec) || !FinishGeoOutput(out, t))
    {
        fprintf(stderr, "geoimage: %s: not written\n", out);
        return false;
    }
    return true;
}

int ConvertFromGeo(const char* in, const char* shown, const char* out, int to, const ConvertOptions& o)
{
    GeoFileInfo info;
    std::string problem;
    bool truncated = false;
    if (!ReadGeoFileInfo(in, info, problem, truncated))
    {
        fprintf(stderr, "geoimage: %s: %s\n", in, problem.c_str());
        return 1;
    }
    int codec = o.m_codec ? o.m_codec : info.m_codec == CODEC_FLAT ? CODEC_FLAT : CODEC_PYRAMID;
    // The load holds the codec's channels and the pixel block. After it
    // the image stays, and a GeoImage output holds the codec's copy of
    // it while it is saved (what loading the output takes, too); another
    // output holds the heights, their no-data marks and the writer's buffers.
    if (info.m_width >= 1 && info.m_height >= 1 && info.m_channels >= 1)
    {
        const uint64_t samples = (uint64_t)info.m_width * (uint64_t)info.m_height;
        const uint64_t load =
            CodecLoadBytes(info.m_codec, info.m_width, info.m_height, info.m_channels, sizeof(GeoPixel));
        const uint64_t terrain = samples * (sizeof(GeoPixel) + sizeof(float) + 1);
        const uint64_t write = to == FORMAT_GEO    ? GeoOutputBytes(codec, info.m_width, info.m_height)
                               : to == FORMAT_GDAL ? terrain + GeoTiffWriteBytes(info.m_width, info.m_height)
                                                   : terrain + samples * sizeof(uint16_t) +
                                                         HeightMapWriteBytes(to == FORMAT_PNG, info.m_width);
        const uint64_t need = std::max(load, write);
        if (need > CodecMaxBytes()) return TooLarge(in, info.m_width, info.m_height, need);
    }
    // The loader reads what it needs; a damaged tail or trailing data
    // would pass it, and a conversion should not carry on from such a file.
    GeoImage image;
    if (!LoadImage(in, image, true)) return 1;
    if (!CheckStream(in, info, problem, truncated))
    {
        fprintf(stderr, "geoimage: %s: %s\n", in, problem.c_str());
        return 1;
    }
    Terrain t;
    ImageToTerrain(image, t);
    bool markedByU = false;
    if (strcmp(shown, "-") != 0 && ReadGeoref(shown, t.m_width, t.m_height, t, markedByU) && markedByU)
        MarkNoDataByU(image, t);
    if (to == FORMAT_GEO) return SaveImage(out, image, codec, t) ? 0 : 1;
    if (to != FORMAT_GDAL)
    {
        // Heights as they are stored, z; no-data samples keep their fill.
        t.m_nodata.clear();
    }
    image.SetSize(0, 0);
    return WriteOutput(out, to, t, o, in) ? 0 : 1;
}

int ConvertFromHeightMap(const char* in, const char* out, int to, const ConvertOptions& o)
{
    // The pyramid needs 4 x 4; below that the codec would fall back with a note.
    auto codecFor = [&](int width, int height) {
        return o.m_codec ? o.m_codec : width >= 4 && height >= 4 ? CODEC_PYRAMID : CODEC_FLAT;
    };
    // To a GeoImage the map is turned into an image and then saved: the
    // image and the codec's copy of it are held at once (what loading the
    // output takes, too), the map dropped by then. To a height map, the
    // map and the writer's buffers; to a GeoTIFF, the map, its heights and
    // GDAL's. The reader adds its own.
    HeightMapPeak peak = [&](int width, int height) {
        const uint64_t samples = (uint64_t)width * (uint64_t)height;
        if (to == FORMAT_GDAL)
            return samples * (sizeof(uint16_t) + sizeof(float) + 1) + GeoTiffWriteBytes(width, height);
        if (to != FORMAT_GEO)
            return samples * (sizeof(uint16_t) + (o.m_normalize ? sizeof(float) + 1 : 0)) +
                   HeightMapWriteBytes(to == FORMAT_PNG, width);
        return std::max(samples * (sizeof(GeoPixel) + sizeof(uint16_t)),
                        GeoOutputBytes(codecFor(width, height), width, height));
    };
    HeightMap map;
    if (!ReadHeightMap(in, map, peak)) return 1;
    if (to == FORMAT_GEO)
    {
        GeoImage image;
        if (!HeightMapToImage(in, map, o, image)) return 1;
        std::vector<uint16_t>().swap(map.m_samples);
        return SaveImage(out, image, codecFor(map.m_width, map.m_height), Terrain()) ? 0 : 1;
    }
    bool ok;
    if (to == FORMAT_GDAL || o.m_normalize)
    {
        Terrain t;
        HeightMapToTerrain(map, o.m_spacingX, o.m_spacingY, o.m_scale, o.m_offset, t);
        std::vector<uint16_t>().swap(map.m_samples);
        return WriteOutput(out, to, t, o, in) ? 0 : 1;
    }
    ok = to == FORMAT_PNG ? WritePngHeightMap(out, map) : WritePgmHeightMap(out, map);
    if (!ok) fprintf(stderr, "geoimage: %s: not written\n", out);
    return ok ? 0 : 1;
}

int ConvertFromGdal(const char* in, const char* out, int to, const ConvertOptions& o)
{
    const int codec = o.m_codec ? o.m_codec : CODEC_PYRAMID;
    // Beside the reader's heights: the image and its save (to a GeoImage),
    // the 16-bit map and its writer, or GDAL's writing.
    TerrainPeak peak = [&](int width, int height) {
        const uint64_t samples = (uint64_t)width * (uint64_t)height;
        const uint64_t heights = samples * (sizeof(float) + 1);
        if (to == FORMAT_GEO)
            return std::max(heights + samples * sizeof(GeoPixel), GeoOutputBytes(codec, width, height));
        if (to == FORMAT_GDAL) return heights + GeoTiffWriteBytes(width, height);
        return heights + samples * sizeof(uint16_t) + HeightMapWriteBytes(to == FORMAT_PNG, width);
    };
    Terrain t;
    if (!ReadGdalRaster(in, t, peak)) return 1;
    if (o.m_spacingGiven)
    {
        t.m_spacingX = o.m_spacingX;
        t.m_spacingY = o.m_spacingY;
    }
    if (o.m_scaleGiven || o.m_offsetGiven)
    {
        // Replace the file's vertical scale: heights = stored value * Z + O.
        const double fileScale = t.m_vscale, fileOffset = t.m_voffset;
        const double z = o.m_scaleGiven ? o.m_scale : 1, off = o.m_offsetGiven ? o.m_offset : 0;
        for (float& h : t.m_heights) h = (float)(((h - fileOffset) / fileScale) * z + off);
        t.m_unitsNote = "heights = stored value * --scale + --offset";
        t.m_units.clear();
    }
    if (to != FORMAT_GEO) return WriteOutput(out, to, t, o, in) ? 0 : 1;
    GeoImage image;
    if (!TerrainToImage(in, t, image)) return 1;
    std::vector<float>().swap(t.m_heights);
    // The pyramid needs 4 x 4; below that the codec would fall back with a note.
    const bool small = image.m_width < 4 || image.m_height < 4;
    return SaveImage(out, image, small && !o.m_codec ? CODEC_FLAT : codec, t) ? 0 : 1;
}

int Convert(int argc, char** argv)
{
    ConvertOptions o;
    std::vector<const char*> files;
    int status = ParseConvertOptions(argc, argv, o, files);
    if (status >= 0) return status;
    InputFile input;
    if (!input.Open(files[0])) return 1;
    const char* in = input.Path();
    const char* out = files[1];
    std::string outName = out;
    int to = o.m_to >= 0                                                  ? o.m_to
             : EndsWith(outName, ".png")                                  ? FORMAT_PNG
             : EndsWith(outName, ".pgm")                                  ? FORMAT_PGM
             : EndsWith(outName, ".tif") || EndsWith(outName, ".tiff")    ? FORMAT_GDAL
                                                                          : FORMAT_GEO;
    if (o.m_normalize && (to == FORMAT_GEO || to == FORMAT_GDAL))
        return UsageError("convert", "--normalize is for a PNG or PGM output, not ", out);
    if (to == FORMAT_GDAL && !GdalAvailable())
    {
        fprintf(stderr, "geoimage: %s: %s; writing GeoTIFF needs it\n", out, GdalMissing());
        return 1;
    }
    int from = SniffFile(in);
    if (from < 0) return 1;
    if (from == FORMAT_GEO) return ConvertFromGeo(in, files[0], out, to, o);
    if (from == FORMAT_GDAL) return ConvertFromGdal(in, out, to, o);
    return ConvertFromHeightMap(in, out, to, o);
}
// --- verify ------------------------------------------------------------------

int Verify(int argc, char** argv)
{
    const char* path = nullptr;
    for (int i = 0; i < argc; ++i)
    {
        if (IsHelp(argv[i]))
        {
            fputs(VERIFY_USAGE, stdout);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1]) return UsageError("verify", "unknown option ", argv[i]);
        if (path) return UsageError("verify", "one file only; extra argument ", argv[i]);
        path = argv[i];
    }
    if (!path) return UsageError("verify", "no file given", nullptr);
    InputFile input;
    if (!input.Open(path)) return 1;
    const char* shown = path;
    path = input.Path();

    auto fail = [&](const char* verdict, const std::string& why)
    {
        printf("%s: %s\n", shown, verdict);
        fprintf(stderr, "geoimage: %s: %s: %s\n", shown, verdict, why.c_str());
        return 1;
    };

    // 1. Both headers.
    GeoFileInfo info;
    std::string problem;
    bool truncated = false;
    if (!ReadGeoFileInfo(path, info, problem, truncated))
        return fail(truncated ? "TRUNCATED" : "CORRUPT", problem);
    printf("%s: header: version %d, %d x %d, %d channels (%s), %s, %d bits\n", shown, info.m_version,
           info.m_width, info.m_height, info.m_channels, ChannelMeaning(info.m_channels),
           CodecName(info.m_codec), info.m_bits);

    // 2. The engine's loader accepts it.
    GeoImage image;
    if (!image.Load(path)) return fail("CORRUPT", "the loader rejects it");

    // 3. The compressed pixel data is whole.
    if (!CheckStream(path, info, problem, truncated))
        return fail(truncated ? "TRUNCATED" : "CORRUPT", problem);
    if (!image.m_complete) return fail("TRUNCATED", "the loader found samples missing");
    printf("%s: pixel data: whole (%llu bytes decompressed)\n", shown,
           (unsigned long long)(17 + ExpectedPayloadBytes(info)));

    // 4. Save and reload give the same samples.
    ScratchFile temp;
    if (!temp.Create("verify")) return 1;
    temp.Close();
    int codec = info.m_codec == CODEC_FLAT ? CODEC_FLAT : CODEC_PYRAMID;
    GeoImage again;
    GeoFileInfo savedInfo;
    bool saved = image.Save(temp.Path(), codec) && ReadGeoFileInfo(temp.Path(), savedInfo, problem, truncated) &&
                 again.Load(temp.Path());
    if (!saved || !again.m_complete) return fail("FAILED", "saving and reloading did not work");
    if (again.m_width != image.m_width || again.m_height != image.m_height ||
        again.m_wrapx != image.m_wrapx || again.m_wrapy != image.m_wrapy ||
        !(std::fabs(again.m_error - image.m_error) <= 1.0 / 65536 + std::fabs(image.m_error) * 0x1p-22))
        return fail("FAILED", "size, wrap flags or error changed on saving and reloading");
    Difference d = Compare(image, again, savedInfo.m_exponent);
    size_t count = (size_t)image.m_width * (size_t)image.m_height;
    // The format's error: the steps its integers hold, positions in 2^-e.
    char within[200];
    if (d.m_identical == count)
        snprintf(within, sizeof within, "every one");
    else if (!d.m_beyond)
        snprintf(within, sizeof within,
                 "the rest within the format's error of %.3g in position (steps of 2^%d) and 2^-16 in "
                 "normals and u, v",
                 std::ldexp(1.0, -savedInfo.m_exponent), -savedInfo.m_exponent);
    else
        snprintf(within, sizeof within, "%zu beyond the format's error of %.3g in position (steps of 2^%d)",
                 d.m_beyond, std::ldexp(1.0, -savedInfo.m_exponent), -savedInfo.m_exponent);
    printf("%s: save and reload (%s): %zu of %zu samples bit for bit, %s; largest differences: "
           "position %.3g, normal %.3g, u/v %.3g\n",
           shown, CodecName(codec), d.m_identical, count, within, d.m_pos, d.m_normal, d.m_uv);
    if (d.m_beyond)
    {
        char why[128];
        snprintf(why, sizeof why, "%zu samples changed beyond the format's precision on saving and reloading",
                 d.m_beyond);
        return fail("FAILED", why);
    }
    printf("%s: OK\n", shown);
    return 0;
}

// --- preview -----------------------------------------------------------------

int Preview(int argc, char** argv)
{
    std::vector<const char*> files;
    int size = PREVIEW_DEFAULT_SIZE;
    for (int i = 0; i < argc; ++i)
    {
        const char* a = argv[i];
        if (IsHelp(a))
        {
            fputs(PREVIEW_USAGE, stdout);
            return 0;
        }
        if (strcmp(a, "--size") == 0 && i + 1 < argc)
        {
            double v = 0;
            if (!ParseNumber(argv[++i], v) || v < 16 || v > 16384 || v != std::floor(v))
                return UsageError("preview", "--size takes a whole number of pixels from 16 to 16384, not ",
                                  argv[i]);
            size = (int)v;
        }
        else if (a[0] == '-' && a[1])
            return UsageError("preview", i + 1 < argc ? "unknown option " : "unknown option or missing value: ",
                              a);
        else
            files.push_back(a);
    }
    if (files.size() != 2) return UsageError("preview", "needs an input and an output PNG", nullptr);
    InputFile input;
    if (!input.Open(files[0])) return 1;
    const char* in = input.Path();
    int format = SniffFile(in);
    if (format < 0) return 1;
    // The picture has at most a cell a sample: its sums, counts, heights
    // and colours are counted beside the terrain.
    const uint64_t pictureBytes = sizeof(double) + sizeof(uint32_t) + sizeof(float) + 3;
    Terrain terrain;
    TerrainSource src;
    if (!ReadTerrain(in, files[0], format, terrain, src, pictureBytes)) return 1;
    src.m_image.SetSize(0, 0);
    PreviewImage picture;
    RenderPreview(terrain, size, picture);
    if (!WritePreviewPng(files[1], picture))
    {
        fprintf(stderr, "geoimage: %s: not written\n", files[1]);
        return 1;
    }
    return 0;
}

// --- signals -----------------------------------------------------------------

// A signal that ends the program removes its temporary files (the copy of
// standard input, an output not yet in place) and then ends it as the
// signal's default action would, so that the shell sees the status it
// expects (128 + the signal's number). Only async-signal-safe calls.
extern "C" void EndOnSignal(int signal)
{
    RemoveTemporaryFiles();
    if (signal == SIGXFSZ)
    {
        // The one such ending a user cannot tell from the status alone: said
        // in one write of a fixed text.
        static const char line[] = "geoimage: stopped by SIGXFSZ: a write reached the file size limit (ulimit -f)\n";
        ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
        (void)ignored;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

// The signals that end a program by default and that it can catch. One
// that the caller ignores (nohup, a background job) stays ignored: SIGXFSZ
// then makes a write fail with EFBIG, which is reported like a full disk.
void InstallSignalHandlers()
{
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ})
    {
        struct sigaction old;
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = EndOnSignal;
        sigfillset(&action.sa_mask); // one handler at a time
        sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    InstallSignalHandlers();
    if (argc < 2) return UsageError(nullptr, "no command given", nullptr);
    const char* command = argv[1];
    if (IsHelp(command))
    {
        fputs(MAIN_USAGE, stdout);
        if (!GdalAvailable())
            printf("GDAL is missing (%s): %s are neither read nor written.\n", GdalMissing(), GDAL_FORMATS);
        return 0;
    }
    if (strcmp(command, "--version") == 0)
    {
        printf("geoimage (octree-engine) %s\n", OCTREE_ENGINE_VERSION_STRING);
        return 0;
    }
    if (strcmp(command, "info") == 0) return Info(argc - 2, argv + 2);
    if (strcmp(command, "convert") == 0) return Convert(argc - 2, argv + 2);
    if (strcmp(command, "verify") == 0) return Verify(argc - 2, argv + 2);
    if (strcmp(command, "preview") == 0) return Preview(argc - 2, argv + 2);
    return UsageError(nullptr, "unknown command ", command);
}
