#pragma once
// GeoImage: a geometry image, a regular grid of surface samples. Every sample
// (GeoPixel, eight floats) is one vertex of a mesh whose connectivity the grid
// implies: cell (x, y) has corners A = (x, y), B = (x+1, y), C = (x, y+1),
// D = (x+1, y+1) and is split along B-C into triangles (A, B, C) and (D, C, B).
// Cells are visited row by row (y outer, x inner), first triangle first.
//
// Layout: m_pixels holds m_width * m_height samples, row-major, sample (x, y)
// at index y * m_width + x, in C-allocator storage (realloc/free) so a change
// of size can reuse the block; null when either dimension is 0.
//
// Derived data (m_min, m_max, m_radius, unit normals) describes the pixels as
// of the last ComputeDerived; nothing refreshes it implicitly. Load and the
// arithmetic operators call it; Resize, Halve and SetSize do not. m_valid
// holds the addresses of the caches (only m_facenormals, the triangle normals
// ExtractSilhouette keeps between calls) that match the pixels.
// Sizes are always given as (rows, columns).
//
// Files: a short uncompressed header ("qGEO", version, error, position
// exponent, wrap flags) followed by a Codec stream of the channels as
// integers (geoimage/Codec.h). Load is safe on untrusted files: a bad file
// gives a message and false, and a header naming more than the memory limit
// (geoimage/LoadLimit.h) is refused before anything is allocated.

#include "../common/Vec3.h"

#include <cstdint>
#include <set>
#include <vector>

namespace octree_engine
{

// One sample: channels 0-2 pos, 3-5 normal, 6 u, 7 v. u and v are carried
// through every operation as plain numbers and never interpreted.
struct GeoPixel
{
    Vec3 pos;
    Vec3 normal;
    float u, v;

    GeoPixel() : u(0), v(0) {}
    GeoPixel(const Vec3& pos_, const Vec3& normal_, float u_, float v_)
        : pos(pos_), normal(normal_), u(u_), v(v_)
    {
    }
};
static_assert(sizeof(GeoPixel) == 8 * sizeof(float), "GeoPixel is eight packed floats");

// Resampling filters of Resize.
enum
{
    FILTER_POINT = 0,    // the source sample at the truncated position
    FILTER_BILINEAR = 1, // the four samples around the position
    FILTER_BOXBLEND = 2, // bilinear blended with a 2 x 2 box by the reduction
};

// Output of ExtractSilhouette, owned by the caller.
struct SilhouetteEdge
{
    Vec3 a, b; // runs from a to b
};
struct SilhouetteFace
{
    Vec3 a, b, c; // in the triangle's vertex order
};
struct Silhouette
{
    std::vector<SilhouetteEdge> edges;
    std::vector<SilhouetteFace> faces;
};

class GeoImage
{
public:
    int m_width = 0;                 // columns; the row stride of m_pixels
    int m_height = 0;                // rows
    GeoPixel* m_pixels = nullptr;    // owned, realloc storage; null when empty
    std::vector<Vec3> m_facenormals; // silhouette cache: 2 * W * H once used
    float m_radius = 0;              // largest |pos| at the last ComputeDerived
    Vec3 m_min, m_max;               // bounds of pos at the last ComputeDerived
    float m_error = 0;               // geometric error, in units of pos
    std::set<const void*> m_valid;   // caches that match the pixels, by address
    bool m_complete = false;         // written by Load only: every sample arrived
    bool m_wrapx = false;            // last column coincides with the first
    bool m_wrapy = false;            // last row coincides with the first

    // Memory: a constructor, copy or SetSize that cannot have its pixel
    // block (or whose size is beyond the address space) says so in one line
    // through the log hook (common/Log.h) and leaves the empty image:
    // m_width = m_height = 0, m_pixels null, as GeoImage() builds it. Check
    // m_pixels (non-null whenever rows * columns > 0) before writing
    // samples. A negative rows or columns is an impossible size, said and
    // treated the same way. Nothing throws and nothing aborts.
    GeoImage() = default;
    GeoImage(int rows, int columns); // samples undefined: fill, then ComputeDerived
    GeoImage(const GeoImage& other); // copies pixels; caches and m_complete start empty
    GeoImage& operator=(const GeoImage& other); // keeps own m_facenormals (now invalid), m_complete
    // Moves take the pixel block and every member, the cache with its
    // validity, and leave the source the empty image; they allocate nothing
    // and never throw, so containers move images rather than copy them.
    GeoImage(GeoImage&& other) noexcept;
    GeoImage& operator=(GeoImage&& other) noexcept;
    ~GeoImage();

    // Replaces the contents with the file's ("-" = standard input, not
    // closed). Versions 0 to 2, 3/5/6/8 channels; normals are computed for
    // 3 and 5. True also when the pixel data ended early (m_complete false,
    // missing samples 0). False with a line on stderr for a missing, foreign,
    // newer, corrupt or oversized file; the image is then unchanged except
    // m_valid (emptied) and, with a version-2 header, the wrap flags.
    bool Load(const char* path);

    // Writes version 2, 8 channels of 32 bits, codec CODEC_FLAT or
    // CODEC_PYRAMID ("-" = standard output, not closed). Positions are scaled
    // by the largest power of two that keeps them in 32 bits; other channels
    // and m_error are 16.16 fixed point, and values beyond it are clamped
    // with a warning.
    // A file is written whole to a temporary file beside the final target of
    // any symbolic link, synced, and renamed over the target; a device or a
    // pipe is written in place (geoimage/AtomicFile.h has the whole
    // contract). A replaced file keeps its owner and group where the process
    // may set them, and its permission bits without setuid, setgid or sticky;
    // a new one gets 0666 less the umask; a hard link is split; a read-only
    // target, or one in a directory the process may not write, is refused.
    // False, with lines through the log hook (common/Log.h), when anything
    // could not be written: the target, any link to it and any other name
    // of it are then exactly as they were, and nothing but the temporary
    // file this call made is removed.
    bool Save(const char* path, int codec) const;

    // realloc semantics: leading bytes kept, samples not moved to their new
    // (x, y), new ones undefined. Derived data and m_valid are not touched.
    // Without the memory: one line and the empty image.
    void SetSize(int rows, int columns);

    // Resamples into dst (which may be *this) at ceil(max(rows, 4)) x
    // ceil(max(columns, 4)); a request that lands on the source's size copies
    // it whatever the filter. Wrap flags are carried; derived data, m_error
    // and normals' length are not recomputed; dst's face-normal cache is
    // marked invalid. An unknown filter is reported and leaves dst resized
    // with zeroed samples. An empty source gives zeros. False, with a line on
    // stderr and dst untouched, for a size beyond the int range or a pixel
    // block beyond the memory limit (geoimage/LoadLimit.h), infinity
    // included, or when the block cannot be allocated.
    bool Resize(GeoImage& dst, float rows, float columns, int filter) const;
    GeoImage Resize(float rows, float columns, int filter) const; // into a new image; empty on failure

    // Empties m_valid; with recomputeNormals rebuilds normals from the
    // triangles (area weighted); rescales normals to unit length; recomputes
    // m_min, m_max and m_radius. A zero-length normal stays (0, 0, 0) rather
    // than becoming NaN; an image without samples gets the zero box and radius 0.
    void ComputeDerived(bool recomputeNormals);

    // Triangles facing (towards) or facing away from (!towards) the point P
    // are marked; out gets the directed edges between marked and unmarked
    // triangles or open borders (consistently oriented loops) and, with
    // emitFaces, the marked triangles. Caches the triangle normals in
    // m_facenormals and reuses them until the positions change.
    void ExtractSilhouette(float px, float py, float pz, Silhouette& out, bool emitFaces,
                           bool towards);

    // Averages down to (W/2 + 1) x (H/2 + 1), keeping the border samples and
    // corners; false (nothing changed) below 6 rows or columns or without
    // the memory (reported). Empties
    // m_valid; does not run ComputeDerived.
    bool Halve();

    // m_error as a screen measure: m_error * pixels / (tan(fov/2) * 480 *
    // distance), fov in degrees; 1 when m_error is not positive.
    float ProjectedError(float distance, int pixels, float fov) const;

    // Bytes of the object plus 32 per sample; 64-bit, as a raster of 2^26
    // samples already holds 2 GiB.
    int64_t MemoryUsage() const;

private:
    void BecomeEmpty();
    bool ResizeInPlace(float rows, float columns, int filter);
    void Resample(GeoImage& dst, float rows, float columns, float rowsF, float columnsF, int filter) const;
    void RekeyCache(const GeoImage& from) noexcept;
};

// Every channel times s; m_error times s; wrap flags not carried; derived
// data recomputed (normals renormalised, reversed for s < 0). The empty
// image, reported, when memory runs out; so for + and Blend.
GeoImage operator*(const GeoImage& g, float s);

// Channel-wise sum at the larger of the two sizes (bilinear resampling); b is
// resampled in place, a is not touched. m_error is the sum of the operands'
// errors after resampling (0 for one that had to change size).
GeoImage operator+(const GeoImage& a, GeoImage& b);

// Weighted sum at (rows, columns): weights normalised to |wa| + |wb| = 1, a
// size below 2 means the weighted mean of the two sizes, never larger than
// both inputs. a and b are replaced by their resampled, weighted versions; an
// error of 0 on either side makes both errors 0.
GeoImage Blend(GeoImage& a, GeoImage& b, float wa, float wb, float rows, float columns, int filter);

} // namespace octree_engine
