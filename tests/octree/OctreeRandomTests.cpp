// Randomized workload: inserts, moves by remove-and-reinsert, splits through
// region walks and removals, with the invariants checked after every batch and
// every walk compared against a brute-force scan.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace
{

bool Overlaps(const Vec3& amin, const Vec3& amax, const Vec3& bmin, const Vec3& bmax)
{
    return amin.x <= bmax.x && bmin.x <= amax.x && amin.y <= bmax.y && bmin.y <= amax.y && amin.z <= bmax.z &&
           bmin.z <= amax.z;
}

Vec3 BoxMin(const Node* n) { return n->m_pos - Vec3(n->m_radius, n->m_radius, n->m_radius); }
Vec3 BoxMax(const Node* n) { return n->m_pos + Vec3(n->m_radius, n->m_radius, n->m_radius); }

// The walk every user of the octree writes: bounds first (splitting allowed),
// reject whole subtrees whose box misses the region.
void Walk(Octree* cell, const Vec3& qmin, const Vec3& qmax, std::vector<Node*>& hits, std::vector<Node*>& scratch)
{
    Vec3 min, max;
    cell->GetBounds(min, max, true);
    if (!Overlaps(min, max, qmin, qmax))
        return;
    scratch.clear();
    cell->GetNodes(scratch);
    for (Node* n : scratch)
    {
        if (Overlaps(BoxMin(n), BoxMax(n), qmin, qmax))
            hits.push_back(n);
    }
    for (Octree* child : cell->m_children)
    {
        if (child)
            Walk(child, qmin, qmax, hits, scratch);
    }
}

struct World
{
    NodePool pool;
    Octree root{nullptr};
    std::vector<Node*> live;
    std::mt19937 rng;
    float spread;
    bool flat;

    World(unsigned seed, float spread_, bool flat_) : rng(seed), spread(spread_), flat(flat_) {}

    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    Vec3 RandomPos()
    {
        return Vec3(Uniform(-spread, spread), Uniform(-spread, spread), flat ? 0.0f : Uniform(-spread, spread));
    }

    void InsertSome(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            Node* n = pool.Make(RandomPos(), Uniform(0.0f, 10.0f));
            root.Insert(n);
            live.push_back(n);
        }
    }

    void MoveSome(int count)
    {
        for (int i = 0; i < count && !live.empty(); ++i)
        {
            Node* n = live[rng() % live.size()];
            ASSERT_TRUE(n->m_cell->Remove(n, n->m_pos, n->m_radius));
            n->m_pos = n->m_pos + Vec3(Uniform(-20, 20), Uniform(-20, 20), flat ? 0.0f : Uniform(-20, 20));
            if (rng() % 8 == 0)
                n->m_radius = Uniform(0.0f, 10.0f);
            root.Insert(n);
        }
    }

    void RemoveSome(int count)
    {
        for (int i = 0; i < count && !live.empty(); ++i)
        {
            size_t k = rng() % live.size();
            ASSERT_TRUE(live[k]->m_cell->Remove(live[k]));
            live[k] = live.back();
            live.pop_back();
        }
    }

    void CheckQuery()
    {
        Vec3 c = RandomPos();
        float h = Uniform(1, spread);
        Vec3 qmin = c - Vec3(h, h, h), qmax = c + Vec3(h, h, h);
        std::vector<Node*> hits, scratch, expected;
        Walk(&root, qmin, qmax, hits, scratch);
        for (Node* n : live)
        {
            if (Overlaps(BoxMin(n), BoxMax(n), qmin, qmax))
                expected.push_back(n);
        }
        std::sort(hits.begin(), hits.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(hits, expected);
    }
};

void RunWorkload(unsigned seed, float spread, bool flat)
{
    testing::internal::CaptureStderr();
    World w(seed, spread, flat);
    for (int batch = 0; batch < 40; ++batch)
    {
        w.InsertSome(150);
        w.MoveSome(300);
        w.CheckQuery(); // splits happen here
        w.MoveSome(300);
        w.RemoveSome(60);
        std::string problem;
        ASSERT_TRUE(w.root.Validate(&problem)) << "batch " << batch << ": " << problem;
        w.CheckQuery();
        ASSERT_TRUE(w.root.Validate(&problem)) << "batch " << batch << " after walk: " << problem;
    }
    EXPECT_GT(w.live.size(), 3000u);
    EXPECT_TRUE(w.root.m_issplit);
    // Every removal found its node where m_cell said: no fallback warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    while (!w.live.empty())
        w.RemoveSome((int)w.live.size());
    EXPECT_TRUE(w.root.m_nodes.empty());
    EXPECT_FALSE(w.root.m_issplit) << "every child pruned away";
    EXPECT_VALID(w.root);
}

TEST(OctreeRandom, FlatWorldMatchesBruteForce) { RunWorkload(1, 1000, true); }
TEST(OctreeRandom, VolumeMatchesBruteForce) { RunWorkload(2, 300, false); }
TEST(OctreeRandom, DenseClusterMatchesBruteForce) { RunWorkload(3, 30, false); }

} // namespace
