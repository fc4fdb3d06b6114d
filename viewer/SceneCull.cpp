// Culling: the view and the records in it.
#include "viewer/SceneCull.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <ctime>

double SceneNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void View::Take(const SceneCamera& camera)
{
    double p[16], mv[16];
    glGetDoublev(GL_PROJECTION_MATRIX, p);
    glGetDoublev(GL_MODELVIEW_MATRIX, mv);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
        {
            double s = 0;
            for (int k = 0; k < 4; ++k)
                s += p[k * 4 + r] * mv[c * 4 + k];
            m_clip[c * 4 + r] = s;
        }
    // Rows of the clip matrix: w + x, w - x, w + y, w - y, w + z, w - z.
    for (int i = 0; i < 6; ++i)
    {
        int row = i / 2;
        double sign = i % 2 ? -1 : 1;
        double length = 0;
        for (int c = 0; c < 4; ++c)
        {
            m_planes[i][c] = m_clip[c * 4 + 3] + sign * m_clip[c * 4 + row];
            if (c < 3) length += m_planes[i][c] * m_planes[i][c];
        }
        length = std::sqrt(length);
        for (int c = 0; c < 4; ++c)
            m_planes[i][c] = length > 0 ? m_planes[i][c] / length : 0;
    }
    for (int c = 0; c < 4; ++c)
        m_eyeZ[c] = mv[c * 4 + 2];
    m_eyeZScale = std::sqrt(mv[2] * mv[2] + mv[6] * mv[6] + mv[10] * mv[10]);
    m_zClip[0] = p[10], m_zClip[1] = p[14];
    m_wClip[0] = p[11], m_wClip[1] = p[15];
    m_depthByZ = p[2] == 0 && p[6] == 0 && p[3] == 0 && p[7] == 0;
    m_eye = camera.m_eye;
    m_forward = camera.m_forward;
    m_width = camera.m_width;
    m_height = camera.m_height;
    double height = m_height > 0 ? m_height : 1;
    m_pixelsAtOne = height / 2 / std::tan(camera.m_fov * M_PI / 360.0);
}


void View::DepthRange(const float* b, double* lo, double* hi) const
{
    *lo = 0, *hi = 1;
    if (b[3] < 0 || !m_depthByZ) return;
    double z = m_eyeZ[0] * b[0] + m_eyeZ[1] * b[1] + m_eyeZ[2] * b[2] + m_eyeZ[3];
    // Floats carry about 7 digits of the coordinates' size.
    double size = std::fabs(b[0]) + std::fabs(b[1]) + std::fabs(b[2]) + std::fabs(m_eyeZ[3]) + std::fabs(z);
    double r = b[3] * m_eyeZScale * (1 + 1e-4) + size * 1e-5;
    double d[2];
    for (int i = 0; i < 2; ++i)
    {
        double ze = i ? z + r : z - r;
        double w = m_wClip[0] * ze + m_wClip[1];
        if (!(w > 1e-12)) return; // reaches behind the eye
        d[i] = 0.5 * (m_zClip[0] * ze + m_zClip[1]) / w + 0.5;
    }
    *lo = std::max(0.0, std::min(d[0], d[1]) - 1e-6);
    *hi = std::min(1.0, std::max(d[0], d[1]) + 1e-6);
}


bool View::Project(const double* p, double* x, double* y) const
{
    double c[4];
    for (int r = 0; r < 4; ++r)
        c[r] = m_clip[r] * p[0] + m_clip[4 + r] * p[1] + m_clip[8 + r] * p[2] + m_clip[12 + r];
    if (!(c[3] > 1e-9)) return false;
    *x = (c[0] / c[3] + 1) * 0.5 * m_width;
    *y = (c[1] / c[3] + 1) * 0.5 * m_height;
    return std::isfinite(*x) && std::isfinite(*y);
}

void CullScene(const Scene& scene, const View& view, const bool shown[DUMP_KINDS], std::vector<Visible> visible[DUMP_KINDS])
{
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        std::vector<Visible>& out = visible[kind];
        out.clear();
        if (!shown[kind]) continue;
        size_t n = scene.m_kinds[kind].Size();
        for (size_t i = 0; i < n; ++i)
        {
            float pixels;
            if (view.Visible(BoundOf(scene, kind, (uint32_t)i), &pixels)) out.push_back(Visible{(uint32_t)i, pixels});
        }
    }
}
