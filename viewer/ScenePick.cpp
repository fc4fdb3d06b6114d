// Picking: the record drawn at a window pixel.
#include "viewer/ScenePick.h"

#include "viewer/SceneDraw.h"

#include <algorithm>
#include <cmath>

namespace
{

// Distance in pixels from (px, py) to the segment from a to b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by)
{
    double dx = bx - ax, dy = by - ay, length = dx * dx + dy * dy;
    double t = length > 0 ? ((px - ax) * dx + (py - ay) * dy) / length : 0;
    t = std::max(0.0, std::min(1.0, t));
    double ex = ax + t * dx - px, ey = ay + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

// The distance on screen from the pointer to the record as a still frame
// draws it, whole, or a huge value when nothing of it is near.
double RecordDistance(const Scene& scene, const View& view, int kind, uint32_t index, float pixels, double px, double py)
{
    const float* bound = BoundOf(scene, kind, index);
    const double huge = 1e30;
    if (bound[3] >= 0)
    {
        double c[3] = {bound[0], bound[1], bound[2]}, x, y;
        // The whole record lies within its radius on screen of its centre.
        if (view.Project(c, &x, &y) && pixels < 1e29f)
        {
            double d = std::hypot(x - px, y - py);
            if (d > pixels + SCENE_PICK_PIXELS + 1) return huge;
            // Under a pixel, every line is within a pixel of the centre.
            if (pixels < 1) return d;
        }
    }
    std::vector<double> points;
    const uint32_t* lines;
    size_t lineCount;
    if (IsBoxKind(kind))
    {
        const float* v = &scene.m_kinds[kind].m_values[(size_t)index * 6];
        const double* m = scene.m_matrices[scene.m_kinds[kind].m_matrix[index]].m;
        for (int i = 0; i < 8; ++i)
        {
            double c[4], x = v[i & 1 ? 3 : 0], y = v[i & 2 ? 4 : 1], z = v[i & 4 ? 5 : 2];
            for (int r = 0; r < 4; ++r)
                c[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
            if (!(c[3] > 0)) c[0] = c[1] = c[2] = NAN;
            else
                for (int r = 0; r < 3; ++r)
                    c[r] /= c[3];
            points.insert(points.end(), c, c + 3);
        }
        lines = BOX_LINES;
        lineCount = 12;
    }
    else
    {
        const float* v = &scene.m_kinds[kind].m_values[(size_t)index * 4];
        const Tessellation& t = SphereAt(kind, false);
        for (size_t i = 0; i < t.m_vertices.size(); i += 3)
            for (int r = 0; r < 3; ++r)
                points.push_back(v[r] + v[3] * t.m_vertices[i + r]);
        lines = t.m_lines.data();
        lineCount = t.m_lines.size() / 2;
    }
    std::vector<double> screen(points.size() / 3 * 2);
    std::vector<bool> seen(points.size() / 3);
    for (size_t i = 0; i < seen.size(); ++i)
        seen[i] = view.Project(&points[i * 3], &screen[i * 2], &screen[i * 2 + 1]);
    double best = huge;
    for (size_t s = 0; s < lineCount; ++s)
    {
        uint32_t a = lines[s * 2], b = lines[s * 2 + 1];
        if (!seen[a] || !seen[b]) continue;
        best = std::min(best, SegmentDistance(px, py, screen[a * 2], screen[a * 2 + 1], screen[b * 2], screen[b * 2 + 1]));
    }
    return best;
}

} // namespace

ScenePicked PickScene(const Scene& scene, const SceneCamera& camera, const bool shown[DUMP_KINDS], int x, int y)
{
    View view;
    view.Take(camera);
    double px = x + 0.5, py = camera.m_height - y - 0.5;
    ScenePicked best;
    double bestDistance = SCENE_PICK_PIXELS, bestDepth = 0;
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        if (!shown[kind]) continue;
        size_t n = scene.m_kinds[kind].Size();
        for (size_t i = 0; i < n; ++i)
        {
            float pixels;
            const float* b = BoundOf(scene, kind, (uint32_t)i);
            if (!view.Visible(b, &pixels)) continue;
            double d = RecordDistance(scene, view, kind, (uint32_t)i, pixels, px, py);
            double depth = view.Depth(b);
            // Of two records as near to the pointer, the one nearer the eye.
            if (!(d <= SCENE_PICK_PIXELS)) continue;
            if (best.m_kind < 0 || d < bestDistance - 0.5 || (d <= bestDistance + 0.5 && depth < bestDepth))
            {
                best.m_kind = kind;
                best.m_index = (uint32_t)i;
                bestDistance = d;
                bestDepth = depth;
            }
        }
    }
    return best;
}
