// geoimage: looks at, checks and converts GeoImage raster files.
//
//   geoimage info [--json] FILE
//   geoimage convert [options] IN OUT
//   geoimage verify FILE
//
// Exit status: 0 on success, 1 on any failure (bad arguments, unreadable,
// truncated or corrupt input, a failed check); messages go to stderr, one
// line each, starting with "geoimage: " or, for the engine's own reports,
// the engine class.
#include "tools/geoimage/GeoFile.h"
#include "tools/geoimage/HeightMap.h"

#include <octree-engine/Version.h>
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    "                        exponent, error, wrap flags, completeness, bounds, radius\n"
    "  convert IN OUT        between codecs, and from and to 16-bit PNG and PGM height maps\n"
    "  verify FILE           load, check for truncation and corruption, save and reload\n"
    "\n"
    "geoimage COMMAND --help describes a command; geoimage --version prints the version.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

const char* const INFO_USAGE =
    "usage: geoimage info [--json] FILE\n"
    "Prints the file's version, size (columns x rows), channels as stored, codec,\n"
    "bits per sample, position exponent, error, wrap flags, whether every sample\n"
    "arrived, and the bounds and radius of the positions (computed on loading).\n"
    "  --json   one JSON object instead of aligned lines\n"
    "A truncated file is described (complete: no); 'verify' fails on it.\n";

const char* const CONVERT_USAGE =
    "usage: geoimage convert [options] IN OUT\n"
    "Converts between GeoImage files and grey PNG or PGM height maps. IN's format is\n"
    "recognised from its first bytes; OUT's from its extension (.png, .pgm, anything\n"
    "else a GeoImage) unless --to is given.\n"
    "  --to geo|png|pgm   output format\n"
    "  --codec flat|pyramid\n"
    "                     codec of a GeoImage output (default: the input's; pyramid\n"
    "                     for a height map)\n"
    "  --spacing S        grid spacing of a height map (default 1)\n"
    "  --scale Z          height scale (default 1)\n"
    "  --offset O         height offset (default 0)\n"
    "Height map to GeoImage: the sample in column x, row y (row 0 at the top) with\n"
    "value h becomes the position (x*S, y*S, h*Z + O); normals are computed.\n"
    "GeoImage to height map: each sample's height is round((z - O) / Z), which must\n"
    "lie in 0..65535; x and y are not used. Height maps are written with 16 bits.\n"
    "A height map to a height map copies the values unchanged.\n";

const char* const VERIFY_USAGE =
    "usage: geoimage verify FILE\n"
    "Loads the file and checks that its compressed pixel data is whole (every\n"
    "sample present, no damage, nothing beyond what the header announces), then\n"
    "saves it with the same codec to a temporary file, loads that again and\n"
    "compares every sample. Prints one line per check; exits 1 when the file is\n"
    "truncated or corrupt, or the samples differ by more than the format's precision.\n";

enum
{
    FORMAT_GEO = 0,
    FORMAT_PNG = 1,
    FORMAT_PGM = 2,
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
        fprintf(stderr, "geoimage: %s: neither a GeoImage file nor a PNG or PGM height map\n", path);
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

    GeoFileInfo info;
    std::string problem;
    bool truncated = false;
    if (!ReadGeoFileInfo(path, info, problem, truncated))
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, problem.c_str());
        return 1;
    }
    GeoImage image;
    if (!LoadImage(path, image, false)) return 1;

    bool wrapx = info.m_flags & 1, wrapy = info.m_flags & 2;
    if (json)
    {
        printf("{\"file\": %s, \"version\": %d, \"width\": %d, \"height\": %d, \"channels\": %d, "
               "\"channel_meaning\": %s, \"codec\": %s, \"codec_id\": %d, \"bits_per_sample\": %d, "
               "\"position_exponent\": %s, \"error\": %s, \"wrap_x\": %s, \"wrap_y\": %s, "
               "\"complete\": %s, \"bounds\": {\"min\": %s, \"max\": %s}, \"radius\": %s}\n",
               JsonString(path).c_str(), info.m_version, info.m_width, info.m_height, info.m_channels,
               JsonString(ChannelMeaning(info.m_channels)).c_str(),
               JsonString(CodecName(info.m_codec)).c_str(), info.m_codec, info.m_bits,
               info.m_hasExponent ? JsonNumber(info.m_exponent).c_str() : "null",
               JsonNumber(info.m_error).c_str(), wrapx ? "true" : "false", wrapy ? "true" : "false",
               image.m_complete ? "true" : "false", JsonVec(image.m_min).c_str(),
               JsonVec(image.m_max).c_str(), JsonNumber(image.m_radius).c_str());
        return 0;
    }
    printf("file:       %s\n", path);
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
    return 0;
}

// --- convert -----------------------------------------------------------------

struct ConvertOptions
{
    int m_to = -1;   // output format; -1: from the extension
    int m_codec = 0; // 0: the input's, or pyramid for a height map
    double m_spacing = 1;
    double m_scale = 1;
    double m_offset = 0;
};

// False (reported) when spacing, scale and offset take a position beyond
// the range of a float.
bool HeightMapToImage(const char* path, const HeightMap& map, const ConvertOptions& o, GeoImage& image)
{
    double far =
        std::max(std::fabs((map.m_width - 1) * o.m_spacing), std::fabs((map.m_height - 1) * o.m_spacing));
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
            Vec3 pos((float)(x * o.m_spacing), (float)(y * o.m_spacing),
                     (float)(map.m_samples[i] * o.m_scale + o.m_offset));
            image.m_pixels[i] = GeoPixel(pos, Vec3(0, 0, 0), 0, 0);
        }
    }
    image.m_error = 0;
    image.m_wrapx = image.m_wrapy = false;
    image.ComputeDerived(true);
    return true;
}

bool ImageToHeightMap(const char* path, const GeoImage& image, const ConvertOptions& o, HeightMap& map)
{
    map.m_width = image.m_width;
    map.m_height = image.m_height;
    map.m_maxval = 65535;
    size_t count = (size_t)image.m_width * (size_t)image.m_height;
    map.m_samples.assign(count, 0);
    size_t outside = 0;
    double lowest = INFINITY, highest = -INFINITY;
    for (size_t i = 0; i < count; ++i)
    {
        double z = image.m_pixels[i].pos.z;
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
                "(z runs from %g to %g); choose --scale and --offset to fit\n",
                path, outside, o.m_scale, o.m_offset, lowest, highest);
        return false;
    }
    return true;
}

int Convert(int argc, char** argv)
{
    ConvertOptions o;
    std::vector<const char*> files;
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
            o.m_to = !strcmp(v, "geo")   ? FORMAT_GEO
                     : !strcmp(v, "png") ? FORMAT_PNG
                     : !strcmp(v, "pgm") ? FORMAT_PGM
                                         : -2;
            if (o.m_to == -2) return UsageError("convert", "--to takes geo, png or pgm, not ", v);
        }
        else if (strcmp(a, "--codec") == 0 && hasValue)
        {
            if (!ParseCodec(argv[++i], o.m_codec))
                return UsageError("convert", "--codec takes flat or pyramid, not ", argv[i]);
        }
        else if (strcmp(a, "--spacing") == 0 && hasValue)
        {
            if (!ParseNumber(argv[++i], o.m_spacing) || !(o.m_spacing > 0))
                return UsageError("convert", "--spacing takes a positive number, not ", argv[i]);
        }
        else if (strcmp(a, "--scale") == 0 && hasValue)
        {
            if (!ParseNumber(argv[++i], o.m_scale) || o.m_scale == 0)
                return UsageError("convert", "--scale takes a non-zero number, not ", argv[i]);
        }
        else if (strcmp(a, "--offset") == 0 && hasValue)
        {
            if (!ParseNumber(argv[++i], o.m_offset))
                return UsageError("convert", "--offset takes a number, not ", argv[i]);
        }
        else if (a[0] == '-' && a[1])
            return UsageError("convert",
                              hasValue ? "unknown option " : "unknown option or missing value: ", a);
        else
            files.push_back(a);
    }
    if (files.size() != 2) return UsageError("convert", "needs an input and an output file", nullptr);
    const char* in = files[0];
    const char* out = files[1];
    std::string outName = out;
    int to = o.m_to >= 0                 ? o.m_to
             : EndsWith(outName, ".png") ? FORMAT_PNG
             : EndsWith(outName, ".pgm") ? FORMAT_PGM
                                         : FORMAT_GEO;
    int from = SniffFile(in);
    if (from < 0) return 1;

    HeightMap map;
    GeoImage image;
    int codec = o.m_codec;
    if (from == FORMAT_GEO)
    {
        GeoFileInfo info;
        std::string problem;
        bool truncated = false;
        if (!ReadGeoFileInfo(in, info, problem, truncated))
        {
            fprintf(stderr, "geoimage: %s: %s\n", in, problem.c_str());
            return 1;
        }
        // The loader reads what it needs; a damaged tail or trailing data
        // would pass it, and a conversion should not carry on from such a file.
        if (!LoadImage(in, image, true)) return 1;
        if (!CheckStream(in, info, problem, truncated))
        {
            fprintf(stderr, "geoimage: %s: %s\n", in, problem.c_str());
            return 1;
        }
        if (!codec) codec = info.m_codec == CODEC_FLAT ? CODEC_FLAT : CODEC_PYRAMID;
        if (to != FORMAT_GEO && !ImageToHeightMap(in, image, o, map)) return 1;
    }
    else
    {
        if (!ReadHeightMap(in, map)) return 1;
        // The pyramid needs 4 x 4; below that the codec would fall back with a note.
        if (!codec) codec = map.m_width >= 4 && map.m_height >= 4 ? CODEC_PYRAMID : CODEC_FLAT;
        if (to == FORMAT_GEO && !HeightMapToImage(in, map, o, image)) return 1;
    }

    bool ok = to == FORMAT_GEO   ? image.Save(out, codec)
              : to == FORMAT_PNG ? WritePngHeightMap(out, map)
                                 : WritePgmHeightMap(out, map);
    if (!ok)
    {
        fprintf(stderr, "geoimage: %s: not written\n", out);
        return 1;
    }
    return 0;
}

// --- verify ------------------------------------------------------------------

// Largest differences between two images of the same size, by channel group.
struct Difference
{
    double m_pos = 0, m_normal = 0, m_uv = 0;
    size_t m_identical = 0; // samples equal in all eight channels, bit for bit
    size_t m_beyond = 0;    // samples with a channel beyond the tolerance
};

// Differences a save and reload may make: positions are stored as integers
// times 2^e, the rest as 16.16 fixed point, and a float holds 24 significant
// bits; normals are normalised again on loading.
Difference Compare(const GeoImage& a, const GeoImage& b, int exponent)
{
    Difference d;
    size_t count = (size_t)a.m_width * (size_t)a.m_height;
    double posStep = std::ldexp(1.0, -exponent);
    const double fixedStep = 1.0 / 65536, relative = std::ldexp(1.0, -22);
    for (size_t i = 0; i < count; ++i)
    {
        const float* pa = &a.m_pixels[i].pos.x;
        const float* pb = &b.m_pixels[i].pos.x;
        if (memcmp(pa, pb, sizeof(GeoPixel)) == 0)
        {
            ++d.m_identical;
            continue;
        }
        bool beyond = false;
        for (int c = 0; c < 8; ++c)
        {
            double x = pa[c], y = pb[c];
            if (std::isnan(x) && std::isnan(y)) continue;
            double diff = std::fabs(x - y);
            double step = c < 3 ? posStep : c < 6 ? 4 * fixedStep : fixedStep;
            if (!(diff <= step + std::fabs(x) * relative)) beyond = true;
            double& worst = c < 3 ? d.m_pos : c < 6 ? d.m_normal : d.m_uv;
            if (!(diff <= worst)) worst = diff;
        }
        d.m_beyond += beyond;
    }
    return d;
}

// A temporary file path under $TMPDIR (or /tmp); empty on failure.
std::string TemporaryPath()
{
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/geoimage-verify-XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd < 0)
    {
        fprintf(stderr, "geoimage: cannot create a temporary file in %s: %s\n", dir && *dir ? dir : "/tmp",
                strerror(errno));
        return "";
    }
    close(fd);
    return buf.data();
}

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

    auto fail = [&](const char* verdict, const std::string& why)
    {
        printf("%s: %s\n", path, verdict);
        fprintf(stderr, "geoimage: %s: %s: %s\n", path, verdict, why.c_str());
        return 1;
    };

    // 1. Both headers.
    GeoFileInfo info;
    std::string problem;
    bool truncated = false;
    if (!ReadGeoFileInfo(path, info, problem, truncated))
        return fail(truncated ? "TRUNCATED" : "CORRUPT", problem);
    printf("%s: header: version %d, %d x %d, %d channels (%s), %s, %d bits\n", path, info.m_version,
           info.m_width, info.m_height, info.m_channels, ChannelMeaning(info.m_channels),
           CodecName(info.m_codec), info.m_bits);

    // 2. The engine's loader accepts it.
    GeoImage image;
    if (!image.Load(path)) return fail("CORRUPT", "the loader rejects it");

    // 3. The compressed pixel data is whole.
    if (!CheckStream(path, info, problem, truncated))
        return fail(truncated ? "TRUNCATED" : "CORRUPT", problem);
    if (!image.m_complete) return fail("TRUNCATED", "the loader found samples missing");
    printf("%s: pixel data: whole (%llu bytes decompressed)\n", path,
           (unsigned long long)(17 + ExpectedPayloadBytes(info)));

    // 4. Save and reload give the same samples.
    std::string temp = TemporaryPath();
    if (temp.empty()) return 1;
    int codec = info.m_codec == CODEC_FLAT ? CODEC_FLAT : CODEC_PYRAMID;
    GeoImage again;
    GeoFileInfo savedInfo;
    bool saved = image.Save(temp.c_str(), codec) &&
                 ReadGeoFileInfo(temp.c_str(), savedInfo, problem, truncated) && again.Load(temp.c_str());
    unlink(temp.c_str());
    if (!saved || !again.m_complete) return fail("FAILED", "saving and reloading did not work");
    if (again.m_width != image.m_width || again.m_height != image.m_height ||
        again.m_wrapx != image.m_wrapx || again.m_wrapy != image.m_wrapy ||
        !(std::fabs(again.m_error - image.m_error) <= 1.0 / 65536 + std::fabs(image.m_error) * 0x1p-22))
        return fail("FAILED", "size, wrap flags or error changed on saving and reloading");
    Difference d = Compare(image, again, savedInfo.m_exponent);
    size_t count = (size_t)image.m_width * (size_t)image.m_height;
    printf("%s: save and reload (%s): %zu of %zu samples bit for bit; largest differences: "
           "position %.3g, normal %.3g, u/v %.3g\n",
           path, CodecName(codec), d.m_identical, count, d.m_pos, d.m_normal, d.m_uv);
    if (d.m_beyond)
    {
        char why[128];
        snprintf(why, sizeof why, "%zu samples changed beyond the format's precision on saving and reloading",
                 d.m_beyond);
        return fail("FAILED", why);
    }
    printf("%s: OK\n", path);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return UsageError(nullptr, "no command given", nullptr);
    const char* command = argv[1];
    if (IsHelp(command))
    {
        fputs(MAIN_USAGE, stdout);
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
    return UsageError(nullptr, "unknown command ", command);
}
