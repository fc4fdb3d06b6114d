#pragma once
// The memory limit of raster loads. A file's header names the size of the
// raster that follows, and a corrupt or hostile header can name any size: a
// few bytes must not make a load allocate more than the process can hold.
// Before a load allocates anything it computes, from the header alone,
// everything it will hold at its peak (CodecLoadBytes) and refuses a load
// above the limit (CodecMaxBytes) as "too large". GeoImage::Resize applies
// the same limit to the image it builds.
//
// The limit, first match wins:
//   g_codecMaxBytes, when not 0 (set by a program or a test);
//   the environment variable GEOIMAGE_MAX_BYTES: a byte count, optionally
//     with a suffix K, M, G or T (powers of 1024), e.g. "48G". It replaces
//     the machine's limit, upwards or downwards;
//   the machine's limit: half the memory the process may use (physical
//     memory, or the container's limit when lower: cgroup v2 memory.max,
//     cgroup v1 memory.limit_in_bytes), and no more than what RLIMIT_AS and
//     RLIMIT_DATA leave of the address space and the data segment now. The
//     other half is the margin for the rest of the process and the machine.
// A load that passes the limit and still finds no memory fails with an
// allocation message and false; nothing aborts.

#include <cstddef>
#include <cstdint>
#include <string>

namespace octree_engine
{

// Bytes of the limit when not 0; 0 (the default) means the environment
// variable or the machine's limit.
extern size_t g_codecMaxBytes;

// The limit in force now, in bytes (at least 1).
uint64_t CodecMaxBytes();

// Bytes Codec::Load holds at its peak for a stream whose header reads codec,
// width, height and channels (each >= 1): the channel buffers with each
// container's and the allocator's overhead, the pyramid's level array, the
// staging buffers and zlib's state; plus extraPerSample bytes per sample
// that the caller allocates for the same raster meanwhile (the pixel block
// GeoImage::Load has the codec decode into, which takes the channels'
// place: an upper bound there). This is what a load needs; a load that
// finds more room reads the compressed section whole and decompresses it in
// one piece, but only within what the limit leaves beside this count, so a
// load never holds more than the larger of this count and the limit.
// Saturates at UINT64_MAX instead of wrapping.
uint64_t CodecLoadBytes(int codec, int width, int height, int channels, uint64_t extraPerSample);

// Bytes Codec::Save holds at its peak for a raster of codec, width, height
// and channels of 32-bit samples, under the limit in force now: the channel
// buffers, the pyramid encoder's level arrays (4/3 of one channel), the
// buffers of compressing as it writes (the encoded chunk, the compressed
// output, zlib's deflate state) and, where the limit leaves room for them
// beside the rest, the whole stream and its compressed copy, which Save
// then gathers instead; plus extraPerSample bytes per sample the caller
// holds meanwhile (GeoImage::Save's pixel block).
uint64_t CodecSaveBytes(int codec, int width, int height, int channels, uint64_t extraPerSample);

// What Save holds while it compresses as it writes, with heldBytes the
// caller holds beside it; and whether it gathers a stream of streamBytes
// whole instead: where the stream and its compressed copy fit the limit
// beside streamingBytes, so that the peak stays within it either way.
uint64_t CodecStreamingSaveBytes(int codec, int width, int height, int channels, uint64_t heldBytes);
bool CodecSaveGathersWhole(uint64_t streamBytes, uint64_t streamingBytes);

// The machine's parts of the limit, public for the tests.

// Parses GEOIMAGE_MAX_BYTES: digits and an optional K, M, G or T (either
// case). False for anything else, for 0 and for values beyond 64 bits.
bool ParseByteCount(const char* text, uint64_t& bytes);

// The lowest memory limit of the process's control groups and their
// ancestors, read from procCgroup (the format of /proc/self/cgroup) and the
// cgroup file systems under cgroupRoot (as /sys/fs/cgroup: v2 at the root or
// under unified/, v1 under memory/); UINT64_MAX when none is set.
uint64_t ContainerMemoryLimit(const std::string& procCgroup, const std::string& cgroupRoot);

} // namespace octree_engine
