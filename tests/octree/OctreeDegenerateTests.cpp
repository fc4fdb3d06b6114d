// Degenerate input: split points that rounding or overflow put beyond every
// node, and positions or radii that are not finite. The tree must stay
// shallow, keep dividing, and answer region queries as a brute-force scan.
#include "QueryTestWorld.h"
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <octree-engine/octree/Query.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace
{

const float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Every node of a cell sent into one child would be split again the same way.
// 24 nodes of radius 1 with x from `x(i)`, spread in y and z so that only x
// is divided: no node straddles x, twelve straddle y, eight straddle z.
std::vector<Node*> PlaneOfNodes(NodePool& pool, float (*x)(int), int count = 24, int offset = 0)
{
    std::vector<Node*> nodes;
    for (int k = 0; k < count; ++k)
    {
        int i = (k + offset) % 24;
        nodes.push_back(pool.Make(Vec3(x(k + offset), 0.1f * (float)i, i % 3 == 0 ? 0.1f : 0.0f), 1));
    }
    return nodes;
}

TEST(OctreeDegenerate, SplitPointBeyondEveryCornerKeepsNodesAndDepthBounded)
{
    struct Case
    {
        const char* name;
        float (*x)(int);
    } cases[] = {
        // 24 times 1.1 rounds to a mean of 1.10000026, above every corner 1.10000002.
        {"rounded mean", [](int) { return 0.1f; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NodePool pool;
        Octree root(nullptr);
        std::vector<Node*> all = PlaneOfNodes(pool, c.x);
        for (Node* n : all)
            root.Insert(n);
        // The division DoSplit computes: x alone, beyond every node.
        root.DoSplit();
        ASSERT_TRUE(root.m_splitx && !root.m_splity && !root.m_splitz);
        for (Node* n : all)
            ASSERT_LT(n->m_pos.x + n->m_radius, root.m_splitpoint.x);
        EXPECT_FALSE(root.m_issplit) << "a split that would move every node into one child is not made";
        EXPECT_EQ(root.m_nodes.size(), 24u);
        EXPECT_TRUE(root.m_children.empty());
        for (Node* n : all)
            EXPECT_EQ(n->m_cell, &root);

        // More of the same: whatever divisions the walk makes of them, none
        // repeats itself down the tree.
        std::vector<Node*> more = PlaneOfNodes(pool, c.x, 200, 1);
        for (Node* n : more)
            root.Insert(n);
        all.insert(all.end(), more.begin(), more.end());
        Vec3 qmin(-INF, -INF, -INF), qmax(INF, INF, INF);
        std::vector<Node*> hits;
        EXPECT_LE(Walk(&root, qmin, qmax, hits), 4);
        std::sort(hits.begin(), hits.end());
        EXPECT_EQ(hits, BruteForce(all, qmin, qmax));
        EXPECT_VALID(root);
    }
}

// A node whose position or radius is not finite among ordinary ones.
struct BadValue
{
    const char* name;
    Vec3 pos;
    float radius;
};

const BadValue BAD_VALUES[] = {
    {"NaN x", {NaN, 5, 0}, 1},
    {"NaN z", {5, 5, NaN}, 1},
    {"NaN radius", {5, 5, 0}, NaN},
    {"infinite radius", {5, 5, 0}, INF},
    {"+inf x", {INF, 5, 0}, 1},
    {"-inf y", {5, -INF, 0}, 1},
};

// 2000 or so nodes over 1000 x 1000 units of the plane z = 0.
void Scatter(NodePool& pool, Octree& root, std::vector<Node*>& all, int count, int seed)
{
    for (int i = 0; i < count; ++i)
    {
        int k = i * 7919 + seed * 104729;
        Node* n = pool.Make(Vec3((float)(k % 1000) - 500, (float)((k / 1000) % 1000) - 500, 0),
                            1.0f + (float)(k % 7));
        root.Insert(n);
        all.push_back(n);
    }
}

TEST(OctreeDegenerate, NonFiniteNodeNeitherStopsSplittingNorHidesOthers)
{
    for (const BadValue& bad : BAD_VALUES)
    {
        SCOPED_TRACE(bad.name);
        NodePool pool;
        Octree root(nullptr);
        std::vector<Node*> all;
        // The bad node first, so that it also starts every box recomputation.
        Node* odd = pool.Make(bad.pos, bad.radius);
        root.Insert(odd);
        all.push_back(odd);
        Scatter(pool, root, all, 23, 1);

        Vec3 qmin(-100, -100, -10), qmax(100, 100, 10);
        std::vector<Node*> hits;
        ASSERT_LE(Walk(&root, qmin, qmax, hits), WALK_DEPTH_LIMIT);
        ASSERT_TRUE(root.m_issplit);
        EXPECT_TRUE(std::isfinite(root.m_splitpoint.x) && std::isfinite(root.m_splitpoint.y) &&
                    std::isfinite(root.m_splitpoint.z))
            << "the bad node takes no part in the split point";
        EXPECT_TRUE(std::any_of(root.m_children.begin(), root.m_children.end(), [](Octree* c) { return c; }))
            << "the division sends the ordinary nodes into children";
        std::sort(hits.begin(), hits.end());
        EXPECT_EQ(hits, BruteForce(all, qmin, qmax)) << "no node hidden by the bad one's box";
        EXPECT_VALID(root);

        // Once the bad node is gone the cell keeps dividing what comes.
        ASSERT_TRUE(odd->m_cell->Remove(odd));
        all.erase(all.begin());
        Scatter(pool, root, all, 2000, 2);
        hits.clear();
        ASSERT_LE(Walk(&root, qmin, qmax, hits), WALK_DEPTH_LIMIT);
        EXPECT_LT(root.m_nodes.size(), 200u) << "the new nodes went into children";
        std::sort(hits.begin(), hits.end());
        EXPECT_EQ(hits, BruteForce(all, qmin, qmax));
        EXPECT_VALID(root);
    }
}

TEST(OctreeDegenerate, CellOfOnlyNonFiniteNodesDividesOnceOrdinaryOnesArrive)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> all;
    for (int i = 0; i < 24; ++i)
    {
        const BadValue& bad = BAD_VALUES[i % (sizeof BAD_VALUES / sizeof BAD_VALUES[0])];
        all.push_back(pool.Make(bad.pos, bad.radius));
        root.Insert(all.back());
    }
    Vec3 min, max;
    root.GetBounds(min, max, true);
    EXPECT_FALSE(root.m_issplit) << "no finite corner to divide by";
    EXPECT_EQ(root.m_nodes.size(), 24u);
    Scatter(pool, root, all, 500, 3);
    Vec3 qmin(-INF, -INF, -INF), qmax(INF, INF, INF);
    std::vector<Node*> hits;
    ASSERT_LE(Walk(&root, qmin, qmax, hits), WALK_DEPTH_LIMIT);
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, BruteForce(all, qmin, qmax));
    EXPECT_LT(root.m_nodes.size(), 100u);
    EXPECT_VALID(root);
}

// Distinct x in [1e38, 2e38): the float sum of the corners overflows to
// infinity, which would divide nothing; the split point is the finite mean.
TEST(OctreeDegenerate, OverflowingSumOfCornersSplitsAtTheFiniteMean)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> all = PlaneOfNodes(pool, [](int i) { return 1e38f + 4e36f * (float)(i % 25); });
    double sum = 0;
    for (Node* n : all)
    {
        root.Insert(n);
        sum += (double)(n->m_pos.x + n->m_radius);
    }
    root.DoSplit();
    ASSERT_TRUE(root.m_issplit);
    EXPECT_EQ(root.m_splitpoint.x, (float)(sum / 24));
    EXPECT_FALSE(root.m_children.empty());
    ASSERT_VALID_TREE(root);
    for (Node* n : all)
        n->m_cell->Remove(n);
}

// Two nodes of finite radius 3e38 among many ordinary ones: the float sum of
// the maximum corners overflows, and the tree must still divide the
// ordinary nodes, as deep as it does without the two.
TEST(OctreeDegenerate, TwoHugeFiniteNodesDoNotKeepTheTreeOneCell)
{
    for (int huge = 0; huge <= 2; huge += 2)
    {
        NodePool pool;
        Octree root(nullptr);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> xy(-5000, 5000);
        std::vector<Node*> nodes;
        for (int i = 0; i < 20000; ++i)
            nodes.push_back(pool.Make(Vec3(xy(rng), xy(rng), 0), 1.0f + (float)(i % 10)));
        for (int i = 0; i < huge; ++i)
            nodes.push_back(pool.Make(Vec3(xy(rng), xy(rng), 0), 3e38f));
        for (Node* n : nodes)
            root.Insert(n);
        std::vector<Node*> hits;
        int depth = Walk(&root, Vec3(-100, -100, -1), Vec3(100, 100, 1), hits);
        TreeStats stats = GetTreeStats(&root);
        EXPECT_GT(stats.m_cells, 100) << huge << " huge nodes";
        EXPECT_GE(depth, 4) << huge << " huge nodes";
        EXPECT_LT(stats.m_mostNodesInCell, 1000) << huge << " huge nodes";
        // The query sees the ordinary nodes of the box and the huge ones.
        size_t expected = 0;
        for (Node* n : nodes)
            expected += NodeInBox(n, Vec3(-100, -100, -1), Vec3(100, 100, 1));
        EXPECT_EQ(hits.size(), expected);
        for (Node* n : nodes)
            n->m_cell->Remove(n);
    }
}

// A ray whose direction has an infinite component: the walk must find every
// node NodeOnRay finds, though the cells' boxes it crosses are infinite
// (a node of infinite radius makes the root's box so).
TEST(OctreeDegenerate, RayWithInfiniteDirectionFindsWhatTheExactTestFinds)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> nodes;
    for (int i = 0; i < 60; ++i)
        nodes.push_back(pool.Make(Vec3((float)(i % 8) * 10, (float)(i / 8) * 10, 0), 1));
    nodes.push_back(pool.Make(Vec3(0, 0, 0), INF));
    for (Node* n : nodes)
        root.Insert(n);
    std::vector<Node*> unused;
    Walk(&root, Vec3(-1, -1, -1), Vec3(1, 1, 1), unused); // splits
    const Ray rays[] = {
        {Vec3(0, 0, 0), Vec3(INF, 0, 0), INF},
        {Vec3(5, 20, 0), Vec3(-INF, 1, 0), INF},
        {Vec3(-3, -3, 0), Vec3(INF, INF, 0), 1},
    };
    for (const Ray& ray : rays)
    {
        std::vector<Node*> want;
        for (Node* n : nodes)
        {
            if (NodeOnRay(n, ray))
                want.push_back(n);
        }
        std::sort(want.begin(), want.end());
        ASSERT_FALSE(want.empty());
        for (int form = 0; form < 2; ++form)
        {
            std::vector<RayHit> hits;
            if (form == 0)
                FindNodesOnRay(&root, ray, hits);
            else
                FindNodesOnRay(static_cast<const Octree*>(&root), ray, hits);
            std::vector<Node*> got;
            for (const RayHit& h : hits)
                got.push_back(h.m_node);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << "form " << form << ", direction " << ray.m_direction.x << " "
                                 << ray.m_direction.y;
            RayHit first;
            EXPECT_TRUE(form == 0 ? FirstNodeOnRay(&root, ray, first)
                                  : FirstNodeOnRay(static_cast<const Octree*>(&root), ray, first));
        }
    }
    for (Node* n : nodes)
        n->m_cell->Remove(n);
}

} // namespace
