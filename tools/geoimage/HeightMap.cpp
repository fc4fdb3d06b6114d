#include "tools/geoimage/HeightMap.h"

#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>

#include <png.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace octree_engine;

namespace
{

// Each height becomes one GeoPixel; a map whose image would not fit the
// codec's memory limit is refused before anything is allocated.
bool SizeAcceptable(const char* path, long width, long height)
{
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX)
    {
        fprintf(stderr, "geoimage: %s: invalid size %ld x %ld\n", path, width, height);
        return false;
    }
    unsigned long long samples = (unsigned long long)width * (unsigned long long)height;
    if (samples > (unsigned long long)INT_MAX || samples > CodecMaxBytes() / sizeof(GeoPixel))
    {
        fprintf(stderr, "geoimage: %s: %ld x %ld samples are more than this machine can hold\n", path, width,
                height);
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

// Reads the whole image into `bytes` (rows of `rowbytes`, 8 or 16 bits per
// grey sample after the transforms). Returns 0 on failure.
bool ReadPngBytes(const char* path, FILE* file, HeightMap& out, std::vector<png_byte>& bytes,
                  std::vector<png_bytep>& rows, int& depth)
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
    depth = png_get_bit_depth(png, info);
    if (colour & (PNG_COLOR_MASK_COLOR | PNG_COLOR_MASK_PALETTE))
    {
        fprintf(stderr, "geoimage: %s: colour PNG; a height map is a grey image\n", path);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (!SizeAcceptable(path, (long)width, (long)height))
    {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowbytes = png_get_rowbytes(png, info);
    out.m_width = (int)width;
    out.m_height = (int)height;
    out.m_maxval = depth == 16 ? 65535 : 255; // 1, 2 and 4 bits are scaled up to 8
    bytes.resize(rowbytes * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = bytes.data() + y * rowbytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool ReadPng(const char* path, HeightMap& out)
{
    FILE* file = fopen(path, "rb");
    if (!file)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return false;
    }
    std::vector<png_byte> bytes;
    std::vector<png_bytep> rows;
    int depth = 8;
    bool ok = ReadPngBytes(path, file, out, bytes, rows, depth);
    fclose(file);
    if (!ok) return false;
    size_t count = (size_t)out.m_width * (size_t)out.m_height;
    out.m_samples.resize(count);
    for (size_t i = 0; i < count; ++i)
        out.m_samples[i] = depth == 16 ? (uint16_t)(bytes[2 * i] << 8 | bytes[2 * i + 1]) : bytes[i];
    return true;
}

bool WritePngRows(const char* path, FILE* file, const HeightMap& map, std::vector<png_bytep>& rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, (void*)path, PngError, PngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, (png_uint_32)map.m_width, (png_uint_32)map.m_height, 16, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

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

bool ReadPgm(const char* path, HeightMap& out)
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
    if (!SizeAcceptable(path, width, height))
    {
        fclose(file);
        return false;
    }
    size_t count = (size_t)width * (size_t)height;
    out.m_width = (int)width;
    out.m_height = (int)height;
    out.m_maxval = (int)maxval;
    out.m_samples.assign(count, 0);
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
                out.m_samples[i] = (uint16_t)v;
        }
    }
    else
    {
        size_t width8 = maxval > 255 ? 2 : 1;
        std::vector<unsigned char> bytes(count * width8);
        if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) problem = "ends early";
        for (size_t i = 0; i < count && !problem; ++i)
        {
            long v = width8 == 2 ? (bytes[2 * i] << 8 | bytes[2 * i + 1]) : bytes[i];
            if (v > maxval) problem = "holds a value above its maxval";
            out.m_samples[i] = (uint16_t)v;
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

// Closes the file and reports; removes a partial output.
bool FinishWrite(const char* path, FILE* file, bool ok)
{
    if (ferror(file)) ok = false;
    if (fclose(file) != 0) ok = false;
    if (!ok)
    {
        fprintf(stderr, "geoimage: %s: could not be written\n", path);
        unlink(path);
    }
    return ok;
}

} // namespace

int SniffHeightMap(const unsigned char* head, size_t length)
{
    if (length >= 8 && png_sig_cmp(head, 0, 8) == 0) return HEIGHTMAP_PNG;
    if (length >= 2 && head[0] == 'P' && (head[1] == '2' || head[1] == '5')) return HEIGHTMAP_PGM;
    return HEIGHTMAP_NONE;
}

bool ReadHeightMap(const char* path, HeightMap& out)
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
        return ReadPng(path, out);
    case HEIGHTMAP_PGM:
        return ReadPgm(path, out);
    default:
        fprintf(stderr, "geoimage: %s: neither a PNG nor a PGM height map\n", path);
        return false;
    }
}

bool WritePngHeightMap(const char* path, const HeightMap& map)
{
    std::vector<png_byte> bytes(map.m_samples.size() * 2);
    for (size_t i = 0; i < map.m_samples.size(); ++i)
    {
        bytes[2 * i] = (png_byte)(map.m_samples[i] >> 8);
        bytes[2 * i + 1] = (png_byte)map.m_samples[i];
    }
    std::vector<png_bytep> rows((size_t)map.m_height);
    for (int y = 0; y < map.m_height; ++y)
        rows[y] = bytes.data() + (size_t)y * map.m_width * 2;
    FILE* file = fopen(path, "wb");
    if (!file)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return false;
    }
    return FinishWrite(path, file, WritePngRows(path, file, map, rows));
}

bool WritePgmHeightMap(const char* path, const HeightMap& map)
{
    FILE* file = fopen(path, "wb");
    if (!file)
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return false;
    }
    fprintf(file, "P5\n%d %d\n65535\n", map.m_width, map.m_height);
    std::vector<unsigned char> bytes(map.m_samples.size() * 2);
    for (size_t i = 0; i < map.m_samples.size(); ++i)
    {
        bytes[2 * i] = (unsigned char)(map.m_samples[i] >> 8);
        bytes[2 * i + 1] = (unsigned char)map.m_samples[i];
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return FinishWrite(path, file, ok);
}
