#pragma once
// Culling: the view as GL's matrices and the camera give it, and which
// records of a scene are in it, with their size on screen.
#include "viewer/Scene.h"

#include <vector>

// What the culling and sizing read of the viewer's camera and window.
struct SceneCamera
{
    int m_width = 640, m_height = 480; // window pixels
    float m_fov = 60;                  // vertical, degrees
    Vec3 m_eye = Vec3(0, 0, 0);
    Vec3 m_forward = Vec3(0, 0, -1); // unit
};

double SceneNow(); // seconds, monotonic

// What culling and sizing need of the current view, from GL's own matrices.
struct View
{
    double m_clip[16];  // projection x model-view, column-major
    double m_planes[6][4]; // inward, normalised
    Vec3 m_eye, m_forward;
    int m_width = 0, m_height = 0;
    double m_pixelsAtOne; // pixels per unit of radius at a depth of one unit
    // The eye's z of a point is m_eyeZ . (p, 1); clip z and w are then
    // m_zClip[0] * z + m_zClip[1] and m_wClip[0] * z + m_wClip[1], when
    // m_depthByZ: the projection gives them from the eye's z alone.
    double m_eyeZ[4], m_eyeZScale;
    double m_zClip[2], m_wClip[2];
    bool m_depthByZ;

    // From the loaded projection and model-view matrices and the camera.
    void Take(const SceneCamera& camera);

    // How far ahead of the eye a point lies, along the view direction.
    double Depth(const float* p) const
    {
        return (p[0] - m_eye.x) * m_forward.x + (p[1] - m_eye.y) * m_forward.y + (p[2] - m_eye.z) * m_forward.z;
    }

    // The radius on screen in pixels of a sphere that is in view; huge when
    // the eye is inside it or near its depth.
    bool Visible(const float* b, float* pixels) const
    {
        if (b[3] < 0)
        {
            *pixels = 1e30f;
            return true;
        }
        for (const double* plane : m_planes)
            if (plane[0] * b[0] + plane[1] * b[1] + plane[2] * b[2] + plane[3] < -b[3]) return false;
        double depth = Depth(b);
        *pixels = depth > b[3] ? (float)(b[3] * m_pixelsAtOne / depth) : 1e30f;
        return true;
    }

    // The window depths (0 to 1) that what a bound holds can reach, widened
    // well past GL's own rounding; all of them when that is not known.
    void DepthRange(const float* b, double* lo, double* hi) const;

    // Window coordinates (pixels from the lower left) of a point in the
    // dump's frame; false behind the eye.
    bool Project(const double* p, double* x, double* y) const;
};

// A record in view, with its radius on screen.
struct Visible
{
    uint32_t m_index;
    float m_pixels;
};

// The records of the shown kinds in view, by kind, in index order.
void CullScene(const Scene& scene, const View& view, const bool shown[DUMP_KINDS], std::vector<Visible> visible[DUMP_KINDS]);

// Builds scene->m_tree over the records as they are now: once at load.
void BuildSceneTree(Scene* scene);

// The sphere b is in view: false when it lies wholly outside a plane of the
// view; *inside true when it lies wholly inside every plane.
inline bool SphereInView(const View& view, const float* b, bool* inside)
{
    *inside = true;
    for (const double* plane : view.m_planes)
    {
        double d = plane[0] * b[0] + plane[1] * b[1] + plane[2] * b[2] + plane[3];
        if (d < -b[3]) return false;
        if (d < b[3]) *inside = false;
    }
    return true;
}
