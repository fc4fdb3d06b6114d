// Drawing: the records in view, culled, simplified by size on screen while
// the view moves, sent in large batches.
#include "viewer/SceneDraw.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

const uint32_t BOX_LINES[24] = {0, 1, 1, 3, 3, 2, 2, 0, 4, 5, 5, 7, 7, 6, 6, 4, 0, 4, 1, 5, 3, 7, 2, 6};

namespace
{

// --- The frustum of the dumped camera: a display list, as the reader issues it ---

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
GLuint g_frustumList = 0;

// --- Wire spheres as GLUT draws them ------------------------------------------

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

Tessellation g_fullSphere[DUMP_KINDS];
Tessellation g_coarseSphere;

} // namespace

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

namespace
{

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

double Cost(const View& view, int kind, float pixels, unsigned long long* vertices, double* fragments)
{
    double width = KIND_STYLES[kind].m_width;
    double r = std::min((double)pixels, (double)(view.m_width + view.m_height));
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
    const float* m_override = nullptr; // every record's colour, when set
    unsigned long long m_sent = 0;  // vertices sent this frame
    float m_width = 0;              // the line width and point size it is sent with; 0: as set in GL
    bool m_beneath = false;         // its records lie beneath the scene's others (SCENE_BENEATH_DEPTH)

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
        if (m_width > 0 && (!m_lines.empty() || !m_points.empty()))
        {
            glLineWidth(m_width);
            glPointSize(m_width);
        }
        bool beneath = m_beneath && (!m_lines.empty() || !m_points.empty());
        if (beneath) glDepthRange(SCENE_BENEATH_DEPTH, 1);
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
        if (beneath) glDepthRange(0, SCENE_BENEATH_DEPTH); // only scenes with records beneath fill such a batch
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
void AddWhole(const Scene& scene, int kind, uint32_t index)
{
    const SceneKind& store = scene.m_kinds[kind];
    g_batch.m_color = g_batch.m_override ? g_batch.m_override : RecordColor(scene, kind, index);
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
        glMultMatrixd(scene.m_matrices[matrix].m);
        g_batch.Flush();
        glPopMatrix();
        return;
    }
    const float* v = &store.m_values[(size_t)index * 4];
    const Tessellation& t = SphereAt(kind, false);
    g_batch.Flush();
    float r = SphereRadius(scene, kind, index);
    for (size_t i = 0; i < t.m_vertices.size(); i += 3)
    {
        // GLUT's own product: the unit vertex times the radius.
        const float* u = &t.m_vertices[i];
        g_batch.AddVertex(u[0] * r, u[1] * r, u[2] * r);
    }
    g_batch.m_lines = t.m_lines;
    glPushMatrix();
    glTranslatef(v[0], v[1], v[2]);
    g_batch.Flush();
    glPopMatrix();
}

// Adds one record to the batch, simplified for its radius on screen and
// moved on the processor: for the frames while the view moves.
void AddRecord(Batch& batch, const Scene& scene, int kind, uint32_t index, float pixels)
{
    const SceneKind& store = scene.m_kinds[kind];
    batch.m_color = batch.m_override ? batch.m_override : RecordColor(scene, kind, index);
    if (IsBoxKind(kind))
    {
        const float* v = &store.m_values[(size_t)index * 6];
        const float* bound = &store.m_bounds[(size_t)index * 4];
        uint32_t matrix = store.m_matrix[index];
        if (bound[3] < 0)
        {
            // A projective matrix: no bound on the processor, GL's matrix.
            batch.Flush();
            AddWhole(scene, kind, index);
            return;
        }
        if (pixels < POINT_PIXELS)
        {
            batch.AddPoint(bound);
            return;
        }
        batch.Reserve(8);
        uint32_t base = batch.Next();
        for (int i = 0; i < 8; ++i)
        {
            double c[3] = {v[i & 1 ? 3 : 0], v[i & 2 ? 4 : 1], v[i & 4 ? 5 : 2]};
            if (matrix != 0) BoxCorner(v, scene.m_matrices[matrix].m, i, c);
            batch.AddVertex((float)c[0], (float)c[1], (float)c[2]);
        }
        for (uint32_t i : BOX_LINES)
            batch.m_lines.push_back(base + i);
        return;
    }
    const float* v = &store.m_values[(size_t)index * 4];
    if (pixels < POINT_PIXELS)
    {
        batch.AddPoint(v);
        return;
    }
    const Tessellation& t = SphereAt(kind, pixels < COARSE_PIXELS);
    batch.Reserve(t.m_vertices.size() / 3);
    uint32_t base = batch.Next();
    for (size_t i = 0; i < t.m_vertices.size(); i += 3)
    {
        const float* u = &t.m_vertices[i];
        batch.AddVertex(v[0] + v[3] * u[0], v[1] + v[3] * u[1], v[2] + v[3] * u[2]);
    }
    for (uint32_t i : t.m_lines)
        batch.m_lines.push_back(base + i);
}

// The line width of what is added next.
void Style(int kind, float* width)
{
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
    const Scene* m_scene = nullptr;
    float m_runWidth = 0;           // 0: no run
    float m_width = 0;              // as set in GL
    unsigned long long m_runs = 0;

    void Add(const View& view, int kind, uint32_t index)
    {
        double lo, hi;
        view.DepthRange(BoundOf(*m_scene, kind, index), &lo, &hi);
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
        AddWhole(*m_scene, h.m_kind, h.m_index);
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

void DrawPicked(const Scene& scene, const View& view, int kind, uint32_t index, bool quick)
{
    float pixels;
    if (!view.Visible(BoundOf(scene, kind, index), &pixels)) return;
    // On top of everything, thick and orange, at least a few pixels across.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_FOG);
    static const float orange[3] = {1, 0.5f, 0};
    g_batch.m_override = orange;
    glLineWidth(4);
    glPointSize(8);
    if (quick)
        AddRecord(g_batch, scene, kind, index, pixels);
    else
        AddWhole(scene, kind, index);
    g_batch.Flush();
    g_batch.m_override = nullptr;
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_FOG);
}


// --- The quick frame: the culling hierarchy, largest on screen first --------

// An entry of the quick frame's queue: a node of the tree (level, index) or
// a record of it (level -1, position in the tree's order), with its radius
// on screen.
struct QueueEntry
{
    float m_pixels;
    int32_t m_level;
    uint32_t m_at;
    bool operator<(const QueueEntry& o) const { return m_pixels < o.m_pixels; }
};

// What is left of the budget is kept for the splats of what the queue still
// holds when the records run over the rest.
const double SPLAT_SHARE = 0.25;
// Splats: square points of about a node's diameter on screen (three
// quarters of it, rounded up to these sizes: a sphere's records seldom
// reach its corners).
const int SPLAT_SIZES = 6; // 1, 2, 4, ... 32 pixels

// Nodes opened at most to bring the squares down to their sizes, and the
// entries the queue may hold before that.
const unsigned SPLAT_OPENED = 4000;
const size_t SPLAT_QUEUE = 131072;
// The window's cells, in pixels, that tell which squares add to the cover.
const int SPLAT_CELL = 4;

Batch g_quick[2];                 // records of line width 1 and 2
Batch g_quickBeneath[2];          // the same, of categories beneath the others
// Stand-ins keep the colours of what they replace and let one another show
// through: each colour is drawn in one of the four slots of every 2 x 2
// pixels (ColorSlot), so a square in a colour hides only that slot of what
// lies behind it, and within a pixel of any pixel of a square every colour
// of the records it stands for is drawn. A square is sent once per colour,
// through the mask of its slot (bit y * 2 + x; SplatMask), the other slots'
// fragments dropped; a square of one pixel is drawn whole.
const int SPLAT_MASKS = 16;
const int SPLAT_SOLID = 15;
// The records of a node a square samples for its colours, evenly spread
// over the node's records.
const uint32_t SPLAT_SAMPLES = 16;
Batch g_splats[SPLAT_SIZES][SPLAT_MASKS];
Batch g_splatsBeneath[SPLAT_SIZES][SPLAT_MASKS]; // squares of records of categories beneath the others
std::vector<QueueEntry> g_queue;  // a heap

// The quick frame's batches, emptied and set to their widths.
void ResetQuickBatches()
{
    for (int w = 0; w < 2; ++w)
    {
        g_quick[w].m_width = (float)(w + 1), g_quick[w].m_sent = 0;
        g_quickBeneath[w].m_width = (float)(w + 1), g_quickBeneath[w].m_sent = 0;
        g_quickBeneath[w].m_beneath = true;
    }
    for (int i = 0; i < SPLAT_SIZES; ++i)
        for (int m = 0; m < SPLAT_MASKS; ++m)
        {
            g_splats[i][m].m_width = (float)(1 << i), g_splats[i][m].m_sent = 0;
            g_splatsBeneath[i][m].m_width = (float)(1 << i), g_splatsBeneath[i][m].m_sent = 0;
            g_splatsBeneath[i][m].m_beneath = true;
        }
}

// Records without a bound first: they may be anywhere, and are drawn whole.
void DrawUnbounded(const Scene& scene, const SceneDrawOptions& options, SceneFrame* frame)
{
    float width = 0;
    for (const ScenePicked& r : scene.m_tree.m_unbounded)
    {
        if (!options.m_shown[r.m_kind] || !CategoryShown(scene, r.m_kind, r.m_index)) continue;
        Style(r.m_kind, &width);
        AddWhole(scene, r.m_kind, r.m_index);
        ++frame->m_drawn;
        ++frame->m_inView;
    }
    g_batch.Flush();
}

// A node of the tree into the queue when its sphere is in view, with its
// radius on screen (huge when the eye is inside it).
void PushNode(const View& view, const float* sphere, int32_t level, uint32_t at)
{
    bool inside;
    if (!SphereInView(view, sphere, &inside)) return;
    double depth = view.Depth(sphere);
    float pixels = depth > sphere[3] ? (float)(sphere[3] * view.m_pixelsAtOne / depth) : 1e30f;
    g_queue.push_back(QueueEntry{pixels, level, at});
    std::push_heap(g_queue.begin(), g_queue.end());
}

// Replaces a node of the queue by what it holds in view: a leaf's records
// of the shown kinds and categories, another node's children.
void OpenNode(const Scene& scene, const View& view, const SceneDrawOptions& options, const QueueEntry& e)
{
    const SceneTree& tree = scene.m_tree;
    const SceneTree::Node& node = tree.m_levels[e.m_level][e.m_at];
    if (e.m_level == 0)
    {
        for (uint32_t i = node.m_first; i < node.m_first + node.m_count; ++i)
        {
            int kind = tree.m_kind[i];
            if (!options.m_shown[kind] || !CategoryShown(scene, kind, tree.m_index[i])) continue;
            float pixels;
            if (view.Visible(BoundOf(scene, kind, tree.m_index[i]), &pixels))
            {
                g_queue.push_back(QueueEntry{pixels, -1, i});
                std::push_heap(g_queue.begin(), g_queue.end());
            }
        }
        return;
    }
    const std::vector<SceneTree::Node>& below = tree.m_levels[e.m_level - 1];
    for (uint32_t i = node.m_first; i < node.m_first + node.m_count; ++i)
        PushNode(view, below[i].m_sphere, e.m_level - 1, i);
}

// Cull and choose: the largest on screen first, through the tree, records
// added to the batches as long as the budget (in nanoseconds of the
// renderer's estimated work, less what the traversal itself takes) lasts.
// The queue keeps what is left.
void ChooseRecords(const Scene& scene, const View& view, const SceneDrawOptions& options, double start,
                   SceneFrame* frame, double* fragments)
{
    const SceneTree& tree = scene.m_tree;
    bool anyBeneath = SceneHasBeneath(scene);
    unsigned long long vertices = 0;
    g_queue.clear();
    if (!tree.m_levels.empty())
    {
        int32_t top = (int32_t)tree.m_levels.size() - 1;
        PushNode(view, tree.m_levels[top][0].m_sphere, top, 0);
    }
    double budget = options.m_budget * 1e9 * (1 - SPLAT_SHARE), spent = 0;
    unsigned steps = 0;
    bool first = true;
    while (!g_queue.empty())
    {
        if ((++steps & 255) == 0) spent = std::max(spent, (SceneNow() - start) * 1e9);
        // Each entry left becomes a square: their number is bounded too. A
        // frame that stops here says nothing of its cost against its budget,
        // so it does not count as stopped by it (which would move the cost
        // scale, NextCostScale).
        if (g_queue.size() > SPLAT_QUEUE) break;
        QueueEntry e = g_queue.front();
        if (e.m_level < 0)
        {
            int kind = tree.m_kind[e.m_at];
            double cost = Cost(view, kind, e.m_pixels, &vertices, fragments) * options.m_costScale;
            // The largest record is drawn even when it alone is over the budget.
            if (!first && spent + cost > budget)
            {
                frame->m_budgetLimited = true;
                break;
            }
            first = false;
            spent += cost;
            std::pop_heap(g_queue.begin(), g_queue.end());
            g_queue.pop_back();
            uint32_t index = tree.m_index[e.m_at];
            Batch* batches = anyBeneath && CategoryBeneath(scene, kind, index) ? g_quickBeneath : g_quick;
            AddRecord(batches[KIND_STYLES[kind].m_width > 1], scene, kind, index, e.m_pixels);
            ++frame->m_drawn;
            ++frame->m_inView;
            continue;
        }
        std::pop_heap(g_queue.begin(), g_queue.end());
        g_queue.pop_back();
        spent += 20; // a node's tests
        OpenNode(scene, view, options, e);
    }
}

// Nodes too large for a square are opened further, a bounded number.
void OpenLargeNodes(const Scene& scene, const View& view, const SceneDrawOptions& options)
{
    if (g_queue.empty()) return;
    const float largest = (float)(1 << (SPLAT_SIZES - 1)) / 1.5f;
    std::vector<QueueEntry> small;
    for (unsigned opened = 0; !g_queue.empty() && opened < SPLAT_OPENED; ++opened)
    {
        QueueEntry e = g_queue.front();
        if (e.m_pixels <= largest) break;
        std::pop_heap(g_queue.begin(), g_queue.end());
        g_queue.pop_back();
        if (e.m_level < 0)
        {
            small.push_back(e); // a record: a square all the same
            continue;
        }
        OpenNode(scene, view, options, e);
    }
    g_queue.insert(g_queue.end(), small.begin(), small.end());
}

// The slot of the 2 x 2 pixels a record's colour takes in a stand-in: by
// its category when the scene colours by category, else by its kind. Of
// the kinds' colours, green shares a slot with teal, red with grey.
int ColorSlot(const Scene& scene, int kind, uint32_t index)
{
    const std::vector<uint8_t>& category = scene.m_category[kind];
    if (!category.empty() && category[index] < scene.m_categoryColors.size()) return category[index] % 4;
    return kind % 4;
}

// What a stand-in shows: a colour in each of up to four slots (m_colors[s]
// null: the slot is free), and whether it lies beneath.
struct StandIn
{
    const float* m_colors[4] = {};
    bool m_under = false;
    int Mask() const { return (m_colors[0] ? 1 : 0) | (m_colors[1] ? 2 : 0) | (m_colors[2] ? 4 : 0) | (m_colors[3] ? 8 : 0); }
};

// A record stands in for itself; a node for the colours of SPLAT_SAMPLES
// of its records of a shown kind and category, each in its slot (of two
// colours of one slot, the more frequent), beneath only when all of them
// are. False for a node whose samples and first leaf hold no shown record.
bool StandInOf(const Scene& scene, const SceneDrawOptions& options, const QueueEntry& e, StandIn* out)
{
    const SceneTree& tree = scene.m_tree;
    bool anyBeneath = SceneHasBeneath(scene);
    auto shown = [&](uint32_t i)
    { return options.m_shown[tree.m_kind[i]] && CategoryShown(scene, tree.m_kind[i], tree.m_index[i]); };
    auto under = [&](uint32_t i) { return anyBeneath && CategoryBeneath(scene, tree.m_kind[i], tree.m_index[i]); };
    if (e.m_level < 0)
    {
        out->m_colors[ColorSlot(scene, tree.m_kind[e.m_at], tree.m_index[e.m_at])] =
            RecordColor(scene, tree.m_kind[e.m_at], tree.m_index[e.m_at]);
        out->m_under = under(e.m_at);
        return true;
    }
    // The node's records lie one after another in the tree's order, from
    // its first leaf's first.
    int32_t level = e.m_level;
    uint32_t leaf = e.m_at;
    while (level > 0)
        leaf = tree.m_levels[level][leaf].m_first, --level;
    uint32_t first = tree.m_levels[0][leaf].m_first, records = tree.m_levels[e.m_level][e.m_at].m_records;
    const float* colors[SPLAT_SAMPLES];
    int slots[SPLAT_SAMPLES];
    unsigned counts[SPLAT_SAMPLES] = {};
    int distinct = 0;
    bool allUnder = true;
    auto take = [&](uint32_t i)
    {
        const float* c = RecordColor(scene, tree.m_kind[i], tree.m_index[i]);
        int k = 0;
        while (k < distinct && colors[k] != c)
            ++k;
        if (k == distinct) colors[distinct] = c, slots[distinct++] = ColorSlot(scene, tree.m_kind[i], tree.m_index[i]);
        ++counts[k];
        allUnder &= under(i);
    };
    uint32_t samples = std::min(records, SPLAT_SAMPLES);
    for (uint32_t k = 0; k < samples; ++k)
    {
        uint32_t i = first + (uint32_t)((uint64_t)k * records / samples);
        if (shown(i)) take(i);
    }
    // None of the samples shown: the first leaf's first shown record.
    const SceneTree::Node& firstLeaf = tree.m_levels[0][leaf];
    for (uint32_t i = firstLeaf.m_first; distinct == 0 && i < firstLeaf.m_first + firstLeaf.m_count; ++i)
        if (shown(i)) take(i);
    if (distinct == 0) return false;
    unsigned best[4] = {};
    for (int k = 0; k < distinct; ++k)
        if (counts[k] > best[slots[k]]) best[slots[k]] = counts[k], out->m_colors[slots[k]] = colors[k];
    out->m_under = allUnder;
    return true;
}

// Which slots of a square add to what nearer squares cover, in the
// window's cells: each cell keeps the slots covered by squares of the
// others (low four bits), which show over everything beneath, and by
// squares beneath (high four bits), which hide only what lies beneath too.
// The cells wholly inside a square take the slots that add.
struct Cover
{
    int m_cellsX = 0, m_cellsY = 0;
    std::vector<uint8_t> m_cells;

    void Reset(const View& view)
    {
        m_cellsX = (view.m_width + SPLAT_CELL - 1) / SPLAT_CELL, m_cellsY = (view.m_height + SPLAT_CELL - 1) / SPLAT_CELL;
        m_cells.assign((size_t)std::max(0, m_cellsX * m_cellsY), 0);
    }
    // Some cell of the square has a slot free of squares of the others.
    bool Free(double x, double y, double half) const
    {
        int x0 = (int)std::floor((x - half) / SPLAT_CELL), x1 = (int)std::floor((x + half) / SPLAT_CELL);
        int y0 = (int)std::floor((y - half) / SPLAT_CELL), y1 = (int)std::floor((y + half) / SPLAT_CELL);
        for (int cy = std::max(0, y0); cy <= std::min(m_cellsY - 1, y1); ++cy)
            for (int cx = std::max(0, x0); cx <= std::min(m_cellsX - 1, x1); ++cx)
                if ((m_cells[(size_t)cy * m_cellsX + cx] & 15) != 15) return true;
        return false;
    }
    int Adds(double x, double y, double half, bool under, int mask)
    {
        int x0 = (int)std::floor((x - half) / SPLAT_CELL), x1 = (int)std::floor((x + half) / SPLAT_CELL);
        int y0 = (int)std::floor((y - half) / SPLAT_CELL), y1 = (int)std::floor((y + half) / SPLAT_CELL);
        int news = 0;
        for (int cy = std::max(0, y0); cy <= std::min(m_cellsY - 1, y1); ++cy)
            for (int cx = std::max(0, x0); cx <= std::min(m_cellsX - 1, x1); ++cx)
            {
                uint8_t c = m_cells[(size_t)cy * m_cellsX + cx];
                int covered = under ? (c | c >> 4) & 15 : c & 15;
                news |= mask & ~covered;
            }
        if (!news) return 0;
        int ix0 = (int)std::ceil((x - half) / SPLAT_CELL), ix1 = (int)std::floor((x + half) / SPLAT_CELL) - 1;
        int iy0 = (int)std::ceil((y - half) / SPLAT_CELL), iy1 = (int)std::floor((y + half) / SPLAT_CELL) - 1;
        for (int cy = std::max(0, iy0); cy <= std::min(m_cellsY - 1, iy1); ++cy)
            for (int cx = std::max(0, ix0); cx <= std::min(m_cellsX - 1, ix1); ++cx)
                m_cells[(size_t)cy * m_cellsX + cx] |= (uint8_t)(under ? news << 4 : news);
        return news;
    }
};

// Sorts (depth, entry) pairs nearest first, of two as near the earlier
// entry first: the order std::sort gives them, by two stable passes of a
// radix sort over the depths' bits (a tenth of the time at 131 072
// entries).
void SortNearest(std::vector<std::pair<float, uint32_t>>* pairs)
{
    static std::vector<std::pair<float, uint32_t>> other;
    static std::vector<uint32_t> keys, otherKeys;
    static std::vector<uint32_t> counts(1 << 16);
    size_t n = pairs->size();
    keys.resize(n);
    for (size_t i = 0; i < n; ++i)
    {
        // The float's bits in an order that sorts as the numbers do.
        uint32_t bits;
        memcpy(&bits, &(*pairs)[i].first, sizeof bits);
        keys[i] = bits & 0x80000000u ? ~bits : bits | 0x80000000u;
    }
    other.resize(n);
    otherKeys.resize(n);
    for (int shift = 0; shift < 32; shift += 16)
    {
        std::fill(counts.begin(), counts.end(), 0u);
        for (size_t i = 0; i < n; ++i)
            ++counts[keys[i] >> shift & 0xffff];
        uint32_t sum = 0;
        for (uint32_t& c : counts)
        {
            uint32_t here = c;
            c = sum;
            sum += here;
        }
        for (size_t i = 0; i < n; ++i)
        {
            uint32_t at = counts[keys[i] >> shift & 0xffff]++;
            other[at] = (*pairs)[i];
            otherKeys[at] = keys[i];
        }
        pairs->swap(other);
        keys.swap(otherKeys);
    }
}

// What the queue still holds: each node a square of its size on screen
// (StandInColor), each record a point. Not exact, but where the eye looks
// something is drawn. Nearest first, and a square whose cells of the window
// are all covered by nearer ones is left out: the squares of a million
// records overlap many times over, and each pixel costs the renderer.
void BatchStandIns(const Scene& scene, const View& view, const SceneDrawOptions& options, SceneFrame* frame)
{
    const SceneTree& tree = scene.m_tree;
    static Cover cover;
    cover.Reset(view);
    static std::vector<std::pair<float, uint32_t>> nearest;
    nearest.clear();
    for (uint32_t q = 0; q < g_queue.size(); ++q)
    {
        const QueueEntry& e = g_queue[q];
        const float* at = e.m_level < 0 ? BoundOf(scene, tree.m_kind[e.m_at], tree.m_index[e.m_at])
                                        : tree.m_levels[e.m_level][e.m_at].m_sphere;
        nearest.push_back({(float)view.Depth(at), q});
    }
    SortNearest(&nearest);
    for (const std::pair<float, uint32_t>& n : nearest)
    {
        const QueueEntry& e = g_queue[n.second];
        frame->m_inView += e.m_level < 0 ? 1 : tree.m_levels[e.m_level][e.m_at].m_records;
        const float* at = e.m_level < 0 ? BoundOf(scene, tree.m_kind[e.m_at], tree.m_index[e.m_at])
                                        : tree.m_levels[e.m_level][e.m_at].m_sphere;
        int size = 0;
        while (size + 1 < SPLAT_SIZES && (float)(1 << size) < e.m_pixels * 1.5f)
            ++size;
        double centre[3] = {at[0], at[1], at[2]}, x, y;
        bool placed = cover.m_cellsX > 0 && cover.m_cellsY > 0 && view.Project(centre, &x, &y);
        // Where nearer squares cover every slot, nothing of this one would
        // show: its colours are not even looked up.
        if (placed && !cover.Free(x, y, (1 << size) / 2.0)) continue;
        StandIn standIn;
        if (!StandInOf(scene, options, e, &standIn)) continue;
        bool under = standIn.m_under; // the square lies beneath the others
        int mask = standIn.Mask();
        if (placed) mask = cover.Adds(x, y, (1 << size) / 2.0, under, mask);
        if (!mask) continue;
        Batch(&batches)[SPLAT_SIZES][SPLAT_MASKS] = under ? g_splatsBeneath : g_splats;
        // A square of one pixel shows the colour of its first slot alone, whole.
        for (int slot = 0; slot < 4; ++slot)
            if (mask & 1 << slot)
            {
                Batch& batch = batches[size][size == 0 ? SPLAT_SOLID : 1 << slot];
                batch.m_color = standIn.m_colors[slot];
                batch.AddPoint(at);
                if (size == 0) break;
            }
    }
}

// The textures of the masks, by size and mask: the size's square of texels,
// a texel to a pixel, alpha alone, opaque in the mask's slots of every 2 x 2.
// Made at first use in the context.
GLuint g_maskTextures[SPLAT_SIZES][SPLAT_MASKS];

// Points of the size drawn through the mask: as point sprites whose
// texture coordinates run over the square, the fragments outside the mask
// dropped by the alpha test; colour and fog as without.
void BeginSplatMask(int size, int mask)
{
    GLuint& texture = g_maskTextures[size][mask];
    if (texture == 0)
    {
        int side = 1 << size;
        std::vector<unsigned char> texels((size_t)side * side);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                texels[(size_t)y * side + x] = mask & (1 << ((y & 1) * 2 + (x & 1))) ? 255 : 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, side, side, 0, GL_ALPHA, GL_UNSIGNED_BYTE, texels.data());
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glEnable(GL_POINT_SPRITE);
    glTexEnvi(GL_POINT_SPRITE, GL_COORD_REPLACE, GL_TRUE);
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.5f);
}

void EndSplatMask()
{
    glDisable(GL_ALPHA_TEST);
    glTexEnvi(GL_POINT_SPRITE, GL_COORD_REPLACE, GL_FALSE);
    glDisable(GL_POINT_SPRITE);
    glDisable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Sends the quick frame's batches: the records beneath first, then the
// others, then the stand-ins in the same order.
void FlushQuick()
{
    for (Batch* batches : {g_quickBeneath, g_quick})
        for (int w = 0; w < 2; ++w)
        {
            batches[w].Flush();
            g_batch.m_sent += batches[w].m_sent;
        }
    for (auto* batches : {g_splatsBeneath, g_splats})
        for (int i = 0; i < SPLAT_SIZES; ++i)
            for (int m = 1; m < SPLAT_MASKS; ++m)
            {
                Batch& batch = batches[i][m];
                if (batch.m_points.empty()) continue;
                bool masked = m != SPLAT_SOLID;
                if (masked) BeginSplatMask(i, m);
                batch.Flush();
                if (masked) EndSplatMask();
                g_batch.m_sent += batch.m_sent;
            }
    glLineWidth(1);
    glPointSize(1);
}

// The quick frame of a moving view: cull and choose the largest records on
// screen within the budget, stand-ins for the rest, all in batches.
void DrawQuick(const Scene& scene, const View& view, const SceneDrawOptions& options, double start, SceneFrame* frame,
               double* fragments)
{
    ResetQuickBatches();
    DrawUnbounded(scene, options, frame);
    ChooseRecords(scene, view, options, start, frame, fragments);
    OpenLargeNodes(scene, view, options);
    BatchStandIns(scene, view, options, frame);
    FlushQuick();
}

} // namespace

double NextCostScale(double scale, double seconds, double budget)
{
    if (!(scale >= COST_SCALE_MIN && scale <= COST_SCALE_MAX)) scale = 1; // NaN included
    if (!(seconds > 0) || !(budget > 0)) return scale;
    double next = scale * std::sqrt(seconds / budget);
    return std::min(std::max(next, COST_SCALE_MIN), COST_SCALE_MAX);
}

void DrawScene(const Scene& scene, const SceneCamera& camera, const SceneDrawOptions& options, SceneFrame* out)
{
    double start = SceneNow();
    View view;
    view.Take(camera);
    glDisable(GL_CULL_FACE);
    glEnableClientState(GL_VERTEX_ARRAY);
    g_batch.m_sent = 0;
    SceneFrame frame;
    double fragments = 0;
    bool budgeted = options.m_quick;

    // Colours go with the vertices, flat: each line takes one vertex's colour
    // as it is (interpolated, a constant may come out a step apart).
    glEnableClientState(GL_COLOR_ARRAY);
    glShadeModel(GL_FLAT);
    if (budgeted)
    {
        // While the view moves, the largest records on screen first, as many
        // as the budget allows, found through the culling hierarchy.
        SetSceneDepthRange(scene, false);
        DrawQuick(scene, view, options, start, &frame, &fragments);
    }
    else
    {
        // Every record in view, as the reader draws it.
        unsigned long long vertices = 0;
        CullScene(scene, view, options.m_shown, g_visible);
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
        {
            for (const Visible& v : g_visible[kind])
                Cost(view, kind, v.m_pixels, &vertices, &fragments);
            frame.m_inView += g_visible[kind].size();
        }
        float width = 0;
        static StillOrder order;
        order.m_scene = &scene;
        order.m_width = width;
        order.m_runs = 0;
        bool askInput = options.m_inputWaiting != nullptr;
        // With categories beneath the others, they go first in a pass of
        // their own, in their depth range; then the rest, each pass in the
        // dump's order.
        bool beneath = SceneHasBeneath(scene);
        for (int pass = beneath ? 0 : 1; pass < 2 && !frame.m_abandoned; ++pass)
        {
            SetSceneDepthRange(scene, pass == 0);
            size_t next[DUMP_KINDS] = {};
            for (;;)
            {
                int kind = -1;
                uint32_t number = 0;
                for (int k = 0; k < DUMP_KINDS; ++k)
                {
                    if (next[k] == g_visible[k].size()) continue;
                    uint32_t n = scene.m_kinds[k].m_number[g_visible[k][next[k]].m_index];
                    if (kind < 0 || n < number) kind = k, number = n;
                }
                if (kind < 0) break;
                uint32_t index = g_visible[kind][next[kind]].m_index;
                if (beneath && CategoryBeneath(scene, kind, index) != (pass == 0))
                {
                    ++next[kind];
                    continue;
                }
                if (askInput && frame.m_drawn % SCENE_INPUT_RECORDS == SCENE_INPUT_RECORDS - 1 && options.m_inputWaiting())
                {
                    frame.m_abandoned = true;
                    break;
                }
                order.Add(view, kind, index);
                ++next[kind];
                ++frame.m_drawn;
            }
            if (frame.m_abandoned)
                order.Drop();
            else
                order.Finish();
            // What this pass batched is sent in its depth range.
            g_batch.Flush();
        }
        frame.m_runs = order.m_runs;
    }
    g_batch.Flush();
    glDepthRange(0, 1);
    int picked = options.m_pickedKind;
    if (!frame.m_abandoned && picked >= 0 && picked < DUMP_KINDS && options.m_shown[picked] &&
        options.m_pickedIndex < scene.m_kinds[picked].Size())
        DrawPicked(scene, view, picked, options.m_pickedIndex, budgeted);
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
    frame.m_seconds = SceneNow() - start;
    *out = frame;
}

void DrawRecordsExact(const Scene& scene, const std::vector<ScenePicked>& records, const std::vector<float>& colors)
{
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glShadeModel(GL_FLAT);
    float width = 0;
    for (size_t i = 0; i < records.size(); ++i)
    {
        Style(records[i].m_kind, &width);
        g_batch.m_override = &colors[i * 3];
        AddWhole(scene, records[i].m_kind, records[i].m_index);
    }
    g_batch.Flush();
    g_batch.m_override = nullptr;
    glShadeModel(GL_SMOOTH);
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glLineWidth(1);
    glPointSize(1);
}

void SetSceneDepthRange(const Scene& scene, bool beneath)
{
    if (!SceneHasBeneath(scene))
        glDepthRange(0, 1);
    else if (beneath)
        glDepthRange(SCENE_BENEATH_DEPTH, 1);
    else
        glDepthRange(0, SCENE_BENEATH_DEPTH);
}

void PrepareSceneGl()
{
    if (g_frustumList != 0) return;
    g_frustumList = glGenLists(1);
    glNewList(g_frustumList, GL_COMPILE);
    EmitFrustum(FRUSTUM_OPS);
    glEndList();
}

void ReportGlError(const char* place, int site)
{
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) fprintf(stderr, "GLError %p at %s:%d\n", (void*)(uintptr_t)error, place, site);
}
