#include "Query.h"

#include "../common/Log.h"
#include "../scene/Node.h"
#include "Octree.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <queue>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace octree_engine
{

namespace
{

// Overlap or touch on every axis. Written as "not apart", so a NaN query
// box searches every cell and the exact test (NodeInBox) rejects its nodes.
bool BoxesMeet(const Vec3& aMin, const Vec3& aMax, const Vec3& bMin, const Vec3& bMax)
{
    return !(bMin.x > aMax.x || bMin.y > aMax.y || bMin.z > aMax.z || aMin.x > bMax.x || aMin.y > bMax.y ||
             aMin.z > bMax.z);
}

void NodeBox(const Node* node, Vec3& min, Vec3& max)
{
    const Vec3& p = node->m_pos;
    float r = node->GetRadius(true);
    min = Vec3(p.x - r, p.y - r, p.z - r);
    max = Vec3(p.x + r, p.y + r, p.z + r);
}

bool HasNaN(const Vec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

// --- Region tests on a box, shared by cells and nodes ---------------------
// Each is monotone: a box that contains another meets whatever the inner one
// meets, so a cell rejected by a test holds no node the test accepts.

bool BoxInFrustum(const Frustum& f, const Vec3& min, const Vec3& max)
{
    const double lo[3] = {min.x, min.y, min.z};
    const double hi[3] = {max.x, max.y, max.z};
    for (const auto& plane : f.m_planes)
    {
        // The corner farthest along the plane's normal; an axis the plane
        // does not lean on adds nothing (so an infinite box is not 0 × inf).
        double value = plane[3];
        for (int axis = 0; axis < 3; ++axis)
        {
            if (plane[axis] > 0)
                value += plane[axis] * hi[axis];
            else if (plane[axis] < 0)
                value += plane[axis] * lo[axis];
        }
        if (!(value >= 0)) // wholly outside, or NaN
            return false;
    }
    return true;
}

// Squared distance from a point to a box in double; NaN for any NaN.
double BoxDistanceSquared(const Vec3& point, const Vec3& min, const Vec3& max)
{
    if (HasNaN(point) || HasNaN(min) || HasNaN(max))
        return std::numeric_limits<double>::quiet_NaN();
    const double p[3] = {point.x, point.y, point.z};
    const double lo[3] = {min.x, min.y, min.z};
    const double hi[3] = {max.x, max.y, max.z};
    double sum = 0;
    for (int axis = 0; axis < 3; ++axis)
    {
        double d = 0;
        if (p[axis] < lo[axis])
            d = lo[axis] - p[axis];
        else if (p[axis] > hi[axis])
            d = p[axis] - hi[axis];
        sum += d * d;
    }
    return sum;
}

bool BoxInSphere(const Vec3& centre, float radius, const Vec3& min, const Vec3& max)
{
    if (!(radius >= 0))
        return false;
    return BoxDistanceSquared(centre, min, max) <= (double)radius * radius;
}

// Slab test: the entry distance of the ray into the box, or false.
//
// A cell's box must meet every ray that meets a node box inside it. With an
// infinite direction component and an infinite side of the box, a slab's
// bound is inf / inf, NaN, where a finite node box inside gives a number: for
// a cell (`cell`) such a slab bounds nothing, so the cell is searched and the
// exact test decides. A NaN origin or direction meets nothing, as for nodes.
bool BoxOnRay(const Ray& ray, const Vec3& min, const Vec3& max, double& entry, bool cell = false)
{
    if (cell && (HasNaN(ray.m_origin) || HasNaN(ray.m_direction)))
        return false;
    const double o[3] = {ray.m_origin.x, ray.m_origin.y, ray.m_origin.z};
    const double d[3] = {ray.m_direction.x, ray.m_direction.y, ray.m_direction.z};
    const double lo[3] = {min.x, min.y, min.z};
    const double hi[3] = {max.x, max.y, max.z};
    double t0 = 0, t1 = ray.m_length;
    if (!(t1 >= 0))
        return false;
    for (int axis = 0; axis < 3; ++axis)
    {
        if (!(lo[axis] <= hi[axis])) // empty or NaN
            return false;
        if (d[axis] == 0)
        {
            if (!(o[axis] >= lo[axis] && o[axis] <= hi[axis]))
                return false;
            continue;
        }
        double a = (lo[axis] - o[axis]) / d[axis];
        double b = (hi[axis] - o[axis]) / d[axis];
        if (std::isnan(a) || std::isnan(b))
        {
            if (cell)
                continue; // inf / inf: the slab bounds nothing
            return false; // a NaN direction or origin, or inf / inf on a node box
        }
        if (a > b)
            std::swap(a, b);
        if (a > t0)
            t0 = a;
        if (b < t1)
            t1 = b;
        if (!(t0 <= t1)) // apart, or NaN
            return false;
    }
    entry = t0;
    return true;
}

// --- The two ways a walk reads a cell --------------------------------------

// Splitting: bounds with splitting allowed (the cell may divide and its box
// is refreshed), nodes in ascending address order.
struct Splitting
{
    typedef Octree* Cell;
    static bool Box(Octree* cell, Vec3& min, Vec3& max)
    {
        cell->GetBounds(min, max, true);
        return true;
    }
    template <class F> static void Nodes(Octree* cell, F&& f)
    {
        for (Node* node : cell->m_nodes.Sorted())
            f(node);
    }
    // A cell the walk does not search still has its children split, so the
    // tree divides the same whatever the region.
    static const bool HAND_OVER = false;
    static void PassOver(Octree* const* children, size_t count)
    {
        Vec3 min, max;
        for (size_t i = 0; i < count; ++i)
        {
            if (children[i])
                children[i]->GetBounds(min, max, true);
        }
    }
};

// Splitting, each cell's nodes handed over at once: `f(cell)` instead of a
// call a node (QueryBox with runs).
struct SplittingRuns : Splitting
{
    template <class F> static void Nodes(Octree* cell, F&& f) { f(cell); }
};

// Read-only: a stale box is unknown (false: search the cell), nodes in
// storage order, holes skipped. Nothing is written.
struct ReadOnly
{
    typedef const Octree* Cell;
    static bool Box(const Octree* cell, Vec3& min, Vec3& max)
    {
        if (!cell->m_boundsvalid)
            return false;
        min = cell->m_min;
        max = cell->m_max;
        return true;
    }
    template <class F> static void Nodes(const Octree* cell, F&& f)
    {
        for (Node* node : cell->m_nodes.Unordered())
        {
            if (node)
                f(node);
        }
    }
    static void PassOver(const Octree* const*, size_t) {}
    // A cell whose valid box lies wholly inside the region hands over its
    // subtree's nodes (the splitting form tests each, as it always did).
    static const bool HAND_OVER = true;
};

// Hands over every node under `cell`: a node whose box is finite lies inside
// the cell's valid box and so inside the region, and is accepted untested;
// the others take the exact test.
template <class Accept, class Emit> void HandOver(const Octree* cell, Accept& accept, Emit& emit)
{
    cell->m_nodes.Split(accept, emit);
    for (const Octree* child : cell->m_children)
    {
        if (child)
            HandOver(child, accept, emit);
    }
}
template <class Accept, class Emit> void HandOver(Octree*, Accept&, Emit&) {}

// No box is known to lie inside the region.
struct NeverInside
{
    bool operator()(const Vec3&, const Vec3&) const { return false; }
};

// The slots of a cell, read once after the cell's own split: what the walk
// does below (splitting children) never changes this cell's slots.
template <class Cell> size_t Slots(Cell cell, Cell (&children)[8])
{
    size_t slots = cell->m_children.size() < 8 ? cell->m_children.size() : 8;
    for (size_t i = 0; i < slots; ++i)
        children[i] = cell->m_children[i];
    return slots;
}

// The region walk: depth first, a cell whose box misses the region skipped
// with its subtree, every node of the others handed to `emit`.
template <class Mode, class Meets, class Emit, class Inside = NeverInside, class Accept = Emit>
void WalkRegion(typename Mode::Cell cell, const Meets& meets, Emit& emit, const QueryVisitor* visitor,
                const Inside& inside = Inside(), Accept* accept = nullptr)
{
    Vec3 min, max;
    bool known = Mode::Box(cell, min, max);
    bool searched = !known || meets(min, max);
    if (Mode::HAND_OVER && accept && known && searched && inside(min, max))
    {
        HandOver(cell, *accept, emit);
        return;
    }
    if (visitor && visitor->m_cell)
        visitor->m_cell(visitor->m_user, min, max, searched);
    typename Mode::Cell children[8] = {};
    size_t slots = Slots(cell, children);
    if (!searched)
    {
        Mode::PassOver(children, slots);
        return;
    }
    Mode::Nodes(cell, emit);
    for (size_t i = 0; i < slots; ++i)
    {
        if (children[i])
            WalkRegion<Mode>(children[i], meets, emit, visitor, inside, accept);
    }
}

// Candidates of a region, then the exact test on each.
template <class Mode, class Meets, class Exact, class Inside = NeverInside>
int FindInRegion(typename Mode::Cell root, const Meets& meets, const Exact& exact, std::vector<Node*>& out,
                 const Inside& inside = Inside())
{
    size_t first = out.size();
    auto emit = [&](Node* node) {
        if (exact(node))
            out.push_back(node);
    };
    auto accept = [&](Node* node) { out.push_back(node); };
    WalkRegion<Mode>(root, meets, emit, nullptr, inside, &accept);
    return (int)(out.size() - first);
}

// True when the box lies wholly inside every plane: its corner nearest to
// each plane's inside is in. The exact test of a box inside it then passes
// (the same products and sums, each no smaller), so its nodes need none.
bool BoxInsideFrustum(const Frustum& f, const Vec3& min, const Vec3& max)
{
    const double lo[3] = {min.x, min.y, min.z};
    const double hi[3] = {max.x, max.y, max.z};
    for (int axis = 0; axis < 3; ++axis)
    {
        if (!(lo[axis] <= hi[axis]))
            return false; // empty or NaN
    }
    for (const auto& plane : f.m_planes)
    {
        double value = plane[3];
        for (int axis = 0; axis < 3; ++axis)
        {
            if (plane[axis] > 0)
                value += plane[axis] * lo[axis];
            else if (plane[axis] < 0)
                value += plane[axis] * hi[axis];
        }
        if (!(value >= 0))
            return false;
    }
    return true;
}

bool BoxInsideBox(const Vec3& min, const Vec3& max, const Vec3& boxMin, const Vec3& boxMax)
{
    return boxMin.x <= min.x && boxMin.y <= min.y && boxMin.z <= min.z && max.x <= boxMax.x && max.y <= boxMax.y &&
           max.z <= boxMax.z && min.x <= max.x && min.y <= max.y && min.z <= max.z;
}

// The region walk with a per-node callback that may stop it: false once
// `visit` returned false.
template <class Mode, class Meets, class Exact>
bool VisitRegion(typename Mode::Cell cell, const Meets& meets, const Exact& exact,
                 const std::function<bool(Node*)>& visit)
{
    Vec3 min, max;
    bool known = Mode::Box(cell, min, max);
    typename Mode::Cell children[8] = {};
    size_t slots = Slots(cell, children);
    if (known && !meets(min, max))
    {
        Mode::PassOver(children, slots);
        return true;
    }
    bool going = true;
    Mode::Nodes(cell, [&](Node* node) {
        if (going && exact(node) && !visit(node))
            going = false;
    });
    for (size_t i = 0; going && i < slots; ++i)
    {
        if (children[i])
            going = VisitRegion<Mode>(children[i], meets, exact, visit);
    }
    return going;
}

template <class Mode>
int FindInBox(typename Mode::Cell root, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out)
{
    return FindInRegion<Mode>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxesMeet(min, max, boxMin, boxMax); },
        [&](const Node* node) { return NodeInBox(node, boxMin, boxMax); }, out,
        [&](const Vec3& min, const Vec3& max) { return BoxInsideBox(min, max, boxMin, boxMax); });
}

template <class Mode>
int FindInFrustum(typename Mode::Cell root, const Frustum& frustum, std::vector<Node*>& out)
{
    return FindInRegion<Mode>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxInFrustum(frustum, min, max); },
        [&](const Node* node) { return NodeInFrustum(node, frustum); }, out,
        [&](const Vec3& min, const Vec3& max) { return BoxInsideFrustum(frustum, min, max); });
}

template <class Mode>
int FindInSphere(typename Mode::Cell root, const Vec3& centre, float radius, std::vector<Node*>& out)
{
    return FindInRegion<Mode>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxInSphere(centre, radius, min, max); },
        [&](const Node* node) { return NodeInSphere(node, centre, radius); }, out);
}

bool HitBefore(const RayHit& a, const RayHit& b)
{
    return a.m_t < b.m_t || (a.m_t == b.m_t && a.m_node < b.m_node);
}

template <class Mode> int FindOnRay(typename Mode::Cell root, const Ray& ray, std::vector<RayHit>& out)
{
    size_t first = out.size();
    auto emit = [&](Node* node) {
        float t;
        if (NodeOnRay(node, ray, &t))
            out.push_back(RayHit{node, t});
    };
    double ignored;
    WalkRegion<Mode>(root, [&](const Vec3& min, const Vec3& max) { return BoxOnRay(ray, min, max, ignored, true); },
                     emit, nullptr);
    std::sort(out.begin() + first, out.end(), HitBefore);
    return (int)(out.size() - first);
}

// A cell waiting in a best-first search, nearest first.
template <class Cell> struct Pending
{
    double m_key;
    Cell m_cell;
    bool operator<(const Pending& other) const { return m_key > other.m_key; } // min-heap
};

// The key of a cell for a best-first search: `measure` of its box, or 0 when
// the box is unknown (a stale box in the read-only form: search it early).
template <class Mode, class Measure> bool CellKey(typename Mode::Cell cell, const Measure& measure, double& key)
{
    Vec3 min, max;
    if (!Mode::Box(cell, min, max))
    {
        key = 0;
        return true;
    }
    return measure(min, max, key);
}

// Best-first over the cells by `measure` (false: the cell cannot hold a
// result); `visit` takes each node of a popped cell, and `beyond(key)` says
// that a cell of that key cannot improve on what was found.
template <class Mode, class Measure, class Visit, class Beyond>
void BestFirst(typename Mode::Cell root, const Measure& measure, Visit& visit, const Beyond& beyond)
{
    typedef typename Mode::Cell Cell;
    std::priority_queue<Pending<Cell>> queue;
    double key;
    if (CellKey<Mode>(root, measure, key))
        queue.push(Pending<Cell>{key, root});
    while (!queue.empty())
    {
        Pending<Cell> next = queue.top();
        queue.pop();
        if (beyond(next.m_key))
            break; // every cell left is farther than what was found
        Cell children[8] = {};
        size_t slots = Slots(next.m_cell, children);
        Mode::Nodes(next.m_cell, visit);
        for (size_t i = 0; i < slots; ++i)
        {
            if (children[i] && CellKey<Mode>(children[i], measure, key))
                queue.push(Pending<Cell>{key, children[i]});
        }
    }
}

template <class Mode> bool FirstOnRay(typename Mode::Cell root, const Ray& ray, RayHit& hit)
{
    bool found = false;
    RayHit best{nullptr, 0};
    auto visit = [&](Node* node) {
        float t;
        if (!NodeOnRay(node, ray, &t))
            return;
        RayHit candidate{node, t};
        if (!found || HitBefore(candidate, best))
        {
            best = candidate;
            found = true;
        }
    };
    auto measure = [&](const Vec3& min, const Vec3& max, double& key) { return BoxOnRay(ray, min, max, key, true); };
    // Hits are ordered by their float distance. A node's box lies in its
    // cell's, so it is entered no earlier, and rounding keeps that order: a
    // cell whose rounded entry is past the best hit holds nothing better. One
    // entered at the same distance may hold a tie with a lower address.
    auto beyond = [&](double key) { return found && (float)key > best.m_t; };
    BestFirst<Mode>(root, measure, visit, beyond);
    if (found)
        hit = best;
    return found;
}

struct Near
{
    double m_distance;
    Node* m_node;
    bool operator<(const Near& other) const // max-heap: the worst on top
    {
        return m_distance < other.m_distance || (m_distance == other.m_distance && m_node < other.m_node);
    }
};

template <class Mode>
int FindNearest(typename Mode::Cell root, const Vec3& point, int k, std::vector<Node*>& out)
{
    if (k <= 0)
        return 0;
    std::priority_queue<Near> best;
    auto visit = [&](Node* node) {
        double d = NodeDistanceSquared(node, point);
        if (std::isnan(d))
            return;
        Near candidate{d, node};
        if ((int)best.size() < k)
            best.push(candidate);
        else if (candidate < best.top())
        {
            best.pop();
            best.push(candidate);
        }
    };
    auto measure = [&](const Vec3& min, const Vec3& max, double& key) {
        key = BoxDistanceSquared(point, min, max);
        return !std::isnan(key);
    };
    // A cell as far as the worst kept node may still hold a tie with a lower
    // address: only a farther one is left.
    auto beyond = [&](double key) { return (int)best.size() == k && key > best.top().m_distance; };
    BestFirst<Mode>(root, measure, visit, beyond);
    size_t first = out.size();
    out.resize(first + best.size());
    for (size_t i = out.size(); i > first; --i)
    {
        out[i - 1] = best.top().m_node;
        best.pop();
    }
    return (int)(out.size() - first);
}

template <class Mode> void Visit(typename Mode::Cell root, const std::function<void(Node*)>& visit)
{
    auto everything = [](const Vec3&, const Vec3&) { return true; };
    auto emit = [&](Node* node) { visit(node); };
    WalkRegion<Mode>(root, everything, emit, nullptr);
}

template <class Mode> void Gather(typename Mode::Cell cell, int depth, TreeStats& stats)
{
    Vec3 min, max;
    Mode::Box(cell, min, max); // splits the cell in the splitting form
    stats.m_cells += 1;
    if (cell->m_issplit)
        stats.m_splitCells += 1;
    if (!cell->m_boundsvalid)
        stats.m_staleBoxes += 1;
    if ((int)stats.m_cellsAtDepth.size() <= depth)
    {
        stats.m_cellsAtDepth.resize(depth + 1, 0);
        stats.m_nodesAtDepth.resize(depth + 1, 0);
    }
    stats.m_cellsAtDepth[depth] += 1;
    int count = (int)cell->m_nodes.size();
    stats.m_nodesAtDepth[depth] += count;
    stats.m_nodes += count;
    stats.m_mostNodesInCell = std::max(stats.m_mostNodesInCell, count);
    stats.m_maxDepth = std::max(stats.m_maxDepth, depth);
    // The cell itself (a root's too: its owner keeps it), its slots, its node
    // array as allocated and its box copies.
    size_t copies = cell->m_nodes.CopyBytes();
    stats.m_copyBytes += copies;
    stats.m_bytes += sizeof(Octree) + cell->m_children.capacity() * sizeof(Octree*) +
                     cell->m_nodes.Unordered().capacity() * sizeof(Node*) + copies;
    typename Mode::Cell children[8] = {};
    size_t slots = Slots(cell, children);
    bool leaf = true;
    for (size_t i = 0; i < slots; ++i)
    {
        if (children[i])
        {
            leaf = false;
            Gather<Mode>(children[i], depth + 1, stats);
        }
    }
    if (leaf)
        stats.m_leafCells += 1;
}

} // namespace

// --- Exact tests ------------------------------------------------------------

bool NodeInBox(const Node* node, const Vec3& boxMin, const Vec3& boxMax)
{
    const Vec3& p = node->m_pos;
    float r = node->GetRadius(true);
    return p.x + r >= boxMin.x && p.y + r >= boxMin.y && p.z + r >= boxMin.z && p.x - r <= boxMax.x &&
           p.y - r <= boxMax.y && p.z - r <= boxMax.z;
}

bool NodeInFrustum(const Node* node, const Frustum& frustum)
{
    Vec3 min, max;
    NodeBox(node, min, max);
    return BoxInFrustum(frustum, min, max);
}

bool NodeInSphere(const Node* node, const Vec3& centre, float radius)
{
    Vec3 min, max;
    NodeBox(node, min, max);
    return BoxInSphere(centre, radius, min, max);
}

bool NodeOnRay(const Node* node, const Ray& ray, float* t)
{
    Vec3 min, max;
    NodeBox(node, min, max);
    double entry;
    if (!BoxOnRay(ray, min, max, entry))
        return false;
    if (t)
        *t = (float)entry;
    return true;
}

double NodeDistanceSquared(const Node* node, const Vec3& point)
{
    Vec3 min, max;
    NodeBox(node, min, max);
    return BoxDistanceSquared(point, min, max);
}

template <class T> static Frustum FrustumFrom(const T* m)
{
    // Row i of the column-major matrix is m[i], m[4 + i], m[8 + i], m[12 + i].
    auto row = [m](int i, int j) { return (double)m[j * 4 + i]; };
    Frustum f;
    for (int axis = 0; axis < 3; ++axis)
    {
        for (int j = 0; j < 4; ++j)
        {
            f.m_planes[axis * 2][j] = row(3, j) + row(axis, j);     // -w <= x: left, bottom, near
            f.m_planes[axis * 2 + 1][j] = row(3, j) - row(axis, j); // x <= w: right, top, far
        }
    }
    return f;
}

Frustum FrustumFromMatrix(const double clip[16]) { return FrustumFrom(clip); }
Frustum FrustumFromMatrix(const float clip[16]) { return FrustumFrom(clip); }

double TreeStats::MeanNodeDepth() const
{
    if (m_nodes == 0)
        return 0;
    double sum = 0;
    for (size_t depth = 0; depth < m_nodesAtDepth.size(); ++depth)
        sum += (double)depth * m_nodesAtDepth[depth];
    return sum / m_nodes;
}

// --- Queries, both forms ------------------------------------------------------

void QueryBox(Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out,
              const QueryVisitor* visitor)
{
    auto emit = [&](Node* node) { out.push_back(node); };
    WalkRegion<Splitting>(cell, [&](const Vec3& min, const Vec3& max) { return BoxesMeet(min, max, boxMin, boxMax); },
                          emit, visitor);
}

void QueryBox(Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out,
              std::vector<CandidateRun>& runs, const QueryVisitor* visitor)
{
    auto collect = [&](Octree* listing) {
        const std::vector<Node*>& items = listing->m_nodes.Sorted();
        if (items.empty())
            return;
        runs.push_back(CandidateRun{listing, (uint32_t)out.size(), (uint32_t)items.size(), listing->m_nodes.Version()});
        out.insert(out.end(), items.begin(), items.end());
    };
    WalkRegion<SplittingRuns>(
        cell, [&](const Vec3& min, const Vec3& max) { return BoxesMeet(min, max, boxMin, boxMax); }, collect,
        visitor);
}

namespace
{

// NodeInBox on a cell's copies of its nodes' boxes: the same float sums and
// comparisons, so the same answer bit for bit (a NaN fails every comparison
// in both). Written without a branch a node: every candidate is stored at
// out[kept] and `kept` advances past those that meet the box.
size_t TestCopies(const BoxCopy* copies, Node* const* nodes, size_t count, const Vec3& boxMin, const Vec3& boxMax,
                  Node** out, size_t kept)
{
#if defined(__SSE2__)
    // Lane 3 holds 2r and 0, which no test reads (it is masked off below).
    const __m128 lo = _mm_setr_ps(boxMin.x, boxMin.y, boxMin.z, 0);
    const __m128 hi = _mm_setr_ps(boxMax.x, boxMax.y, boxMax.z, 0);
    for (size_t i = 0; i < count; ++i)
    {
        __m128 c = _mm_load_ps(&copies[i].m_x);
        __m128 r = _mm_shuffle_ps(c, c, 0xff);
        __m128 meets = _mm_and_ps(_mm_cmpge_ps(_mm_add_ps(c, r), lo), _mm_cmple_ps(_mm_sub_ps(c, r), hi));
        out[kept] = nodes[i];
        kept += (_mm_movemask_ps(meets) & 7) == 7;
    }
#else
    for (size_t i = 0; i < count; ++i)
    {
        const BoxCopy& c = copies[i];
        out[kept] = nodes[i];
        kept += c.m_x + c.m_r >= boxMin.x && c.m_y + c.m_r >= boxMin.y && c.m_z + c.m_r >= boxMin.z &&
                c.m_x - c.m_r <= boxMax.x && c.m_y - c.m_r <= boxMax.y && c.m_z - c.m_r <= boxMax.z;
    }
#endif
    return kept;
}

} // namespace

int TestCandidates(const std::vector<Node*>& candidates, const std::vector<CandidateRun>& runs,
                   const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& visible)
{
    // Room for every candidate; cut to those kept at the end.
    const size_t first = visible.size();
    visible.resize(first + candidates.size());
    Node** out = visible.data() + first;
    size_t kept = 0;
    size_t next = 0; // candidates decided so far
    auto throughNodes = [&](size_t end) {
        for (; next < end; ++next)
        {
            out[kept] = candidates[next];
            kept += NodeInBox(candidates[next], boxMin, boxMax);
        }
    };
    for (const CandidateRun& run : runs)
    {
        if (run.m_first < next || (size_t)run.m_first + run.m_count > candidates.size())
            continue; // not of this list: its entries are tested through their nodes
        throughNodes(run.m_first);
        const NodeSet& set = run.m_cell->m_nodes;
        const BoxCopy* copies = nullptr;
        if (set.Version() == run.m_version && set.size() == run.m_count && set.CopiesTrusted())
            copies = set.SortedCopies();
        if (!copies)
        {
            throughNodes(run.m_first + run.m_count);
            continue;
        }
        assert(set.Sorted().data()[0] == candidates[run.m_first] && "a run names the cell that listed it");
        kept = TestCopies(copies, candidates.data() + run.m_first, run.m_count, boxMin, boxMax, out, kept);
        next = run.m_first + run.m_count;
    }
    throughNodes(candidates.size());
    visible.resize(first + kept);
    return (int)kept;
}

void QueryBox(const Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out)
{
    auto emit = [&](Node* node) { out.push_back(node); };
    WalkRegion<ReadOnly>(cell, [&](const Vec3& min, const Vec3& max) { return BoxesMeet(min, max, boxMin, boxMax); },
                         emit, nullptr);
}

int FindNodesInBox(Octree* root, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out)
{
    return FindInBox<Splitting>(root, boxMin, boxMax, out);
}
int FindNodesInBox(const Octree* root, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out)
{
    return FindInBox<ReadOnly>(root, boxMin, boxMax, out);
}

int FindNodesInFrustum(Octree* root, const Frustum& frustum, std::vector<Node*>& out)
{
    return FindInFrustum<Splitting>(root, frustum, out);
}
int FindNodesInFrustum(const Octree* root, const Frustum& frustum, std::vector<Node*>& out)
{
    return FindInFrustum<ReadOnly>(root, frustum, out);
}

int FindNodesInSphere(Octree* root, const Vec3& centre, float radius, std::vector<Node*>& out)
{
    return FindInSphere<Splitting>(root, centre, radius, out);
}
int FindNodesInSphere(const Octree* root, const Vec3& centre, float radius, std::vector<Node*>& out)
{
    return FindInSphere<ReadOnly>(root, centre, radius, out);
}

int FindNodesOnRay(Octree* root, const Ray& ray, std::vector<RayHit>& out) { return FindOnRay<Splitting>(root, ray, out); }
int FindNodesOnRay(const Octree* root, const Ray& ray, std::vector<RayHit>& out)
{
    return FindOnRay<ReadOnly>(root, ray, out);
}

bool FirstNodeOnRay(Octree* root, const Ray& ray, RayHit& hit) { return FirstOnRay<Splitting>(root, ray, hit); }
bool FirstNodeOnRay(const Octree* root, const Ray& ray, RayHit& hit) { return FirstOnRay<ReadOnly>(root, ray, hit); }

int FindNearestNodes(Octree* root, const Vec3& point, int k, std::vector<Node*>& out)
{
    return FindNearest<Splitting>(root, point, k, out);
}
int FindNearestNodes(const Octree* root, const Vec3& point, int k, std::vector<Node*>& out)
{
    return FindNearest<ReadOnly>(root, point, k, out);
}

bool ForEachNodeInBox(Octree* root, const Vec3& boxMin, const Vec3& boxMax, const std::function<bool(Node*)>& visit)
{
    return VisitRegion<Splitting>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxesMeet(min, max, boxMin, boxMax); },
        [&](const Node* node) { return NodeInBox(node, boxMin, boxMax); }, visit);
}
bool ForEachNodeInBox(const Octree* root, const Vec3& boxMin, const Vec3& boxMax,
                      const std::function<bool(Node*)>& visit)
{
    return VisitRegion<ReadOnly>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxesMeet(min, max, boxMin, boxMax); },
        [&](const Node* node) { return NodeInBox(node, boxMin, boxMax); }, visit);
}
bool ForEachNodeInFrustum(Octree* root, const Frustum& frustum, const std::function<bool(Node*)>& visit)
{
    return VisitRegion<Splitting>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxInFrustum(frustum, min, max); },
        [&](const Node* node) { return NodeInFrustum(node, frustum); }, visit);
}
bool ForEachNodeInFrustum(const Octree* root, const Frustum& frustum, const std::function<bool(Node*)>& visit)
{
    return VisitRegion<ReadOnly>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxInFrustum(frustum, min, max); },
        [&](const Node* node) { return NodeInFrustum(node, frustum); }, visit);
}
bool ForEachNodeInSphere(Octree* root, const Vec3& centre, float radius, const std::function<bool(Node*)>& visit)
{
    return VisitRegion<Splitting>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxInSphere(centre, radius, min, max); },
        [&](const Node* node) { return NodeInSphere(node, centre, radius); }, visit);
}
bool ForEachNodeInSphere(const Octree* root, const Vec3& centre, float radius,
                         const std::function<bool(Node*)>& visit)
{
    return VisitRegion<ReadOnly>(
        root, [&](const Vec3& min, const Vec3& max) { return BoxInSphere(centre, radius, min, max); },
        [&](const Node* node) { return NodeInSphere(node, centre, radius); }, visit);
}

void VisitNodes(Octree* root, const std::function<void(Node*)>& visit) { Visit<Splitting>(root, visit); }
void VisitNodes(const Octree* root, const std::function<void(Node*)>& visit) { Visit<ReadOnly>(root, visit); }

TreeStats GetTreeStats(Octree* root)
{
    TreeStats stats;
    Gather<Splitting>(root, 0, stats);
    return stats;
}
TreeStats GetTreeStats(const Octree* root)
{
    TreeStats stats;
    Gather<ReadOnly>(root, 0, stats);
    return stats;
}

// --- Moves --------------------------------------------------------------------

bool RelocateNode(Octree& root, Node* node, const Vec3& to)
{
    // The bookkeeping says where the node is listed; m_cell may have been
    // cleared by the caller or designate a cell pruned since a removal, and
    // is only compared, never followed.
    Octree* listing = node->ListingCell();
    Octree* cell = node->m_cell;
    bool removed = listing && cell == listing && listing->Remove(node, node->m_pos, node->GetRadius(true));
    if (!removed)
    {
        LogMessage(LOG_WARNING, "octree", "WARNING: Removal of node %s from %s failed!", LogAddress(node).c_str(),
                   LogAddress(cell).c_str());
        LogMessage(LOG_INFO, "octree", "It seems to be in: %s", LogAddress(listing).c_str());
        // Taken out where it really is, so that it ends listed once.
        if (listing)
            listing->Remove(node, node->m_pos, node->GetRadius(true));
    }
    node->SetPosition(to);
    root.Insert(node);
    return removed;
}

void PrefetchMove(const Node* node)
{
    const Octree* cell = node->ListingCell();
    if (!cell)
        return;
    __builtin_prefetch(cell);
    cell->m_nodes.PrefetchEntry(node->CellSlot());
}

Octree* FindCell(Octree* cell, Node* node)
{
    if (cell->m_nodes.count(node))
        return cell;
    for (Octree* child : cell->m_children)
    {
        if (!child)
            continue;
        if (Octree* found = FindCell(child, node))
            return found;
    }
    return nullptr;
}

} // namespace octree_engine
