/*
 * Measures how far two images differ, pixel by pixel. Bytewise equal pixels are just counted; for
 * others the largest difference is kept per group of channels, and a pixel with a channel outside
 * its tolerance counts once as beyond. The size comes from a, so b must hold at least as many
 * pixels.
 */
#include "tools/geoimage/Compare.h"

#include <cmath>
#include <cstring>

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
            // Written as a negation so that a NaN on one side only, which makes diff NaN, counts
            // as beyond.
            if (!(diff <= step + std::fabs(x) * relative)) beyond = true;
            double& worst = c < 3 ? d.m_pos : c < 6 ? d.m_normal : d.m_uv;
            if (!(diff <= worst)) worst = diff;
        }
        d.m_beyond += beyond;
    }
    return d;
}
