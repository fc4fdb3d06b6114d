// The library's region query and move helpers against a brute-force scan.

#include "TestNodes.h"

#include <octree-engine/octree/Query.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <limits>

namespace
{

float Uniform(float lo, float hi) { return lo + (hi - lo) * (float)(random() % 10001) / 10000.0f; }

} // namespace

TEST(Query, FindNodesInBoxMatchesBruteForceWhileNodesMove)
{
    srandom(7);
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> nodes;
    for (int i = 0; i < 2000; ++i)
    {
        Node* n = pool.Make(Vec3(Uniform(-500, 500), Uniform(-500, 500), Uniform(-50, 50)), Uniform(0.5f, 8));
        root.Insert(n);
        nodes.push_back(n);
    }
    for (int round = 0; round < 40; ++round)
    {
        Vec3 c(Uniform(-500, 500), Uniform(-500, 500), 0);
        float h = Uniform(1, 200);
        Vec3 min = c - Vec3(h, h, 60), max = c + Vec3(h, h, 60);
        std::vector<Node*> found;
        int count = FindNodesInBox(&root, min, max, found);
        ASSERT_EQ((size_t)count, found.size());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(BruteForce(nodes, min, max), found) << "round " << round;
        // The walk splits as it goes: after the first rounds the root is divided.
        for (int m = 0; m < 200; ++m)
        {
            Node* n = nodes[random() % nodes.size()];
            EXPECT_TRUE(RelocateNode(root, n, n->m_pos + Vec3(Uniform(-30, 30), Uniform(-30, 30), 0)));
        }
        std::string problem;
        ASSERT_TRUE(root.Validate(&problem)) << problem;
    }
    EXPECT_TRUE(root.m_issplit);
}

TEST(Query, FindNodesInBoxAppendsAndCountsTouching)
{
    NodePool pool;
    Octree root(nullptr);
    Node* a = pool.Make(Vec3(0, 0, 0), 1);
    Node* b = pool.Make(Vec3(10, 0, 0), 1);
    root.Insert(a);
    root.Insert(b);
    std::vector<Node*> out = {nullptr};
    // Touches a's face at x = 1 exactly; misses b.
    EXPECT_EQ(1, FindNodesInBox(&root, Vec3(1, -1, -1), Vec3(2, 1, 1), out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(nullptr, out[0]);
    EXPECT_EQ(a, out[1]);
    float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(0, FindNodesInBox(&root, Vec3(nan, -1, -1), Vec3(2, 1, 1), out));
}

// A parent's radius grows when a child is added; the tree that holds the
// parent still has its old box until the parent is re-placed where it is.
TEST(Query, RelocateInPlaceTakesAGrownRadius)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> crowd;
    for (int i = 0; i < 60; ++i)
    {
        crowd.push_back(pool.Make(Vec3(-400.0f + 13.0f * i, 300, 0), 1));
        root.Insert(crowd.back());
    }
    Node* parent = pool.Make(Vec3(0, 0, 0), 1);
    root.Insert(parent);
    std::vector<Node*> scratch;
    QueryBox(&root, Vec3(-1e4f, -1e4f, -1e4f), Vec3(1e4f, 1e4f, 1e4f), scratch); // splits the root

    Node* child = pool.Make(Vec3(0, 0, 0), 1);
    parent->AddChild("far", child);
    child->SetPosition(Vec3(0, -200, 0));
    ASSERT_GE(parent->GetRadius(true), 200.0f);

    const Vec3 min(-5, -200, -5), max(5, -150, 5); // only the grown box reaches here
    std::vector<Node*> found;
    FindNodesInBox(&root, min, max, found);
    EXPECT_TRUE(found.empty()) << "the tree saw the grown radius without a re-placement";
    EXPECT_TRUE(RelocateNode(root, parent, parent->m_pos));
    found.clear();
    FindNodesInBox(&root, min, max, found);
    EXPECT_EQ(std::vector<Node*>{parent}, found);
    std::string problem;
    EXPECT_TRUE(root.Validate(&problem)) << problem;
    parent->RemoveChild("far");
}

// A relocation works on the bookkeeping: with m_cell cleared, the node is
// taken out of the cell that lists it, so a query returns it once.
TEST(Query, RelocateOfALostNodeWarnsAndStillPlacesIt)
{
    NodePool pool;
    Octree root(nullptr);
    Node* n = pool.Make(Vec3(0, 0, 0), 1);
    root.Insert(n);
    n->m_cell = nullptr; // the caller lost track of it
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RelocateNode(root, n, Vec3(5, 5, 0)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("WARNING: Removal of node " + Address(n) + " from 0 failed!\nIt seems to be in: " + Address(&root) +
                  "\n",
              err);
    EXPECT_EQ(Vec3(5, 5, 0), n->m_pos);
    EXPECT_EQ(&root, n->m_cell);
    EXPECT_EQ(1, n->CellCount());
    std::vector<Node*> found;
    EXPECT_EQ(1, FindNodesInBox(&root, Vec3(-10, -10, -10), Vec3(10, 10, 10), found));
    EXPECT_VALID(root);
}

// A cell whose box lies wholly inside the region hands its nodes over
// without the exact test in the read-only form: the results stay those of
// the exact test, a node with a NaN or infinite coordinate included (it is
// still tested: NaN meets nothing).
TEST(QueryReadOnly, CellsWhollyInsideHandOverTheirNodesExactly)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> nodes;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> coord(-50, 50), radius(0.5f, 3);
    for (int i = 0; i < 3000; ++i)
        nodes.push_back(pool.Make(Vec3(coord(rng), coord(rng), coord(rng)), radius(rng)));
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    nodes.push_back(pool.Make(Vec3(nan, 0, 0), 1));
    nodes.push_back(pool.Make(Vec3(0, 0, 0), inf));
    for (Node* n : nodes)
        root.Insert(n);
    root.Prepare();
    const Octree* ro = &root;
    struct Case
    {
        Vec3 min, max;
    } boxes[] = {{Vec3(-1000, -1000, -1000), Vec3(1000, 1000, 1000)},
                 {Vec3(-20, -20, -20), Vec3(30, 30, 30)},
                 {Vec3(0, -100, -100), Vec3(100, 100, 0)}};
    for (const Case& c : boxes)
    {
        std::vector<Node*> want, got;
        for (Node* n : nodes)
        {
            if (NodeInBox(n, c.min, c.max))
                want.push_back(n);
        }
        FindNodesInBox(ro, c.min, c.max, got);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::count(got.begin(), got.end(), nodes[3000]), 0) << "the NaN node meets nothing";
    }
    // A frustum that holds the whole cloud, and one that cuts it.
    for (double side : {500.0, 30.0})
    {
        Frustum f = {};
        for (int axis = 0; axis < 3; ++axis)
        {
            f.m_planes[2 * axis][axis] = 1;
            f.m_planes[2 * axis][3] = side;
            f.m_planes[2 * axis + 1][axis] = -1;
            f.m_planes[2 * axis + 1][3] = side;
        }
        std::vector<Node*> want, got;
        for (Node* n : nodes)
        {
            if (NodeInFrustum(n, f))
                want.push_back(n);
        }
        FindNodesInFrustum(ro, f, got);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "frustum of half-side " << side;
    }
    for (Node* n : nodes)
        n->m_cell->Remove(n);
}

// A node whose radius is negative (written before insertion) has a box that
// is not inside its cell's even when the cell is inside the region, and a
// node listed by two cells has a copy its setters keep in one of them only:
// neither may be handed over untested.
TEST(QueryReadOnly, NodesTheCopiesCannotVouchForAreTested)
{
    NodePool pool;
    std::vector<Node*> cluster;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-0.5f, 0.5f);
    for (int i = 0; i < 200; ++i)
        cluster.push_back(pool.Make(Vec3(coord(rng), coord(rng), coord(rng)), 0.1f));
    const Vec3 lo(-1, -1, -1), hi(1, 1, 1);

    Octree negative(nullptr);
    for (Node* n : cluster)
        negative.Insert(n);
    Node* inverted = pool.Make(Vec3(0, 0, 0), -5);
    ASSERT_FALSE(NodeInBox(inverted, lo, hi)) << "its box needs the region to reach -5 and 5";
    negative.Insert(inverted);
    negative.Prepare();
    std::vector<Node*> found;
    FindNodesInBox(static_cast<const Octree*>(&negative), lo, hi, found);
    EXPECT_EQ(found.size(), cluster.size());
    EXPECT_EQ(std::count(found.begin(), found.end(), inverted), 0);
    inverted->ListingCell()->Remove(inverted);
    for (Node* n : cluster)
        n->ListingCell()->Remove(n);

    // Listed by `first`, then added to `second` (which places it): moving
    // it refreshes the copy in `second` only. Few enough nodes that no
    // split re-places them.
    Octree first(nullptr), second(nullptr);
    const std::vector<Node*> few(cluster.begin(), cluster.begin() + Octree::SPLIT_THRESHOLD - 3);
    for (Node* n : few)
        first.Insert(n);
    Node* twice = few[0];
    second.AddNode(twice);
    EXPECT_EQ(twice->CellCount(), 2);
    twice->SetPosition(Vec3(100, 0, 0));
    first.Prepare();
    found.clear();
    FindNodesInBox(static_cast<const Octree*>(&first), lo, hi, found);
    EXPECT_EQ(found.size(), few.size() - 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), twice), 0) << "the copy in the first cell is stale";
    std::vector<Node*> candidates, visible;
    std::vector<CandidateRun> runs;
    QueryBox(&first, lo, hi, candidates, runs);
    TestCandidates(candidates, runs, lo, hi, visible);
    EXPECT_EQ(std::count(candidates.begin(), candidates.end(), twice), 1);
    EXPECT_EQ(std::count(visible.begin(), visible.end(), twice), 0);
    EXPECT_EQ(visible.size(), few.size() - 1);
}

// TestCandidates gives what NodeInBox gives on each candidate, in order,
// read from the copies: while nodes move, for degenerate nodes, and for a
// list whose cells changed after the query (read through the nodes then).
TEST(QueryCandidates, TestFromTheCopiesIsTheExactTestOfEachCandidate)
{
    srandom(11);
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> nodes;
    for (int i = 0; i < 3000; ++i)
        nodes.push_back(pool.Make(Vec3(Uniform(-500, 500), Uniform(-500, 500), 0), Uniform(0.5f, 10)));
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    nodes.push_back(pool.Make(Vec3(nan, 0, 0), 1));
    nodes.push_back(pool.Make(Vec3(0, 0, 0), inf));
    nodes.push_back(pool.Make(Vec3(-0.0f, 3e38f, -inf), 2));
    nodes.push_back(pool.Make(Vec3(5, 5, 0), -3));
    for (Node* n : nodes)
        root.Insert(n);
    auto exact = [](const std::vector<Node*>& candidates, const Vec3& min, const Vec3& max) {
        std::vector<Node*> want;
        for (Node* n : candidates)
        {
            if (NodeInBox(n, min, max))
                want.push_back(n);
        }
        return want;
    };
    for (int round = 0; round < 30; ++round)
    {
        Vec3 c(Uniform(-500, 500), Uniform(-500, 500), 0);
        float h = Uniform(1, 300);
        Vec3 min = c - Vec3(h, h, 5), max = c + Vec3(h, h, 5);
        if (round == 0)
            min = Vec3(-inf, -inf, -inf), max = Vec3(inf, inf, inf);
        if (round == 1)
            min.x = nan;
        std::vector<Node*> candidates, plain, visible{nodes[0]};
        std::vector<CandidateRun> runs;
        QueryBox(&root, min, max, candidates, runs);
        QueryBox(&root, min, max, plain);
        EXPECT_EQ(candidates, plain) << "round " << round << ": the runs change nothing of the walk";
        int count = TestCandidates(candidates, runs, min, max, visible);
        ASSERT_EQ(visible.size(), (size_t)count + 1) << "appends, keeping what was there";
        visible.erase(visible.begin());
        EXPECT_EQ(visible, exact(candidates, min, max)) << "round " << round;

        // Moves after the query: their cells are read through the nodes.
        for (int m = 0; m < 100; ++m)
        {
            Node* n = nodes[random() % 3000];
            RelocateNode(root, n, n->m_pos + Vec3(Uniform(-20, 20), Uniform(-20, 20), 0));
        }
        visible.clear();
        TestCandidates(candidates, runs, min, max, visible);
        EXPECT_EQ(visible, exact(candidates, min, max)) << "round " << round << " after moves";
    }
}

// The callback form stops at the first false: an "any node here?" query
// visits one node, whatever the region holds, in both forms.
TEST(QueryCallback, StopsAtTheFirstFalseAndOtherwiseVisitsWhatFindFinds)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> nodes;
    for (int i = 0; i < 500; ++i)
        nodes.push_back(pool.Make(Vec3((float)(i % 25) * 4, (float)(i / 25) * 4, 0), 1));
    for (Node* n : nodes)
        root.Insert(n);
    const Vec3 lo(-2, -2, -2), hi(30, 30, 2);
    std::vector<Node*> found;
    FindNodesInBox(&root, lo, hi, found);
    ASSERT_GT(found.size(), 10u);
    for (int form = 0; form < 2; ++form)
    {
        int calls = 0;
        auto once = [&](Node*) { ++calls; return false; };
        bool finished = form == 0 ? ForEachNodeInBox(&root, lo, hi, once)
                                  : ForEachNodeInBox(static_cast<const Octree*>(&root), lo, hi, once);
        EXPECT_FALSE(finished);
        EXPECT_EQ(calls, 1);
        std::vector<Node*> all;
        auto keep = [&](Node* n) { all.push_back(n); return true; };
        finished = form == 0 ? ForEachNodeInBox(&root, lo, hi, keep)
                             : ForEachNodeInBox(static_cast<const Octree*>(&root), lo, hi, keep);
        EXPECT_TRUE(finished);
        std::sort(all.begin(), all.end());
        std::vector<Node*> want = found;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(all, want);
    }
    // Nothing in the region: true, no call.
    EXPECT_TRUE(ForEachNodeInSphere(&root, Vec3(1000, 0, 0), 5, [](Node*) { return false; }));
    for (Node* n : nodes)
        n->m_cell->Remove(n);
}

// The bytes the tree holds: every cell, its arrays and its box copies (at
// least 16 bytes a listed node), and less once the nodes are gone.
TEST(QueryStats, TreeStatsCountTheBytesTheCellsHold)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> nodes;
    for (int i = 0; i < 2000; ++i)
        nodes.push_back(pool.Make(Vec3((float)(i % 50) * 3, (float)(i / 50) * 3, 0), 1.0f + (float)(i % 3)));
    for (Node* n : nodes)
        root.Insert(n);
    root.Prepare();
    TreeStats full = GetTreeStats(static_cast<const Octree*>(&root));
    EXPECT_GE(full.m_copyBytes, 16u * nodes.size());
    EXPECT_GE(full.m_bytes, full.m_copyBytes + (size_t)full.m_cells * sizeof(Octree) + 8u * nodes.size());
    for (Node* n : nodes)
        n->m_cell->Remove(n);
    TreeStats empty = GetTreeStats(static_cast<const Octree*>(&root));
    EXPECT_EQ(empty.m_cells, 1);
    EXPECT_LT(empty.m_bytes, full.m_bytes / 4);
}
