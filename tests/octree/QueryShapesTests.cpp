// The engine's queries (box, frustum, sphere, ray, k nearest, visit, counts)
// in their splitting and read-only forms against a scan of every node, while
// nodes move; the exact tests on their own; Prepare; read-only walks that
// write nothing.

#include "QueryTestWorld.h"

#include <cmath>
#include <limits>
#include <map>

namespace
{

// --- Exact tests -----------------------------------------------------------------

// Touching counts on each of the six faces, and a hair beyond a face misses.
TEST(QueryExact, NodeInBoxTouchesEverySixFaces)
{
    // The node's box runs from -1 to 1 on every axis, so each entry below is a box sharing exactly
    // one face plane with it, such as x = 1 for "+x".
    NodePool pool;
    Node* n = pool.Make(Vec3(0, 0, 0), 1);
    struct Face
    {
        const char* name;
        Vec3 min, max, away; // a box touching the face, and the way out of it
    };
    const Face faces[] = {
        {"-x", Vec3(-3, -1, -1), Vec3(-1, 1, 1), Vec3(-1, 0, 0)},
        {"+x", Vec3(1, -1, -1), Vec3(3, 1, 1), Vec3(1, 0, 0)},
        {"-y", Vec3(-1, -3, -1), Vec3(1, -1, 1), Vec3(0, -1, 0)},
        {"+y", Vec3(-1, 1, -1), Vec3(1, 3, 1), Vec3(0, 1, 0)},
        {"-z", Vec3(-1, -1, -3), Vec3(1, 1, -1), Vec3(0, 0, -1)},
        {"+z", Vec3(-1, -1, 1), Vec3(1, 1, 3), Vec3(0, 0, 1)},
    };
    for (const Face& f : faces)
    {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(NodeInBox(n, f.min, f.max));
        // The shift must survive float rounding: at 1 neighbouring floats lie about 1e-7 apart, so
        // 1e-3 moves the "+x" box to a true start of 1.001, past the node's face at 1.
        const Vec3 hair = f.away * 1e-3f;
        EXPECT_FALSE(NodeInBox(n, f.min + hair, f.max + hair));
        // The walk agrees: the touching box finds the node through a tree.
        Octree root(nullptr);
        // A fresh root for every face keeps one case from inheriting the boxes of another.
        root.Insert(n);
        std::vector<Node*> found;
        EXPECT_EQ(1, FindNodesInBox(&root, f.min, f.max, found));
        // The const pointer picks the read-only overload. The vector still holds the hit of the
        // call above, yet 1 is expected again, so the return value counts what this call appended
        // and not the size of the vector.
        EXPECT_EQ(1, FindNodesInBox(static_cast<const Octree*>(&root), f.min, f.max, found));
        // The node outlives this root and goes into a new one on the next pass, so it has to leave
        // the list first.
        root.Remove(n);
    }
}

TEST(QueryExact, SphereRayAndDistanceOnKnownCases)
{
    NodePool pool;
    Node* n = pool.Make(Vec3(10, 0, 0), 1); // box x 9..11
    // The nearest point of the box is (9, 0, 0), so a radius of 9 just reaches it and 8.99 does
    // not.
    EXPECT_TRUE(NodeInSphere(n, Vec3(0, 0, 0), 9));    // touches the face
    EXPECT_FALSE(NodeInSphere(n, Vec3(0, 0, 0), 8.99f));
    // From (0, 3, 0) the nearest point is (9, 1, 0), at 9 along x and 2 along y, hence 81 + 4. The
    // added 1e-4 covers the rounding of the square root.
    EXPECT_TRUE(NodeInSphere(n, Vec3(0, 3, 0), std::sqrt(81.0f + 4.0f) + 1e-4f)); // to the edge (9, 1)
    EXPECT_FALSE(NodeInSphere(n, Vec3(0, 0, 0), -1));
    EXPECT_DOUBLE_EQ(81.0, NodeDistanceSquared(n, Vec3(0, 0, 0)));
    // A point inside the box has distance zero, not a distance to the nearest face.
    EXPECT_DOUBLE_EQ(0.0, NodeDistanceSquared(n, Vec3(10.5f, 0.5f, -0.5f)));
    // NaN has to come through rather than turn into a number: ScanNearest in the test world relies
    // on it to leave such nodes out.
    EXPECT_TRUE(std::isnan(NodeDistanceSquared(n, Vec3(std::nanf(""), 0, 0))));

    float t = -1;
    EXPECT_TRUE(NodeOnRay(n, Ray{Vec3(0, 0, 0), Vec3(1, 0, 0), 100}, &t));
    EXPECT_FLOAT_EQ(9.0f, t);
    // The hit parameter is measured in multiples of the direction, which is not normalised: 9 / 20
    // = 0.45. The ray's length is a limit on that same parameter, so 1 ends the ray at origin plus
    // direction.
    EXPECT_TRUE(NodeOnRay(n, Ray{Vec3(0, 0, 0), Vec3(20, 0, 0), 1}, &t)); // a segment to (20, 0, 0)
    EXPECT_FLOAT_EQ(0.45f, t);
    EXPECT_FALSE(NodeOnRay(n, Ray{Vec3(0, 0, 0), Vec3(1, 0, 0), 8.5f}));   // ends short
    EXPECT_TRUE(NodeOnRay(n, Ray{Vec3(0, 0, 0), Vec3(1, 0, 0), 9}));       // ends on the face
    EXPECT_FALSE(NodeOnRay(n, Ray{Vec3(0, 0, 0), Vec3(-1, 0, 0), 100}));   // points away
    EXPECT_FALSE(NodeOnRay(n, Ray{Vec3(0, 2, 0), Vec3(1, 0, 0), 100}));    // passes beside
    // A ray of zero length still hits a box that holds its origin, and the entry is reported as 0,
    // not as a negative value behind the start.
    EXPECT_TRUE(NodeOnRay(n, Ray{Vec3(10, 0, 0), Vec3(0, 0, 1), 0}, &t));  // starts inside
    EXPECT_EQ(0.0f, t);
    float inf = std::numeric_limits<float>::infinity();
    // An infinite length with zero direction components is the delicate case, since infinity times
    // zero is NaN. The y of 0.5 lies within -1..1, so this has to be a hit.
    EXPECT_TRUE(NodeOnRay(n, Ray{Vec3(0, 0.5f, 0), Vec3(1, 0, 0), inf}, &t));
    EXPECT_FALSE(NodeOnRay(n, Ray{Vec3(0, std::nanf(""), 0), Vec3(1, 0, 0), inf}));
}

// The planes of a GL clip matrix decide as the clip coordinates do.
TEST(QueryExact, FrustumFromMatrixAgreesWithClipCoordinates)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-60, 60);
    for (int camera = 0; camera < 20; ++camera)
    {
        Vec3 eye(u(rng), u(rng), u(rng)), centre(u(rng), u(rng), u(rng));
        // The field of view runs from 30 degrees for camera 0 to 106 for camera 19.
        Matrix m = Multiply(Perspective(30 + camera * 4, 1.5, 0.5, 80), LookAt(eye, centre, Vec3(0, 0, 1)));
        Frustum f = FrustumFromMatrix(m.data());
        NodePool pool;
        int inside = 0;
        for (int i = 0; i < 2000; ++i)
        {
            Vec3 p(u(rng), u(rng), u(rng));
            // Clip coordinates in double, worked out straight from the matrix. Storage is
            // column-major, so row r is made of elements r, 4 + r, 8 + r and 12 + r.
            double c[4];
            for (int r = 0; r < 4; ++r)
                c[r] = m[r] * p.x + m[4 + r] * p.y + m[8 + r] * p.z + m[12 + r];
            // A point this close to a plane may fall on either side through rounding alone, so it
            // is skipped instead of compared. The margin grows with w because the clip coordinates
            // do.
            double margin = std::fabs(c[3]) * 1e-9 + 1e-9;
            bool clear = true, in = true;
            for (int axis = 0; axis < 3; ++axis)
            {
                // Behind the eye w is negative: the left side is then well above zero, so the
                // point stays in the comparison, and no coordinate can satisfy -w <= c <= w, so it
                // counts as outside.
                clear = clear && std::fabs(std::fabs(c[axis]) - c[3]) > margin;
                in = in && -c[3] <= c[axis] && c[axis] <= c[3];
            }
            if (!clear)
                continue;
            // Counting the inside points guards the test itself: a camera that saw none would only
            // ever compare false with false.
            inside += in;
            // Radius 0 shrinks the node's box to a point, so the box test has to give the same
            // answer as the point test.
            EXPECT_EQ(in, NodeInFrustum(pool.Make(p, 0), f)) << "camera " << camera << " point " << i;
        }
        EXPECT_GT(inside, 0) << "camera " << camera;
    }
    // A float matrix gives the same planes.
    Matrix m = Multiply(Perspective(60, 1, 1, 10), LookAt(Vec3(0, 0, 5), Vec3(0, 0, 0), Vec3(0, 1, 0)));
    float mf[16];
    for (int i = 0; i < 16; ++i)
        mf[i] = (float)m[i];
    NodePool pool;
    // The eye is at z = 5 looking down to the origin with near 1 and far 10, so the visible range
    // is z = 4 down to z = -5.
    EXPECT_TRUE(NodeInFrustum(pool.Make(Vec3(0, 0, 0), 0), FrustumFromMatrix(mf)));
    EXPECT_FALSE(NodeInFrustum(pool.Make(Vec3(0, 0, 6), 0), FrustumFromMatrix(mf))); // behind the eye
    // This box spans z 4.1 to 5.9 and stays 0.1 short of the near plane at z = 4. The next one
    // spans 3.5 to 7.5 and crosses it, though its centre lies behind the eye.
    EXPECT_FALSE(NodeInFrustum(pool.Make(Vec3(0, 0, 5), 0.9f), FrustumFromMatrix(mf))); // short of the near plane
    EXPECT_TRUE(NodeInFrustum(pool.Make(Vec3(0, 0, 5.5f), 2), FrustumFromMatrix(mf)));  // reaches past it
}

// --- Every query against a scan, both forms, while nodes move ------------------

void CheckAllQueries(QueryWorld& w, std::mt19937& rng, bool readOnly, const char* when)
{
    SCOPED_TRACE(when);
    SCOPED_TRACE(readOnly ? "read-only" : "splitting");
    Octree* root = &w.root;
    // Constness selects the overload: the const pointer gets the read-only walk, the plain one the
    // walk that may split cells and refresh boxes.
    const Octree* croot = &w.root;
    std::uniform_real_distribution<float> u(-500, 500);
    // The order of box, frustum, sphere and visit results is not compared, so they are sorted by
    // address as Scan does. Sorting keeps duplicates, so a node reported twice still fails.
    auto sorted = [](std::vector<Node*> v) {
        std::sort(v.begin(), v.end());
        return v;
    };

    // The z is divided by 10 to fall within the flat world, which is only 100 high.
    Vec3 c(u(rng), u(rng), u(rng) / 10);
    float h = std::fabs(u(rng)) / 3 + 1;
    Vec3 bmin = c - Vec3(h, h, 30), bmax = c + Vec3(h, h, 30);
    std::vector<Node*> got;
    int count = readOnly ? FindNodesInBox(croot, bmin, bmax, got) : FindNodesInBox(root, bmin, bmax, got);
    EXPECT_EQ((size_t)count, got.size());
    EXPECT_EQ(w.Scan([&](const Node* n) { return NodeInBox(n, bmin, bmax); }), sorted(got)) << "box";

    Frustum f = w.RandomFrustum(rng);
    got.clear();
    readOnly ? FindNodesInFrustum(croot, f, got) : FindNodesInFrustum(root, f, got);
    EXPECT_EQ(w.Scan([&](const Node* n) { return NodeInFrustum(n, f); }), sorted(got)) << "frustum";

    float radius = std::fabs(u(rng)) / 4;
    got.clear();
    readOnly ? FindNodesInSphere(croot, c, radius, got) : FindNodesInSphere(root, c, radius, got);
    EXPECT_EQ(w.Scan([&](const Node* n) { return NodeInSphere(n, c, radius); }), sorted(got)) << "sphere";

    Ray ray{Vec3(u(rng), u(rng), u(rng) / 10), Vec3(u(rng), u(rng), u(rng) / 50), 0};
    // One ray in four is endless. The others stop at 1.5 times their direction vector.
    ray.m_length = rng() % 4 == 0 ? std::numeric_limits<float>::infinity() : 1.5f;
    std::vector<RayHit> hits;
    readOnly ? FindNodesOnRay(croot, ray, hits) : FindNodesOnRay(root, ray, hits);
    std::vector<RayHit> expected = w.ScanRay(ray);
    // A fatal check, because the loop below indexes both vectors with one counter. It leaves only
    // this function; the calling test carries on.
    ASSERT_EQ(expected.size(), hits.size()) << "ray";
    for (size_t i = 0; i < hits.size(); ++i)
    {
        // Ray hits are compared unsorted: nearest first, equal parameters by address, and the
        // parameters must match exactly.
        EXPECT_EQ(expected[i].m_node, hits[i].m_node) << "ray hit " << i;
        EXPECT_EQ(expected[i].m_t, hits[i].m_t) << "ray hit " << i;
    }
    RayHit first{nullptr, -1};
    bool any = readOnly ? FirstNodeOnRay(croot, ray, first) : FirstNodeOnRay(root, ray, first);
    EXPECT_EQ(!expected.empty(), any) << "first hit";
    if (any && !expected.empty())
    {
        EXPECT_EQ(expected[0].m_node, first.m_node) << "first hit";
        EXPECT_EQ(expected[0].m_t, first.m_t) << "first hit";
    }

    int k = 1 + (int)(rng() % 40);
    got.clear();
    readOnly ? FindNearestNodes(croot, c, k, got) : FindNearestNodes(root, c, k, got);
    // Here too the order counts: ascending distance, ties by address.
    EXPECT_EQ(w.ScanNearest(c, k), got) << "k nearest, k = " << k;

    std::vector<Node*> visited;
    auto visit = [&](Node* n) { visited.push_back(n); };
    readOnly ? VisitNodes(croot, visit) : VisitNodes(root, visit);
    EXPECT_EQ(w.Scan([](const Node*) { return true; }), sorted(visited)) << "visit";

    TreeStats stats = readOnly ? GetTreeStats(croot) : GetTreeStats(root);
    EXPECT_EQ((int)w.nodes.size(), stats.m_nodes);
    std::vector<int> perDepth = w.NodesPerDepth();
    // The scan's vector ends at the deepest cell that lists a node, while the tree may have empty
    // cells further down. Zeros fill the gap so that the vectors compare.
    perDepth.resize(stats.m_nodesAtDepth.size(), 0);
    EXPECT_EQ(perDepth, stats.m_nodesAtDepth) << "stats";
    EXPECT_EQ(stats.m_maxDepth + 1, (int)stats.m_cellsAtDepth.size());
    int cells = 0;
    for (int n : stats.m_cellsAtDepth)
        cells += n;
    EXPECT_EQ(stats.m_cells, cells);
    if (!readOnly)
    {
        EXPECT_EQ(0, stats.m_staleBoxes) << "the splitting walk refreshes every box it visits";
    }
}

TEST(Query, EveryQueryMatchesAScanInBothFormsWhileNodesMove)
{
    for (bool prepare : {false, true})
    {
        SCOPED_TRACE(prepare ? "prepared before the read-only queries" : "never prepared");
        QueryWorld w(3000, 11);
        std::mt19937 rng(prepare ? 21 : 22);
        for (int round = 0; round < 25; ++round)
        {
            // Without this call, the first read-only round meets a root that insertion has left
            // undivided.
            if (prepare)
                w.root.Prepare();
            // The read-only form goes first, on the boxes and lists as the last moves left them.
            // After the splitting form it would find them already refreshed.
            CheckAllQueries(w, rng, true, "read-only");
            CheckAllQueries(w, rng, false, "splitting");
            w.Shuffle(rng, 300);
            ASSERT_VALID_TREE(w.root);
        }
        EXPECT_TRUE(w.root.m_issplit);
    }
}

// Degenerate queries: NaN regions meet nothing, an infinite one everything,
// k beyond the node count gives every node, and an empty tree nothing.
TEST(Query, DegenerateRegions)
{
    QueryWorld w(200, 3);
    const Octree* croot = &w.root;
    float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    std::vector<Node*> got;
    EXPECT_EQ(0, FindNodesInSphere(croot, Vec3(nan, 0, 0), 10, got));
    EXPECT_EQ(200, FindNodesInSphere(croot, Vec3(0, 0, 0), inf, got));
    got.clear();
    EXPECT_EQ(0, FindNearestNodes(croot, Vec3(0, nan, 0), 5, got));
    // Asking for 1000 of 200 nodes stops at 200. The next call, with k = 0, adds nothing and
    // returns 0 although the vector is still full.
    EXPECT_EQ(200, FindNearestNodes(&w.root, Vec3(0, 0, 0), 1000, got));
    EXPECT_EQ(0, FindNearestNodes(croot, Vec3(0, 0, 0), 0, got));
    Frustum all{}; // every plane 0·p + 0 >= 0: everything inside
    got.clear();
    EXPECT_EQ(200, FindNodesInFrustum(croot, all, got));
    // One NaN in a plane makes its sum NaN, and NaN >= 0 is false, so that single plane shuts out
    // every node.
    all.m_planes[2][3] = nan;
    EXPECT_EQ(0, FindNodesInFrustum(croot, all, got));
    std::vector<RayHit> hits;
    EXPECT_EQ(0, FindNodesOnRay(croot, Ray{Vec3(0, 0, 0), Vec3(nan, 1, 0), inf}, hits));
    Octree empty(nullptr);
    RayHit hit{};
    EXPECT_FALSE(FirstNodeOnRay(static_cast<const Octree*>(&empty), Ray{Vec3(0, 0, 0), Vec3(1, 0, 0), inf}, hit));
    EXPECT_EQ(1, GetTreeStats(static_cast<const Octree*>(&empty)).m_cells);
}

// --- Prepare, and read-only walks that write nothing ----------------------------

// Everything a query could change, cell by cell.
std::string Snapshot(const Octree* cell)
{
    // Cell addresses are part of the text, so a child replaced by an equal one shows up as a
    // change.
    std::ostringstream s;
    s << cell << (cell->m_issplit ? " split" : " leaf") << (cell->m_boundsvalid ? " valid " : " stale ");
    // The corners are printed only while the box is valid; for a stale box the flag alone is
    // recorded.
    if (cell->m_boundsvalid)
        s << cell->m_min.x << ',' << cell->m_min.y << ',' << cell->m_min.z << ' ' << cell->m_max.x << ','
          << cell->m_max.y << ',' << cell->m_max.z;
    s << " [";
    // Nodes appear in the order the list yields them, so a mere reordering alters the text too.
    for (Node* n : cell->m_nodes.Unordered())
        s << n << ' ';
    s << "]\n";
    for (const Octree* child : cell->m_children)
    {
        if (child)
            s << Snapshot(child);
    }
    return s.str();
}

TEST(QueryPrepare, ReadOnlyQueriesWriteNothingEvenOnAnUnpreparedTree)
{
    QueryWorld w(3000, 17);
    std::mt19937 rng(3);
    // Preparing before the moves gives a divided tree with valid boxes, which the moves can then
    // make stale. On a single undivided cell the test would cover far less.
    w.root.Prepare();
    w.Shuffle(rng, 500); // stale boxes, holes and disorder in the lists
    std::string before = Snapshot(&w.root);
    ASSERT_NE(std::string::npos, before.find("stale")) << "the moves left no stale box: the test shows nothing";
    CheckAllQueries(w, rng, true, "unprepared");
    EXPECT_EQ(before, Snapshot(&w.root));
}

TEST(QueryPrepare, APreparedTreeIsNotChangedByASplittingQuery)
{
    QueryWorld w(5000, 19);
    // The cast matters: the splitting form of the statistics would divide the tree before its
    // cells were counted.
    TreeStats raw = GetTreeStats(static_cast<const Octree*>(&w.root));
    EXPECT_EQ(1, raw.m_cells) << "insertion never splits";
    w.root.Prepare();
    TreeStats prepared = GetTreeStats(static_cast<const Octree*>(&w.root));
    EXPECT_GT(prepared.m_cells, 100);
    EXPECT_EQ(0, prepared.m_staleBoxes);
    std::string before = Snapshot(&w.root);
    std::mt19937 rng(4);
    CheckAllQueries(w, rng, false, "prepared");
    EXPECT_EQ(before, Snapshot(&w.root)) << "the splitting queries found something left to do";
    ASSERT_VALID_TREE(w.root);
}

} // namespace
