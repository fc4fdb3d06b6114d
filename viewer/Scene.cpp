// The dump as compact arrays by kind, and the frame drawn from them: culled
// to the view, simplified by size on screen, sent in large batches.
#include "viewer/Viewer.h"
#include "viewer/VisDump.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

static_assert(VIEW_KINDS == DUMP_KINDS, "one shown flag per record kind");

namespace
{

// --- The records ------------------------------------------------------------

// The records of one kind, in dump order, one entry per record in each array.
// Boxes: m_values holds A and B (6 floats), m_matrix the index of the box's
// matrix in g_matrices; spheres: m_values the centre and radius (4 floats).
// m_bounds is a sphere around what the record draws, in the dump's frame
// (centre and radius, 4 floats); a box whose matrix is not affine draws
// through GL's own matrix and has a negative radius there: never culled,
// never simplified.
struct KindStore
{
    std::vector<float> m_values;
    std::vector<float> m_bounds;
    std::vector<uint32_t> m_matrix;
    std::vector<uint32_t> m_number;
    std::vector<uint64_t> m_offset;

    size_t Size() const { return m_number.size(); }
    void Clear() { *this = KindStore(); }
};

struct MatrixKey
{
    double m[16];
};
KindStore g_store[DUMP_KINDS];
std::vector<MatrixKey> g_matrices; // distinct box matrices; 0 is the identity

// The distinct matrices, found by their bytes: an open-addressing table
// (linear probing, never more than half full) of indices into g_matrices,
// each with the upper half of its matrix's hash, so that a probe reads a
// matrix only when that half agrees. A dump of boxes each with its own
// matrix keeps each one once, without a node allocated per matrix.
struct MatrixSet
{
    struct Slot
    {
        uint32_t m_index; // index + 1 into g_matrices; 0: empty
        uint32_t m_tag;   // the hash's upper half
    };
    std::vector<Slot> m_slots;
    size_t m_count = 0;

    static uint64_t Hash(const double* m)
    {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (int i = 0; i < 16; ++i)
        {
            uint64_t w;
            memcpy(&w, &m[i], sizeof w);
            h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 29;
        }
        return h;
    }

    // The index in g_matrices of a matrix with these bytes, appended when
    // there is none yet.
    uint32_t Find(const double* m)
    {
        if ((m_count + 1) * 2 > m_slots.size()) Grow();
        size_t mask = m_slots.size() - 1;
        uint64_t h = Hash(m);
        uint32_t tag = (uint32_t)(h >> 32);
        for (size_t i = h & mask;; i = (i + 1) & mask)
        {
            Slot& slot = m_slots[i];
            if (slot.m_index == 0)
            {
                g_matrices.emplace_back();
                memcpy(g_matrices.back().m, m, sizeof g_matrices.back().m);
                slot.m_index = (uint32_t)g_matrices.size();
                slot.m_tag = tag;
                ++m_count;
                return slot.m_index - 1;
            }
            if (slot.m_tag == tag && memcmp(g_matrices[slot.m_index - 1].m, m, sizeof(MatrixKey::m)) == 0)
                return slot.m_index - 1;
        }
    }

    void Grow()
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
        size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old)
        {
            if (slot.m_index == 0) continue;
            size_t i = Hash(g_matrices[slot.m_index - 1].m) & mask;
            while (m_slots[i].m_index != 0)
                i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }
};
GLuint g_frustumList = 0;

bool IsBoxKind(int kind)
{
    return kind == DUMP_ABB || kind == DUMP_REJ;
}

struct KindStyle
{
    float m_color[3];
    float m_width;
};
// The colours and widths of the reader's drawing commands.
const KindStyle KIND_STYLES[DUMP_KINDS] = {
    {{0, 1, 0}, 2}, {{1, 0, 0}, 2}, {{0, 0, 0}, 2}, {{0.5f, 0, 0.5f}, 1}, {{0, 0.5f, 0.5f}, 1}, {{0.3f, 0.3f, 0.3f}, 1},
};

bool Affine(const double* m)
{
    return m[3] == 0 && m[7] == 0 && m[11] == 0 && m[15] == 1;
}

// Corner i of a box (bit 0: x of B, bit 1: y of B, bit 2: z of B) through
// an affine matrix.
void BoxCorner(const float* v, const double* m, int i, double* out)
{
    double x = v[i & 1 ? 3 : 0], y = v[i & 2 ? 4 : 1], z = v[i & 4 ? 5 : 2];
    for (int r = 0; r < 3; ++r)
        out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
}

// What the loading sink keeps beside the arrays.
struct Loader
{
    MatrixSet m_matrices;
    float m_extent = 0;
    unsigned long long m_fileSize = 0; // 0: not known (a pipe, a compressed dump)
};

// Once the first records have shown the dump's mix of kinds and its bytes
// a record, the arrays are given room for the whole file: growing them
// record by record would copy each several times and touch its memory
// twice, a fifth of the load of a million records. Room never used is
// address space, not memory.
const unsigned long RESERVE_AFTER = 4096;

void ReserveForFile(const Loader& loader, const DumpRecord& record)
{
    if (loader.m_fileSize == 0 || record.m_offset == 0) return;
    double records = (double)loader.m_fileSize / record.m_offset * record.m_number * 1.05;
    for (int k = 0; k < DUMP_KINDS; ++k)
    {
        KindStore& store = g_store[k];
        double share = (double)store.Size() / record.m_number, expected = share * records + 64;
        if (expected > 1e9) return; // nothing sensible: leave it to growth
        size_t n = (size_t)expected;
        bool box = IsBoxKind(k);
        store.m_values.reserve(n * (box ? 6 : 4));
        if (box)
        {
            store.m_bounds.reserve(n * 4);
            store.m_matrix.reserve(n);
        }
        store.m_number.reserve(n);
        store.m_offset.reserve(n);
    }
    g_matrices.reserve((size_t)(g_matrices.size() * records / record.m_number) + 64);
}

void Widen(int kind, double x, double y, double z)
{
    Vec3& lo = g_kindMin[kind];
    Vec3& hi = g_kindMax[kind];
    Vec3 p((float)x, (float)y, (float)z);
    if (!g_kindBounded[kind])
    {
        lo = hi = p;
        g_kindBounded[kind] = true;
        return;
    }
    lo = Vec3(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
    hi = Vec3(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
}

void KeepRecord(void* context, const DumpRecord& record)
{
    Loader* loader = static_cast<Loader*>(context);
    int kind = record.m_kind;
    KindStore& store = g_store[kind];
    const float* v = record.m_values;
    if (IsBoxKind(kind))
    {
        float largest = v[0];
        for (int i = 0; i < 6; ++i)
            largest = std::max(largest, v[i]);
        if (largest < DUMP_EXTENT_LIMIT && largest > loader->m_extent) loader->m_extent = largest;

        uint32_t index = loader->m_matrices.Find(record.m_matrix);
        const double* m = g_matrices[index].m;
        float bound[4] = {0, 0, 0, -1};
        if (Affine(m))
        {
            double corner[8][3], centre[3] = {0, 0, 0};
            for (int i = 0; i < 8; ++i)
            {
                BoxCorner(v, m, i, corner[i]);
                Widen(kind, corner[i][0], corner[i][1], corner[i][2]);
                for (int r = 0; r < 3; ++r)
                    centre[r] += corner[i][r] / 8;
            }
            double radius = 0;
            for (int i = 0; i < 8; ++i)
            {
                double dx = corner[i][0] - centre[0], dy = corner[i][1] - centre[1], dz = corner[i][2] - centre[2];
                radius = std::max(radius, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
            // Rounded up, so that the float sphere still holds every corner.
            for (int r = 0; r < 3; ++r)
                bound[r] = (float)centre[r];
            bound[3] = (float)(radius * (1 + 1e-6) + 1e-6);
            if (!std::isfinite(bound[3])) bound[3] = -1;
        }
        else
            // A projective matrix may send a corner to infinity or behind the
            // eye; such corners bound nothing.
            for (int i = 0; i < 8; ++i)
            {
                double x = v[i & 1 ? 3 : 0], y = v[i & 2 ? 4 : 1], z = v[i & 4 ? 5 : 2], p[4];
                for (int r = 0; r < 4; ++r)
                    p[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
                if (!(p[3] > 0)) continue;
                bool finite = true;
                for (int r = 0; r < 3; ++r)
                    finite &= std::isfinite(p[r] /= p[3]);
                if (finite) Widen(kind, p[0], p[1], p[2]);
            }
        store.m_values.insert(store.m_values.end(), v, v + 6);
        store.m_bounds.insert(store.m_bounds.end(), bound, bound + 4);
        store.m_matrix.push_back(index);
    }
    else
    {
        if (v[3] > DUMP_MAX_RADIUS) return; // counted, never drawn
        for (int i = 0; i < 8; ++i)
            Widen(kind, v[0] + (i & 1 ? v[3] : -v[3]), v[1] + (i & 2 ? v[3] : -v[3]), v[2] + (i & 4 ? v[3] : -v[3]));
        store.m_values.insert(store.m_values.end(), v, v + 4);
    }
    store.m_number.push_back((uint32_t)record.m_number);
    store.m_offset.push_back(record.m_offset);
    if (record.m_number == RESERVE_AFTER) ReserveForFile(*loader, record);
}

// --- The frustum of the dumped camera: a display list, as the reader issues it ---

void FrustumColor(void*, float r, float g, float b, float a)
{
    glColor4f(r, g, b, a);
}
void FrustumWidth(void*, float w)
{
    glLineWidth(w);
}
void FrustumBegin(void*, DumpPrimitive primitive)
{
    static const GLenum MODES[] = {GL_LINES, GL_LINE_LOOP, GL_QUAD_STRIP};
    glBegin(MODES[primitive]);
}
void FrustumVertex(void*, float x, float y, float z)
{
    glVertex3f(x, y, z);
}
void FrustumEnd(void*)
{
    glEnd();
}
void FrustumTranslucent(void*, bool on)
{
    glDepthMask(on ? GL_FALSE : GL_TRUE);
    if (on)
    {
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    else
        glDisable(GL_BLEND);
}
void Nothing(void*) {}
void NoMatrix(void*, const double*) {}
void NoTranslate(void*, float, float, float) {}
void NoSphere(void*, float, int, int) {}

const DumpOps FRUSTUM_OPS = {nullptr,     Nothing,       Nothing,       NoMatrix,   NoTranslate,
                             FrustumColor, FrustumWidth, FrustumBegin, FrustumVertex, FrustumEnd,
                             NoSphere,     FrustumTranslucent, Nothing};

// --- Wire spheres as GLUT draws them ------------------------------------------

// A unit wire sphere of GLUT's construction (its axis along z): the vertices
// (north pole, rings from the north, south pole) and the lines as index
// pairs, the meridians from the north pole first, then the rings, each
// segment in GLUT's direction.
struct Tessellation
{
    int m_slices = 0, m_stacks = 0;
    std::vector<float> m_vertices; // 3 per vertex
    std::vector<uint32_t> m_lines; // 2 per segment
};

Tessellation MakeTessellation(int slices, int stacks)
{
    Tessellation t;
    t.m_slices = slices;
    t.m_stacks = stacks;
    // GLUT's circle tables: the slices run clockwise, the stacks over half a circle.
    std::vector<float> sin1(slices + 1), cos1(slices + 1), sin2(stacks + 1), cos2(stacks + 1);
    const float angle1 = 2 * (float)M_PI / (float)-slices, angle2 = (float)M_PI / (float)stacks;
    sin1[0] = 0, cos1[0] = 1, sin2[0] = 0, cos2[0] = 1;
    for (int i = 1; i < slices; ++i)
        sin1[i] = (float)sin(angle1 * i), cos1[i] = (float)cos(angle1 * i);
    for (int i = 1; i < stacks; ++i)
        sin2[i] = (float)sin(angle2 * i), cos2[i] = (float)cos(angle2 * i);
    t.m_vertices = {0, 0, 1};
    for (int i = 1; i < stacks; ++i)
        for (int j = 0; j < slices; ++j)
            t.m_vertices.insert(t.m_vertices.end(), {cos1[j] * sin2[i], sin1[j] * sin2[i], cos2[i]});
    t.m_vertices.insert(t.m_vertices.end(), {0, 0, -1});
    uint32_t south = (uint32_t)(t.m_vertices.size() / 3 - 1);
    for (int i = 0; i < slices; ++i)
    {
        uint32_t previous = 0;
        for (int j = 0; j < stacks - 1; ++j)
        {
            uint32_t next = (uint32_t)(j * slices + i + 1);
            t.m_lines.insert(t.m_lines.end(), {previous, next});
            previous = next;
        }
        t.m_lines.insert(t.m_lines.end(), {previous, south});
    }
    for (int i = 0; i < stacks - 1; ++i)
        for (int j = 0; j < slices; ++j)
            t.m_lines.insert(t.m_lines.end(),
                             {(uint32_t)(1 + i * slices + j), (uint32_t)(1 + i * slices + (j + 1) % slices)});
    return t;
}

// The sphere kinds' own tessellations, and the coarse one for spheres small
// on screen.
Tessellation g_fullSphere[DUMP_KINDS];
Tessellation g_coarseSphere;

const Tessellation& SphereAt(int kind, bool coarse)
{
    if (g_coarseSphere.m_slices == 0)
    {
        for (int k = 0; k < DUMP_KINDS; ++k)
        {
            int slices, stacks;
            if (DumpSphereTessellation((DumpKind)k, &slices, &stacks)) g_fullSphere[k] = MakeTessellation(slices, stacks);
        }
        g_coarseSphere = MakeTessellation(4, 2);
    }
    return coarse ? g_coarseSphere : g_fullSphere[kind];
}

// The box's twelve edges as GL_LINES pairs over its corners (bit 0: x of B,
// bit 1: y of B, bit 2: z of B), as the reader draws them: the loop at A's
// z, the loop at B's z, then the four edges from A's z to B's.
const uint32_t BOX_LINES[24] = {0, 1, 1, 3, 3, 2, 2, 0, 4, 5, 5, 7, 7, 6, 6, 4, 0, 4, 1, 5, 3, 7, 2, 6};

// --- The view -------------------------------------------------------------

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// What culling and sizing need of the current view, from GL's own matrices.
struct View
{
    double m_clip[16];  // projection x model-view, column-major
    double m_planes[6][4]; // inward, normalised
    Vec3 m_eye, m_forward;
    double m_pixelsAtOne; // pixels per unit of radius at a depth of one unit
    // The eye's z of a point is m_eyeZ . (p, 1); clip z and w are then
    // m_zClip[0] * z + m_zClip[1] and m_wClip[0] * z + m_wClip[1], when
    // m_depthByZ: the projection gives them from the eye's z alone.
    double m_eyeZ[4], m_eyeZScale;
    double m_zClip[2], m_wClip[2];
    bool m_depthByZ;

    void Take()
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
        m_eye = g_eye;
        m_forward = ViewDirection();
        double height = g_winHeight > 0 ? g_winHeight : 1;
        m_pixelsAtOne = height / 2 / std::tan(g_fov * M_PI / 360.0);
    }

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
    void DepthRange(const float* b, double* lo, double* hi) const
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

    // Window coordinates (pixels from the lower left) of a point in the
    // dump's frame; false behind the eye.
    bool Project(const double* p, double* x, double* y) const
    {
        double c[4];
        for (int r = 0; r < 4; ++r)
            c[r] = m_clip[r] * p[0] + m_clip[4 + r] * p[1] + m_clip[8 + r] * p[2] + m_clip[12 + r];
        if (!(c[3] > 1e-9)) return false;
        *x = (c[0] / c[3] + 1) * 0.5 * g_winWidth;
        *y = (c[1] / c[3] + 1) * 0.5 * g_winHeight;
        return std::isfinite(*x) && std::isfinite(*y);
    }
};

// A record in view, with its radius on screen.
struct Visible
{
    uint32_t m_index;
    float m_pixels;
};

// While the view moves, a record smaller than this radius on screen (under
// about two pixels across) is drawn as one point of its kind's line width,
// and a sphere smaller than COARSE_PIXELS with the coarse tessellation.
const float POINT_PIXELS = 1.0f;
const float COARSE_PIXELS = 2.0f;

// What a record costs the software renderer at its size on screen, in
// nanoseconds of this machine's: each vertex sent, and each fragment of its
// lines (their length, the radius clipped to the window, times the width).
// Measured with visdump-frame-cost on llvmpipe (two threads, machine
// busy): about 150 ns a vertex and 40 ns a fragment of the wide lines.
const double NS_PER_VERTEX = 150, NS_PER_FRAGMENT = 40;

double Cost(int kind, float pixels, unsigned long long* vertices, double* fragments)
{
    double width = KIND_STYLES[kind].m_width;
    double r = std::min((double)pixels, (double)(g_winWidth + g_winHeight));
    int v;
    double f;
    if (pixels < POINT_PIXELS)
        v = 1, f = width * width;
    else if (IsBoxKind(kind))
        v = 8, f = 11 * r * width; // twelve edges of about 2r / sqrt(3), seen at a slant
    else
    {
        const Tessellation& t = SphereAt(kind, pixels < COARSE_PIXELS);
        v = (int)t.m_vertices.size() / 3;
        // Half a circle per meridian, most of a circle per ring.
        f = (t.m_slices * M_PI + (t.m_stacks - 1) * 2 * M_PI * 0.8) * r * width;
    }
    *vertices += (unsigned long long)v;
    *fragments += f;
    return v * NS_PER_VERTEX + f * NS_PER_FRAGMENT;
}

// Vertices and line indices gathered for one draw call; sent when full.
struct Batch
{
    static const size_t VERTICES = 1 << 16;
    std::vector<float> m_vertices;  // 3 per vertex
    std::vector<uint32_t> m_lines;  // GL_LINES indices into m_vertices
    std::vector<float> m_colors;    // 3 per vertex
    std::vector<float> m_points;    // 3 per point
    std::vector<float> m_pointColors; // 3 per point
    const float* m_color = nullptr; // of what is added next
    unsigned long long m_sent = 0;  // vertices sent this frame

    void Reserve(size_t vertices)
    {
        if (m_vertices.size() / 3 + vertices > VERTICES) Flush();
    }
    uint32_t Next() const { return (uint32_t)(m_vertices.size() / 3); }
    void AddVertex(float x, float y, float z)
    {
        m_vertices.insert(m_vertices.end(), {x, y, z});
        m_colors.insert(m_colors.end(), m_color, m_color + 3);
    }
    void AddPoint(const float* p)
    {
        m_points.insert(m_points.end(), p, p + 3);
        m_pointColors.insert(m_pointColors.end(), m_color, m_color + 3);
        if (m_points.size() / 3 >= VERTICES) Flush();
    }
    void Flush()
    {
        if (!m_lines.empty())
        {
            glVertexPointer(3, GL_FLOAT, 0, m_vertices.data());
            glColorPointer(3, GL_FLOAT, 0, m_colors.data());
            glDrawElements(GL_LINES, (GLsizei)m_lines.size(), GL_UNSIGNED_INT, m_lines.data());
        }
        if (!m_points.empty())
        {
            glVertexPointer(3, GL_FLOAT, 0, m_points.data());
            glColorPointer(3, GL_FLOAT, 0, m_pointColors.data());
            glDrawArrays(GL_POINTS, 0, (GLsizei)(m_points.size() / 3));
        }
        // No glFinish here: it would bound the software renderer's binned
        // primitives to one batch's (a million records: peak 320 to 204 MB)
        // but keeps the processor and the rasteriser from overlapping, and
        // doubled the full frame at 100 000 records.
        m_sent += (m_vertices.size() + m_points.size()) / 3;
        m_vertices.clear();
        m_colors.clear();
        m_lines.clear();
        m_points.clear();
        m_pointColors.clear();
    }
};

Batch g_batch;
std::vector<Visible> g_visible[DUMP_KINDS];

// Adds one record to the batch as the reader draws it, in the same matrices:
// the vertices then reach the window exactly where the reader's do. Moved on
// the processor instead, they may land a rounding step away, and where two
// records meet at nearly one depth the other one would show. A box with the
// identity matrix joins the batch; any other record is drawn alone.
void AddWhole(int kind, uint32_t index)
{
    const KindStore& store = g_store[kind];
    if (IsBoxKind(kind))
    {
        const float* v = &store.m_values[(size_t)index * 6];
        uint32_t matrix = store.m_matrix[index];
        if (matrix != 0) g_batch.Flush();
        g_batch.Reserve(8);
        uint32_t base = g_batch.Next();
        for (int i = 0; i < 8; ++i)
            g_batch.AddVertex(v[i & 1 ? 3 : 0], v[i & 2 ? 4 : 1], v[i & 4 ? 5 : 2]);
        for (uint32_t i : BOX_LINES)
            g_batch.m_lines.push_back(base + i);
        if (matrix == 0) return;
        glPushMatrix();
        glMultMatrixd(g_matrices[matrix].m);
        g_batch.Flush();
        glPopMatrix();
        return;
    }
    const float* v = &store.m_values[(size_t)index * 4];
    const Tessellation& t = SphereAt(kind, false);
    g_batch.Flush();
    for (size_t i = 0; i < t.m_vertices.size(); i += 3)
    {
        // GLUT's own product: the unit vertex times the radius.
        const float* u = &t.m_vertices[i];
        g_batch.AddVertex(u[0] * v[3], u[1] * v[3], u[2] * v[3]);
    }
    g_batch.m_lines = t.m_lines;
    glPushMatrix();
    glTranslatef(v[0], v[1], v[2]);
    g_batch.Flush();
    glPopMatrix();
}

// Adds one record to the batch, simplified for its radius on screen and
// moved on the processor: for the frames while the view moves.
void AddRecord(int kind, uint32_t index, float pixels)
{
    const KindStore& store = g_store[kind];
    if (IsBoxKind(kind))
    {
        const float* v = &store.m_values[(size_t)index * 6];
        const float* bound = &store.m_bounds[(size_t)index * 4];
        uint32_t matrix = store.m_matrix[index];
        if (bound[3] < 0)
        {
            // A projective matrix: no bound on the processor, GL's matrix.
            AddWhole(kind, index);
            return;
        }
        if (pixels < POINT_PIXELS)
        {
            g_batch.AddPoint(bound);
            return;
        }
        g_batch.Reserve(8);
        uint32_t base = g_batch.Next();
        for (int i = 0; i < 8; ++i)
        {
            double c[3] = {v[i & 1 ? 3 : 0], v[i & 2 ? 4 : 1], v[i & 4 ? 5 : 2]};
            if (matrix != 0) BoxCorner(v, g_matrices[matrix].m, i, c);
            g_batch.AddVertex((float)c[0], (float)c[1], (float)c[2]);
        }
        for (uint32_t i : BOX_LINES)
            g_batch.m_lines.push_back(base + i);
        return;
    }
    const float* v = &store.m_values[(size_t)index * 4];
    if (pixels < POINT_PIXELS)
    {
        g_batch.AddPoint(v);
        return;
    }
    const Tessellation& t = SphereAt(kind, pixels < COARSE_PIXELS);
    g_batch.Reserve(t.m_vertices.size() / 3);
    uint32_t base = g_batch.Next();
    for (size_t i = 0; i < t.m_vertices.size(); i += 3)
    {
        const float* u = &t.m_vertices[i];
        g_batch.AddVertex(v[0] + v[3] * u[0], v[1] + v[3] * u[1], v[2] + v[3] * u[2]);
    }
    for (uint32_t i : t.m_lines)
        g_batch.m_lines.push_back(base + i);
}

const float* BoundOf(int kind, uint32_t index)
{
    const KindStore& store = g_store[kind];
    return IsBoxKind(kind) ? &store.m_bounds[(size_t)index * 4] : &store.m_values[(size_t)index * 4];
}

// The line width and the colour of what is added next.
void Style(int kind, float* width)
{
    g_batch.m_color = KIND_STYLES[kind].m_color;
    if (KIND_STYLES[kind].m_width == *width) return;
    g_batch.Flush();
    *width = KIND_STYLES[kind].m_width;
    glLineWidth(*width);
    glPointSize(*width);
}

// Sends the records of a still frame, given in the dump's order, in an order
// that draws the same picture with few changes of line width. Of two
// records that reach one pixel at one depth, the first drawn shows: the
// reader draws in the dump's order, and so the first in the dump. Only
// records whose window depths can meet keep their order; others may pass
// each other. So a record of another width than the current run's is held
// back and its depths marked; a record of the run's width joins the run
// unless its depths meet a held one's, which first releases everything
// held.
struct StillOrder
{
    struct Held
    {
        int m_kind;
        uint32_t m_index;
        uint32_t m_lo, m_hi; // depth buckets
    };
    static const uint32_t BUCKETS = 1 << 20; // of window depth
    std::vector<uint64_t> m_marks = std::vector<uint64_t>(BUCKETS / 64);
    std::vector<uint32_t> m_marked; // words of m_marks not zero
    std::vector<Held> m_held;
    float m_runWidth = 0;           // 0: no run
    float m_width = 0;              // as set in GL
    unsigned long long m_runs = 0;

    void Add(const View& view, int kind, uint32_t index)
    {
        double lo, hi;
        view.DepthRange(BoundOf(kind, index), &lo, &hi);
        Held h{kind, index, std::min(BUCKETS - 1, (uint32_t)(lo * BUCKETS)), std::min(BUCKETS - 1, (uint32_t)(hi * BUCKETS))};
        Place(h);
    }
    void Place(const Held& h)
    {
        float width = KIND_STYLES[h.m_kind].m_width;
        if (m_runWidth == 0) m_runWidth = width, ++m_runs;
        if (width != m_runWidth)
        {
            Mark(h);
            m_held.push_back(h);
            return;
        }
        if (!m_held.empty() && Marked(h))
        {
            Release();
            Place(h);
            return;
        }
        Style(h.m_kind, &m_width);
        AddWhole(h.m_kind, h.m_index);
    }
    // Ends the run: the held records follow, in their order.
    void Release()
    {
        EndRun();
        std::vector<Held> held;
        held.swap(m_held);
        for (const Held& h : held)
            Place(h);
    }
    void Finish()
    {
        while (!m_held.empty())
            Release();
    }
    // For an abandoned frame: nothing held, nothing marked.
    void Drop()
    {
        EndRun();
        m_held.clear();
    }
    void EndRun()
    {
        for (uint32_t w : m_marked)
            m_marks[w] = 0;
        m_marked.clear();
        m_runWidth = 0;
    }
    void Mark(const Held& h)
    {
        for (uint32_t w = h.m_lo / 64; w <= h.m_hi / 64; ++w)
        {
            if (m_marks[w] == 0) m_marked.push_back(w);
            m_marks[w] |= Bits(h, w);
        }
    }
    bool Marked(const Held& h) const
    {
        for (uint32_t w = h.m_lo / 64; w <= h.m_hi / 64; ++w)
            if (m_marks[w] & Bits(h, w)) return true;
        return false;
    }
    // The buckets of h in word w of m_marks.
    static uint64_t Bits(const Held& h, uint32_t w)
    {
        uint32_t first = std::max(h.m_lo, w * 64) - w * 64, last = std::min(h.m_hi, w * 64 + 63) - w * 64;
        uint64_t upTo = last == 63 ? ~0ull : (2ull << last) - 1;
        return upTo & ~((1ull << first) - 1);
    }
};

// The picked record: its kind and index, -1 when none.
int g_pickedKind = -1;
uint32_t g_pickedIndex = 0;

void DrawPicked(const View& view, bool quick)
{
    if (g_pickedKind < 0 || !g_kindShown[g_pickedKind]) return;
    float pixels;
    if (!view.Visible(BoundOf(g_pickedKind, g_pickedIndex), &pixels)) return;
    // On top of everything, thick and orange, at least a few pixels across.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_FOG);
    static const float orange[3] = {1, 0.5f, 0};
    g_batch.m_color = orange;
    glLineWidth(4);
    glPointSize(8);
    if (quick)
        AddRecord(g_pickedKind, g_pickedIndex, pixels);
    else
        AddWhole(g_pickedKind, g_pickedIndex);
    g_batch.Flush();
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_FOG);
}

} // namespace

bool g_kindShown[VIEW_KINDS] = {true, true, true, true, true, true};
bool g_kindBounded[VIEW_KINDS];
Vec3 g_kindMin[VIEW_KINDS], g_kindMax[VIEW_KINDS];
bool g_moving = false;
double g_movingBudget = VIEW_MOVING_BUDGET;
bool (*g_inputWaiting)() = nullptr;
SceneFrame g_lastFrame;

void ReportGlError(const char* place, int site)
{
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) fprintf(stderr, "GLError %p at %s:%d\n", (void*)(uintptr_t)error, place, site);
}

void ClearScene()
{
    for (KindStore& store : g_store)
        store.Clear();
    g_matrices.clear();
    g_matrices.shrink_to_fit();
    for (int k = 0; k < DUMP_KINDS; ++k)
    {
        g_kindBounded[k] = false;
        g_kindMin[k] = g_kindMax[k] = Vec3(0, 0, 0);
        g_visible[k].clear();
        g_visible[k].shrink_to_fit();
    }
    g_pickedKind = -1;
    g_lastFrame = SceneFrame();
}

void LoadScene(const char* path, SceneLoad* load, const std::atomic<bool>* cancel)
{
    ClearScene();
    *load = SceneLoad();
    load->m_path = path;
    DumpFile file;
    file.m_cancel = cancel;
    if (!file.Open(path))
    {
        load->m_openError = errno;
        return;
    }
    load->m_opened = true;
    Loader loader;
    if (!file.m_gz) loader.m_fileSize = file.m_size;
    loader.m_matrices.Find(DUMP_IDENTITY); // index 0
    ReadDumpRecords(file.Source(), KeepRecord, &loader, &load->m_stats);
    file.Close();
    if (load->m_stats.m_readError) load->m_readError = file.ErrorText();
    load->m_cutShort = file.m_cutShort;
    load->m_extent = loader.m_extent;
}

bool FinishScene(const SceneLoad& load)
{
    const char* path = load.m_path.c_str();
    if (!load.m_opened)
    {
        fprintf(stderr, "Could not open %s: %s\n", path, strerror(load.m_openError));
        return false;
    }
    const DumpStats& stats = load.m_stats;
    if (stats.m_readError)
    {
        // A directory, a disk error, a damaged compressed stream: nothing
        // trustworthy was read, so this ends the program as a file that
        // cannot be opened does.
        fprintf(stderr, "Could not read %s: %s\n", path, load.m_readError.c_str());
        ClearScene();
        return false;
    }
    g_sceneExtent = std::max(g_sceneExtent, load.m_extent);
    printf("Processed %lu commands\n", stats.m_records);
    printf("%s\n", DumpCountsLine(stats).c_str());
    fflush(stdout);
    if (load.m_cutShort) fprintf(stderr, "%s: the compressed dump is cut short; what it holds up to there is shown\n", path);
    if (stats.m_stopped) fprintf(stderr, "%s\n", DumpStopLine(path, stats).c_str());
    if (stats.m_truncated) fprintf(stderr, "%s\n", DumpTruncatedLine(path, stats).c_str());

    g_sceneBounded = false;
    for (int k = 0; k < DUMP_KINDS; ++k)
    {
        if (!g_kindBounded[k]) continue;
        g_sceneMin = g_sceneBounded ? Vec3(std::min(g_sceneMin.x, g_kindMin[k].x), std::min(g_sceneMin.y, g_kindMin[k].y),
                                           std::min(g_sceneMin.z, g_kindMin[k].z))
                                    : g_kindMin[k];
        g_sceneMax = g_sceneBounded ? Vec3(std::max(g_sceneMax.x, g_kindMax[k].x), std::max(g_sceneMax.y, g_kindMax[k].y),
                                           std::max(g_sceneMax.z, g_kindMax[k].z))
                                    : g_kindMax[k];
        g_sceneBounded = true;
    }

    if (g_frustumList == 0)
    {
        g_frustumList = glGenLists(1);
        glNewList(g_frustumList, GL_COMPILE);
        EmitFrustum(FRUSTUM_OPS);
        glEndList();
    }
    ReportGlError("init", 227);
    return true;
}

bool BuildScene(const char* path)
{
    SceneLoad load;
    LoadScene(path, &load);
    return FinishScene(load);
}

void DrawScene()
{
    double start = Now();
    View view;
    view.Take();
    glDisable(GL_CULL_FACE);
    glEnableClientState(GL_VERTEX_ARRAY);
    g_batch.m_sent = 0;

    // Which records are in view, and how large.
    SceneFrame frame;
    static double costBySize[64];
    memset(costBySize, 0, sizeof costBySize);
    unsigned long long vertices = 0;
    double fragments = 0;
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        std::vector<Visible>& visible = g_visible[kind];
        visible.clear();
        if (!g_kindShown[kind]) continue;
        const KindStore& store = g_store[kind];
        size_t n = store.Size();
        for (size_t i = 0; i < n; ++i)
        {
            float pixels;
            if (!view.Visible(BoundOf(kind, (uint32_t)i), &pixels)) continue;
            visible.push_back(Visible{(uint32_t)i, pixels});
            costBySize[std::min(63, std::max(0, (int)(std::log2(pixels + 1e-30f) * 4) + 24))] +=
                Cost(kind, pixels, &vertices, &fragments);
        }
        frame.m_inView += visible.size();
    }

    // While the view moves, the largest records first, as many as the
    // vertex budget allows: everything from the smallest size class that
    // still fits.
    float smallest = 0;
    bool budgeted = g_moving && !g_recording;
    if (budgeted)
    {
        // The largest class is drawn even when it alone is over the budget.
        int cut = 64;
        while (cut > 0 && costBySize[cut - 1] == 0)
            --cut;
        double total = cut > 0 ? costBySize[--cut] : 0;
        // What the culling has left of the frame's time, in nanoseconds.
        double left = (g_movingBudget - (Now() - start)) * 1e9;
        while (cut > 0 && total + costBySize[cut - 1] <= left)
            total += costBySize[--cut];
        if (cut > 0) smallest = std::exp2((cut - 24) / 4.0f);
    }

    // Colours go with the vertices, flat: each line takes one vertex's colour
    // as it is (interpolated, a constant may come out a step apart).
    glEnableClientState(GL_COLOR_ARRAY);
    glShadeModel(GL_FLAT);
    float width = 0;
    if (budgeted)
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
        {
            Style(kind, &width);
            for (const Visible& v : g_visible[kind])
            {
                if (v.m_pixels < smallest) continue;
                AddRecord(kind, v.m_index, v.m_pixels);
                ++frame.m_drawn;
            }
        }
    else
    {
        static StillOrder order;
        order.m_width = width;
        order.m_runs = 0;
        size_t next[DUMP_KINDS] = {};
        bool askInput = g_inputWaiting && !g_recording;
        for (;;)
        {
            int kind = -1;
            uint32_t number = 0;
            for (int k = 0; k < DUMP_KINDS; ++k)
            {
                if (next[k] == g_visible[k].size()) continue;
                uint32_t n = g_store[k].m_number[g_visible[k][next[k]].m_index];
                if (kind < 0 || n < number) kind = k, number = n;
            }
            if (kind < 0) break;
            if (askInput && frame.m_drawn % VIEW_INPUT_RECORDS == VIEW_INPUT_RECORDS - 1 && g_inputWaiting())
            {
                frame.m_abandoned = true;
                break;
            }
            order.Add(view, kind, g_visible[kind][next[kind]++].m_index);
            ++frame.m_drawn;
        }
        if (frame.m_abandoned)
            order.Drop();
        else
            order.Finish();
        width = order.m_width;
        frame.m_runs = order.m_runs;
    }
    g_batch.Flush();
    if (!frame.m_abandoned) DrawPicked(view, budgeted);
    glShadeModel(GL_SMOOTH);
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glLineWidth(1);
    glPointSize(1);
    glCallList(g_frustumList);

    frame.m_partial = frame.m_drawn < frame.m_inView;
    frame.m_quick = budgeted;
    frame.m_vertices = g_batch.m_sent;
    frame.m_fragments = fragments;
    frame.m_seconds = Now() - start;
    g_lastFrame = frame;
}

// --- Picking ------------------------------------------------------------------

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
double RecordDistance(const View& view, int kind, uint32_t index, float pixels, double px, double py)
{
    const float* bound = BoundOf(kind, index);
    const double huge = 1e30;
    if (bound[3] >= 0)
    {
        double c[3] = {bound[0], bound[1], bound[2]}, x, y;
        // The whole record lies within its radius on screen of its centre.
        if (view.Project(c, &x, &y) && pixels < 1e29f)
        {
            double d = std::hypot(x - px, y - py);
            if (d > pixels + VIEW_PICK_PIXELS + 1) return huge;
            // Under a pixel, every line is within a pixel of the centre.
            if (pixels < 1) return d;
        }
    }
    std::vector<double> points;
    const uint32_t* lines;
    size_t lineCount;
    if (IsBoxKind(kind))
    {
        const float* v = &g_store[kind].m_values[(size_t)index * 6];
        const double* m = g_matrices[g_store[kind].m_matrix[index]].m;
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
        const float* v = &g_store[kind].m_values[(size_t)index * 4];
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

std::string PickRecord(int x, int y)
{
    // The overlays drawn after the scene leave a window-sized orthographic
    // projection loaded; the pick must see what the scene was drawn with.
    LoadSceneMatrices();
    View view;
    view.Take();
    double px = x + 0.5, py = g_winHeight - y - 0.5;
    int bestKind = -1;
    uint32_t bestIndex = 0;
    double bestDistance = VIEW_PICK_PIXELS, bestDepth = 0;
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        if (!g_kindShown[kind]) continue;
        size_t n = g_store[kind].Size();
        for (size_t i = 0; i < n; ++i)
        {
            float pixels;
            const float* b = BoundOf(kind, (uint32_t)i);
            if (!view.Visible(b, &pixels)) continue;
            double d = RecordDistance(view, kind, (uint32_t)i, pixels, px, py);
            double depth = view.Depth(b);
            // Of two records as near to the pointer, the one nearer the eye.
            if (!(d <= VIEW_PICK_PIXELS)) continue;
            if (bestKind < 0 || d < bestDistance - 0.5 || (d <= bestDistance + 0.5 && depth < bestDepth))
            {
                bestKind = kind;
                bestIndex = (uint32_t)i;
                bestDistance = d;
                bestDepth = depth;
            }
        }
    }
    g_pickedKind = bestKind;
    g_pickedIndex = bestIndex;
    char text[96];
    if (bestKind < 0)
    {
        snprintf(text, sizeof text, "Nothing within %d pixels of (%d, %d)", (int)VIEW_PICK_PIXELS, x, y);
        return text;
    }
    return SceneRecordText(bestKind, bestIndex);
}

std::string SceneRecordText(int kind, size_t index)
{
    if (kind < 0 || kind >= DUMP_KINDS || index >= g_store[kind].Size()) return std::string();
    const KindStore& store = g_store[kind];
    DumpRecord record;
    record.m_kind = (DumpKind)kind;
    record.m_number = store.m_number[index];
    record.m_offset = store.m_offset[index];
    if (IsBoxKind(kind))
    {
        memcpy(record.m_matrix, g_matrices[store.m_matrix[index]].m, sizeof record.m_matrix);
        memcpy(record.m_values, &store.m_values[index * 6], 6 * sizeof(float));
    }
    else
    {
        memcpy(record.m_matrix, DUMP_IDENTITY, sizeof DUMP_IDENTITY);
        memcpy(record.m_values, &store.m_values[index * 4], 4 * sizeof(float));
    }
    char text[64];
    snprintf(text, sizeof text, "Record %lu, byte %llu: ", record.m_number, record.m_offset);
    return text + DumpRecordText(record);
}

void ClearPick()
{
    g_pickedKind = -1;
}
