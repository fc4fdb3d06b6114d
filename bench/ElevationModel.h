#pragma once
// The elevation model the codec's level is chosen on: the "elevation" array
// of an .npz (a zip of .npy files, each stored or deflated), as Debian's
// python-matplotlib-data ships sample_data/jacksboro_fault_dem.npz. Shared by
// the codec benchmark and the size test so both read the same heights.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace elevation_model
{

typedef std::vector<unsigned char> Bytes;

inline uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
inline uint16_t Le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

inline Bytes ReadAll(const std::string& path)
{
    Bytes data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// Rows x columns of little-endian int16 heights. False when the file is
// missing or not as expected.
inline bool ReadDem(const std::string& path, int& rows, int& columns, std::vector<int16_t>& heights)
{
    Bytes zip = ReadAll(path);
    const char* name = "elevation.npy";
    for (size_t at = 0; at + 30 <= zip.size();)
    {
        if (Le32(&zip[at]) != 0x04034b50)
            return false;
        const unsigned method = Le16(&zip[at + 8]);
        const size_t packed = Le32(&zip[at + 18]), size = Le32(&zip[at + 22]);
        const size_t nameLength = Le16(&zip[at + 26]), extra = Le16(&zip[at + 28]);
        const size_t data = at + 30 + nameLength + extra;
        if (data + packed > zip.size())
            return false;
        if (nameLength == strlen(name) && memcmp(&zip[at + 30], name, nameLength) == 0)
        {
            Bytes npy(size);
            if (method == 0)
                memcpy(npy.data(), &zip[data], size);
            else
            {
                z_stream z{};
                inflateInit2(&z, -15);
                z.next_in = &zip[data];
                z.avail_in = (uInt)packed;
                z.next_out = npy.data();
                z.avail_out = (uInt)size;
                int ret = inflate(&z, Z_FINISH);
                inflateEnd(&z);
                if (ret != Z_STREAM_END)
                    return false;
            }
            // .npy: magic, version, header length, a dict naming '<i2' and the shape.
            const size_t header = 10 + Le16(&npy[8]);
            std::string dict(npy.begin() + 10, npy.begin() + (long)header);
            if (dict.find("'<i2'") == std::string::npos ||
                sscanf(dict.c_str() + dict.find("'shape'"), "'shape': (%d, %d)", &rows, &columns) != 2 ||
                (size_t)rows * (size_t)columns * 2 + header != npy.size())
                return false;
            heights.resize((size_t)rows * (size_t)columns);
            for (size_t i = 0; i < heights.size(); ++i)
                heights[i] = (int16_t)Le16(&npy[header + 2 * i]);
            return true;
        }
        at = data + packed;
    }
    return false;
}

} // namespace elevation_model
