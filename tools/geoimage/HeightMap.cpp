#include "tools/geoimage/HeightMap.h"
#include "tools/geoimage/OutputFile.h"

#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

// Allowances for what libraries hold beside the rows they are given.
// A stdio stream: its buffer (st_blksize, 4 KiB on common file systems) and
// the FILE itself.
const uint64_t STDIO_BYTES = 8 * 1024;
// libpng reading: its state, its 8 KiB IDAT buffer, zlib's inflate state
// with its 32 KiB window.
const uint64_t PNG_READ_BYTES = 64 * 1024;
// libpng writing: its state and buffer, zlib's deflate state at the default
// level (256 KiB of window and hash chains, and its pending buffer).
const uint64_t PNG_WRITE_BYTES = 384 * 1024;

// Bytes one row of a reader or writer takes: 1 or 2 bytes a sample.
uint64_t RowBytes(uint64_t width, bool wide)
{
    return width * (wide ? 2 : 1);
}

// The samples of a height map of width x height: sized once, from the
// header, before the first row is read.
uint64_t MapBytes(uint64_t width, uint64_t height)
{
    return width * height * sizeof(uint16_t);
}

// A map is refused before its samples are read when what the caller's work
// holds at its peak (`peak`, or the map alone) or what the reader holds
// (the map and `readBytes` beside it) is above the memory limit.
bool SizeAcceptable(const char* path, long width, long height, const HeightMapPeak& peak, uint64_t readBytes)
{
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX)
    {
        fprintf(stderr, "geoimage: %s: invalid size %ld x %ld\n", path, width, height);
        return false;
    }
    unsigned long long samples = (unsigned long long)width * (unsigned long long)height;
    uint64_t need = MapBytes((uint64_t)width, (uint64_t)height) + readBytes;
    if (peak)
        need = std::max(need, peak((int)width, (int)height));
    const uint64_t limit = CodecMaxBytes();
    if (samples > (unsigned long long)INT_MAX || need > limit)
    {
        fprintf(stderr,
                "geoimage: %s: %ld x %ld samples need %llu bytes at the peak, above this process's limit of "
                "%llu (GEOIMAGE_MAX_BYTES)\n",
                path, width, height, (unsigned long long)need, (unsigned long long)limit);
        return false;
    }
    return true;
}

// --- PNG -------------------------------------------------------------------
//
// libpng reports errors by longjmp to the setjmp in the function that called
// it. The functions holding a setjmp keep no C++ object of their own that
// changes after it: buffers belong to their callers and are passed in.

void PngError(png_structp png, png_const_charp message)
{
    fprintf(stderr, "geoimage: %s: %s\n", (const char*)png_get_error_ptr(png), message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp)
{
    // Ancillary-chunk complaints (colour profiles, text) do not concern heights.
}

// Reads the image row by row into out.m_samples, reserved from the header
// and filled as rows arrive (a file that claims a large size and holds
// little commits little memory).
// 1-, 2- and 4-bit samples are unpacked without scaling, so the values are
// the file's. An interlaced image needs every row at once: its passes are
// read into `whole`. `row` is the caller's, as is everything that changes
// after the setjmp.
bool ReadPngRows(const char* path, FILE* file, HeightMap& out, std::vector<png_byte>& row,
                 std::vector<png_byte>& whole, const HeightMapPeak& peak)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, (void*)path, PngError, PngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png)))
    {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    int colour = png_get_color_type(png, info);
    int depth = png_get_bit_depth(png, info);
    if (colour & (PNG_COLOR_MASK_COLOR | PNG_COLOR_MASK_PALETTE))
    {
        fprintf(stderr, "geoimage: %s: colour PNG; a height map is a grey image\n", path);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Beside the map: libpng's two rows (this one and the previous, for the
    // filters), the row handed to it, or for an interlaced image the whole
    // image, since its passes fill every row again and again.
    const uint64_t rowBytes = RowBytes(width, depth == 16);
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    const uint64_t readBytes =
        PNG_READ_BYTES + STDIO_BYTES + 2 * (rowBytes + 1) + (interlaced ? rowBytes * height : rowBytes);
    if (!SizeAcceptable(path, (long)width, (long)height, peak, readBytes))
    {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (depth < 8) png_set_packing(png); // one byte per sample, value unchanged
    if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowbytes = png_get_rowbytes(png, info);
    out.m_width = (int)width;
    out.m_height = (int)height;
    out.m_maxval = (1 << depth) - 1;
    // Sized once; pages are committed only as rows arrive.
    out.m_samples.clear();
    out.m_samples.reserve((size_t)width * height);
    const size_t bytesPerSample = depth == 16 ? 2 : 1;
    auto append = [&](const png_byte* r) {
        for (png_uint_32 x = 0; x < width; ++x)
            out.m_samples.push_back(bytesPerSample == 2 ? (uint16_t)(r[2 * x] << 8 | r[2 * x + 1]) : r[x]);
    };
    if (passes > 1)
    {
        whole.resize(rowbytes * height);
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(png, whole.data() + y * rowbytes, nullptr);
        for (png_uint_32 y = 0; y < height; ++y)
            append(whole.data() + y * rowbytes);
    }
    else
    {
        row.resize(rowbytes);
        for (png_uint_32 y = 0; y < height; ++y)
        {
            png_read_row(png, row.data(), nullptr);
            append(row.data());
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool ReadPng(const char* path, HeightMap& out, const HeightMapPeak& peak)
{
    FILE* file = fopen(path, "rb");
    if (!file)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return false;
    }
    std::vector<png_byte> row, whole;
    bool ok = ReadPngRows(path, file, out, row, whole, peak);
    fclose(file);
    if (!ok) out.m_samples.clear();
    return ok;
}

// What a failed PNG write leaves for the message: libpng's text, and the
// errno of the stdio write that failed (libpng's own writer says only "Write
// Error").
struct PngWriteContext
{
    int errnum = 0;
    char message[128] = "";
};

void PngWriteError(png_structp png, png_const_charp message)
{
    PngWriteContext* context = (PngWriteContext*)png_get_error_ptr(png);
    context->errnum = errno;
    snprintf(context->message, sizeof context->message, "%s", message);
    png_longjmp(png, 1);
}

// Writes the rows through libpng. False with context.errnum (0 when libpng
// failed without a system error; its text is then in context.message).
bool WritePngRows(PngWriteContext& context, FILE* file, const PngLayout& layout, const PngRow& row)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, PngWriteError, PngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    if (layout.m_compression >= 0)
        png_set_compression_level(png, layout.m_compression);
    png_set_IHDR(png, info, (png_uint_32)layout.m_width, (png_uint_32)layout.m_height, layout.m_bitDepth,
                 layout.m_rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < layout.m_height; ++y)
        png_write_row(png, row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool WritePngFile(const char* path, const PngLayout& layout, const PngRow& row)
{
    OutputFile output;
    FILE* file = output.Open(path) ? output.Stream() : nullptr;
    if (!file) return false;
    PngWriteContext context;
    errno = 0;
    bool ok = WritePngRows(context, file, layout, row);
    if (!ok && !context.errnum && context.message[0])
    {
        // Not a system error: libpng's own text.
        fprintf(stderr, "geoimage: %s: %s\n", path, context.message);
        context.errnum = EIO;
    }
    return output.Finish(ok, ok ? 0 : context.errnum ? context.errnum : EIO);
}

namespace
{

// --- PGM -------------------------------------------------------------------

// Reads the next header number of a PGM, skipping white space and '#'
// comments. False at the end of the file or on anything but a digit.
bool PgmNumber(FILE* file, long& value)
{
    int c = fgetc(file);
    for (;;)
    {
        if (c == '#')
        {
            while (c != EOF && c != '\n' && c != '\r')
                c = fgetc(file);
        }
        else if (c != EOF && isspace(c))
            c = fgetc(file);
        else
            break;
    }
    if (c == EOF || !isdigit(c)) return false;
    value = 0;
    while (c != EOF && isdigit(c))
    {
        if (value > 100000000) return false;
        value = value * 10 + (c - '0');
        c = fgetc(file);
    }
    // The single white-space character after the maxval separates it from
    // binary data; after other numbers it is harmless to consume.
    if (c != EOF && !isspace(c)) ungetc(c, file);
    return true;
}

bool ReadPgm(const char* path, HeightMap& out, const HeightMapPeak& peak)
{
    FILE* file = fopen(path, "rb");
    if (!file)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return false;
    }
    char magic[2] = {0, 0};
    long width = 0, height = 0, maxval = 0;
    bool plain = false;
    bool ok = fread(magic, 1, 2, file) == 2 && magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5');
    if (ok)
    {
        plain = magic[1] == '2';
        ok = PgmNumber(file, width) && PgmNumber(file, height) && PgmNumber(file, maxval);
    }
    if (!ok || maxval < 1 || maxval > 65535)
    {
        fprintf(stderr, "geoimage: %s: not a PGM height map (malformed header)\n", path);
        fclose(file);
        return false;
    }
    // Beside the map: the stream's buffer and, for P5, one row of the file.
    const uint64_t readBytes = STDIO_BYTES + (plain ? 0 : RowBytes((uint64_t)width, maxval > 255));
    if (!SizeAcceptable(path, width, height, peak, readBytes))
    {
        fclose(file);
        return false;
    }
    size_t count = (size_t)width * (size_t)height;
    out.m_width = (int)width;
    out.m_height = (int)height;
    out.m_maxval = (int)maxval;
    // Sized once; pages are committed only as rows arrive.
    out.m_samples.clear();
    out.m_samples.reserve(count);
    const char* problem = nullptr;
    if (plain)
    {
        for (size_t i = 0; i < count && !problem; ++i)
        {
            long v = 0;
            if (!PgmNumber(file, v))
                problem = "ends early or holds a non-number";
            else if (v > maxval)
                problem = "holds a value above its maxval";
            else
                out.m_samples.push_back((uint16_t)v);
        }
    }
    else
    {
        // Row by row, as the data arrives.
        size_t width8 = maxval > 255 ? 2 : 1;
        std::vector<unsigned char> bytes((size_t)width * width8);
        for (long y = 0; y < height && !problem; ++y)
        {
            if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
            {
                problem = "ends early";
                break;
            }
            for (long x = 0; x < width && !problem; ++x)
            {
                long v = width8 == 2 ? (bytes[2 * x] << 8 | bytes[2 * x + 1]) : bytes[x];
                if (v > maxval) problem = "holds a value above its maxval";
                out.m_samples.push_back((uint16_t)v);
            }
        }
    }
    fclose(file);
    if (problem)
    {
        fprintf(stderr, "geoimage: %s: PGM data %s\n", path, problem);
        return false;
    }
    return true;
}

} // namespace

int SniffHeightMap(const unsigned char* head, size_t length)
{
    if (length >= 8 && png_sig_cmp(head, 0, 8) == 0) return HEIGHTMAP_PNG;
    if (length >= 2 && head[0] == 'P' && (head[1] == '2' || head[1] == '5')) return HEIGHTMAP_PGM;
    return HEIGHTMAP_NONE;
}

bool ReadHeightMap(const char* path, HeightMap& out, const HeightMapPeak& peak)
{
    FILE* file = fopen(path, "rb");
    if (!file)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return false;
    }
    unsigned char head[8];
    size_t got = fread(head, 1, sizeof head, file);
    fclose(file);
    switch (SniffHeightMap(head, got))
    {
    case HEIGHTMAP_PNG:
        return ReadPng(path, out, peak);
    case HEIGHTMAP_PGM:
        return ReadPgm(path, out, peak);
    default:
        fprintf(stderr, "geoimage: %s: neither a PNG nor a PGM height map\n", path);
        return false;
    }
}

uint64_t HeightMapWriteBytes(bool png, int width)
{
    const uint64_t row = RowBytes((uint64_t)std::max(width, 0), true);
    // PNG: the row handed to libpng, and its own rows: the current, the
    // previous and two for trying filters.
    return png ? PNG_WRITE_BYTES + STDIO_BYTES + row + 4 * (row + 1) : STDIO_BYTES + row;
}

bool WritePngHeightMap(const char* path, const HeightMap& map)
{
    // 16-bit samples go out big-endian, a row at a time.
    std::vector<unsigned char> bytes((size_t)map.m_width * 2);
    PngLayout layout = {map.m_width, map.m_height, 16, false, -1};
    return WritePngFile(path, layout, [&](int y) {
        const uint16_t* samples = map.m_samples.data() + (size_t)y * map.m_width;
        for (int x = 0; x < map.m_width; ++x)
        {
            bytes[2 * (size_t)x] = (unsigned char)(samples[x] >> 8);
            bytes[2 * (size_t)x + 1] = (unsigned char)samples[x];
        }
        return bytes.data();
    });
}

bool WritePgmHeightMap(const char* path, const HeightMap& map)
{
    OutputFile output;
    FILE* file = output.Open(path) ? output.Stream() : nullptr;
    if (!file) return false;
    int failure = 0;
    errno = 0;
    bool ok = fprintf(file, "P5\n%d %d\n65535\n", map.m_width, map.m_height) > 0;
    if (!ok) failure = errno;
    std::vector<unsigned char> row((size_t)map.m_width * 2);
    for (int y = 0; y < map.m_height && ok; ++y)
    {
        const uint16_t* samples = map.m_samples.data() + (size_t)y * map.m_width;
        for (int x = 0; x < map.m_width; ++x)
        {
            row[2 * (size_t)x] = (unsigned char)(samples[x] >> 8);
            row[2 * (size_t)x + 1] = (unsigned char)samples[x];
        }
        ok = fwrite(row.data(), 1, row.size(), file) == row.size();
        if (!ok) failure = errno ? errno : EIO;
    }
    return output.Finish(ok, failure);
}
