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
            if (!CategoryShown(scene, kind, (uint32_t)i)) continue;
            if (view.Visible(BoundOf(scene, kind, (uint32_t)i), &pixels)) out.push_back(Visible{(uint32_t)i, pixels});
        }
    }
}

namespace
{

// x, y, z in [0, 1024) interleaved into 30 bits.
uint32_t Spread(uint32_t v)
{
    v &= 0x3FF;
    v = (v | v << 16) & 0x030000FF;
    v = (v | v << 8) & 0x0300F00F;
    v = (v | v << 4) & 0x030C30C3;
    v = (v | v << 2) & 0x09249249;
    return v;
}

// Sorts keys of a 30-bit Morton code above a 32-bit position that rises
// with the keys' order, as std::sort would: a stable radix sort on the code
// alone (the positions, already in order, keep it between equal codes):
// four passes over the keys instead of a comparison sort, which was about a
// third of building the hierarchy, on the way to the first frame.
void SortByMorton(std::vector<uint64_t>* keys)
{
    std::vector<uint64_t> other(keys->size());
    for (int shift = 32; shift < 62; shift += 8)
    {
        size_t count[257] = {};
        for (uint64_t k : *keys)
            ++count[((k >> shift) & 0xFF) + 1];
        if (count[((keys->front() >> shift) & 0xFF) + 1] == keys->size()) continue; // one digit: in order already
        for (int d = 0; d < 256; ++d)
            count[d + 1] += count[d];
        for (uint64_t k : *keys)
            other[count[(k >> shift) & 0xFF]++] = k;
        keys->swap(other);
    }
}

// The sphere around spheres: centred in the box of theirs, reaching the
// farthest.
void Enclose(const float* const* spheres, size_t n, float* out)
{
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
        lo[a] = 1e300, hi[a] = -1e300;
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a)
        {
            lo[a] = std::min(lo[a], (double)spheres[i][a] - spheres[i][3]);
            hi[a] = std::max(hi[a], (double)spheres[i][a] + spheres[i][3]);
        }
    double c[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2}, r = 0;
    for (size_t i = 0; i < n; ++i)
    {
        double dx = spheres[i][0] - c[0], dy = spheres[i][1] - c[1], dz = spheres[i][2] - c[2];
        r = std::max(r, std::sqrt(dx * dx + dy * dy + dz * dz) + spheres[i][3]);
    }
    for (int a = 0; a < 3; ++a)
        out[a] = (float)c[a];
    // Rounded up, so that the float sphere still holds every record.
    out[3] = (float)(r * (1 + 1e-6) + 1e-6 * (std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2])));
}

} // namespace

void BuildSceneTree(Scene* scene)
{
    SceneTree& tree = scene->m_tree;
    tree = SceneTree();
    // The records with a bound, and the box of their centres.
    std::vector<uint64_t> keys;
    std::vector<ScenePicked> refs;
    refs.reserve(scene->Records());
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        size_t n = scene->m_kinds[kind].Size();
        for (size_t i = 0; i < n; ++i)
        {
            const float* b = BoundOf(*scene, kind, (uint32_t)i);
            if (!(b[3] >= 0) || !std::isfinite(b[0] + b[1] + b[2] + b[3]))
            {
                tree.m_unbounded.push_back(ScenePicked{kind, (uint32_t)i});
                continue;
            }
            refs.push_back(ScenePicked{kind, (uint32_t)i});
            for (int a = 0; a < 3; ++a)
                lo[a] = std::min(lo[a], b[a]), hi[a] = std::max(hi[a], b[a]);
        }
    }
    // Projective boxes in the dump's order, as a still frame draws them.
    std::sort(tree.m_unbounded.begin(), tree.m_unbounded.end(), [scene](const ScenePicked& a, const ScenePicked& b)
              { return scene->m_kinds[a.m_kind].m_number[a.m_index] < scene->m_kinds[b.m_kind].m_number[b.m_index]; });
    if (refs.empty()) return;
    keys.resize(refs.size());
    double scale[3];
    for (int a = 0; a < 3; ++a)
        scale[a] = hi[a] > lo[a] ? 1023.0 / ((double)hi[a] - lo[a]) : 0;
    for (size_t i = 0; i < refs.size(); ++i)
    {
        const float* b = BoundOf(*scene, refs[i].m_kind, refs[i].m_index);
        uint32_t q[3];
        for (int a = 0; a < 3; ++a)
            q[a] = (uint32_t)std::min(1023.0, std::max(0.0, (b[a] - lo[a]) * scale[a]));
        keys[i] = (uint64_t)(Spread(q[0]) | Spread(q[1]) << 1 | Spread(q[2]) << 2) << 32 | i;
    }
    SortByMorton(&keys);
    tree.m_kind.resize(refs.size());
    tree.m_index.resize(refs.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        const ScenePicked& r = refs[(uint32_t)keys[i]];
        tree.m_kind[i] = (uint8_t)r.m_kind;
        tree.m_index[i] = r.m_index;
    }
    // The leaves, then each level above, until one node is left.
    std::vector<const float*> spheres;
    std::vector<SceneTree::Node> leaves;
    leaves.reserve((refs.size() + SceneTree::LEAF - 1) / SceneTree::LEAF);
    for (uint32_t first = 0; first < refs.size(); first += SceneTree::LEAF)
    {
        SceneTree::Node node;
        node.m_first = first;
        node.m_count = std::min<uint32_t>(SceneTree::LEAF, (uint32_t)refs.size() - first);
        node.m_records = node.m_count;
        spheres.clear();
        for (uint32_t i = first; i < first + node.m_count; ++i)
            spheres.push_back(BoundOf(*scene, tree.m_kind[i], tree.m_index[i]));
        Enclose(spheres.data(), spheres.size(), node.m_sphere);
        leaves.push_back(node);
    }
    tree.m_levels.push_back(std::move(leaves));
    while (tree.m_levels.back().size() > 1)
    {
        const std::vector<SceneTree::Node>& below = tree.m_levels.back();
        std::vector<SceneTree::Node> level;
        for (uint32_t first = 0; first < below.size(); first += SceneTree::FAN)
        {
            SceneTree::Node node;
            node.m_first = first;
            node.m_count = std::min<uint32_t>(SceneTree::FAN, (uint32_t)below.size() - first);
            node.m_records = 0;
            spheres.clear();
            for (uint32_t i = first; i < first + node.m_count; ++i)
            {
                spheres.push_back(below[i].m_sphere);
                node.m_records += below[i].m_records;
            }
            Enclose(spheres.data(), spheres.size(), node.m_sphere);
            level.push_back(node);
        }
        tree.m_levels.push_back(std::move(level));
    }
}
