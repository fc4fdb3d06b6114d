// The tool's side of GDAL: finds and loads the GDAL module (GdalModule.cpp,
// built as geoimage-gdal.so) the first time a command needs it, so that
// runs on GeoImage, PNG and PGM files never load GDAL's hundred libraries.
#include "tools/geoimage/Gdal.h"
#include "tools/geoimage/GdalModule.h"
#include "tools/geoimage/OutputFile.h"

#include <octree-engine/geoimage/LoadLimit.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

const char* const GDAL_FORMATS = "GeoTIFF, SRTM HGT, ESRI ASCII grid and the other GDAL rasters";

namespace
{

// Why the module is not there, for the messages; empty once it loaded.
std::string g_missing;

const GdalModule* Module()
{
    static const GdalModule* module = nullptr;
    static bool tried = false;
    if (tried) return module;
    tried = true;
#if GEOIMAGE_HAVE_GDAL
    // Beside the tool in the build tree; in the installed tree under the
    // library directory, found from the tool's own place.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, (size_t)n) : std::string(".");
    dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    const std::string candidates[] = {dir + "/" GEOIMAGE_GDAL_MODULE_NAME,
                                      dir + "/" GEOIMAGE_GDAL_MODULE_RELATIVE "/" GEOIMAGE_GDAL_MODULE_NAME};
    std::string tried_paths;
    for (const std::string& path : candidates)
    {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
        {
            if (access(path.c_str(), F_OK) == 0)
            {
                g_missing = "the GDAL module " + path + " cannot be loaded: " + dlerror();
                return nullptr;
            }
            tried_paths += (tried_paths.empty() ? "" : " or ") + path;
            continue;
        }
        auto entry = (const GdalModule* (*)())dlsym(handle, "GeoimageGdalModule");
        const GdalModule* m = entry ? entry() : nullptr;
        if (!m || m->m_version != GDAL_MODULE_VERSION || m->m_terrainSize != sizeof(Terrain))
        {
            g_missing = "the GDAL module " + path + " belongs to another build of geoimage";
            return nullptr;
        }
        return module = m;
    }
    g_missing = "the GDAL module was not found (" + tried_paths + ")";
#else
    g_missing = "this geoimage was built without GDAL";
#endif
    return nullptr;
}

} // namespace

bool GdalAvailable()
{
    return Module() != nullptr;
}

bool GdalRecognises(const char* path)
{
    const GdalModule* m = Module();
    return m && m->m_recognises(path);
}

bool ReadGdalRaster(const char* path, Terrain& out, const TerrainPeak& peak)
{
    const GdalModule* m = Module();
    if (!m)
    {
        fprintf(stderr, "geoimage: %s: %s; %s need it\n", path, g_missing.c_str(), GDAL_FORMATS);
        return false;
    }
    if (!m->m_read(path, out, peak, octree_engine::CodecMaxBytes())) return false;
    FillNoData(out);
    return true;
}

uint64_t GeoTiffWriteBytes(int width, int height)
{
    // The float rows handed to GDAL, the encoded file in memory twice (GDAL's
    // and the copy written out), each no larger than the raw floats plus
    // headers; GDAL's cache and state.
    const uint64_t raw = (uint64_t)width * (uint64_t)height * sizeof(float);
    return 3 * raw + (1u << 20) + GDAL_CACHE_BYTES + GDAL_STATE_BYTES;
}

bool WriteGeoTiff(const char* path, const Terrain& t)
{
    const GdalModule* m = Module();
    if (!m)
    {
        fprintf(stderr, "geoimage: %s: %s; writing GeoTIFF needs it\n", path, g_missing.c_str());
        return false;
    }
    std::vector<unsigned char> bytes;
    if (!m->m_encode(path, t, bytes)) return false;
    OutputFile output;
    FILE* file = output.Open(path) ? output.Stream() : nullptr;
    if (!file) return false;
    errno = 0;
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return output.Finish(written, written ? 0 : errno ? errno : EIO);
}

const char* GdalMissing()
{
    Module();
    return g_missing.c_str();
}
