#pragma once
// A picture of a terrain for people: hillshade (light from the north-west,
// 45 degrees up) over a colour ramp of the heights, from low green through
// yellow and brown to white at the top, and beneath it a legend: the ramp
// with the lowest, middle and highest height written under it. No-data
// samples are drawn in blue-grey.

#include "tools/geoimage/Terrain.h"

#include <cstdint>
#include <vector>

struct PreviewImage
{
    int m_width = 0, m_height = 0;
    std::vector<uint8_t> m_rgb; // row-major, 3 bytes a pixel, top row first
};

// Default longest side of the picture's map, in pixels.
const int PREVIEW_DEFAULT_SIZE = 1024;

// Renders the terrain with its longest side at most `size` pixels (a
// larger terrain is averaged down, a smaller one kept at one pixel a
// sample), the legend beneath.
void RenderPreview(const Terrain& terrain, int size, PreviewImage& out);

// Writes an 8-bit RGB PNG through the tool's safe output; false (reported)
// when it cannot be written.
bool WritePreviewPng(const char* path, const PreviewImage& image);
