// Randomized workload: inserts, moves by remove-and-reinsert, splits through
// region walks and removals, with the invariants checked after every batch and
// every walk compared against a brute-force scan.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace
{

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
            ASSERT_TRUE(n->m_cell->Remove(n, n->m_pos, n->m_radius)) << "move " << i;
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
            ASSERT_TRUE(live[k]->m_cell->Remove(live[k])) << "removal " << i;
            live[k] = live.back();
            live.pop_back();
        }
    }

    void CheckQuery()
    {
        Vec3 c = RandomPos();
        float h = Uniform(1, spread);
        Vec3 qmin = c - Vec3(h, h, h), qmax = c + Vec3(h, h, h);
        std::vector<Node*> hits;
        ASSERT_LE(Walk(&root, qmin, qmax, hits), WALK_DEPTH_LIMIT);
        std::sort(hits.begin(), hits.end());
        ASSERT_EQ(hits, BruteForce(live, qmin, qmax));
    }
};

// Every step asserts inside a helper, which an ASSERT only leaves: each call
// is checked so that the first failure ends the test instead of letting the
// workload run on (a removal that fails would otherwise loop for ever).
void RunWorkload(unsigned seed, float spread, bool flat)
{
    StderrCapture warnings;
    World w(seed, spread, flat);
    for (int batch = 0; batch < 40; ++batch)
    {
        ASSERT_NO_FATAL_FAILURE(w.InsertSome(150));
        ASSERT_NO_FATAL_FAILURE(w.MoveSome(300)) << "batch " << batch;
        ASSERT_NO_FATAL_FAILURE(w.CheckQuery()) << "batch " << batch; // splits happen here
        ASSERT_NO_FATAL_FAILURE(w.MoveSome(300)) << "batch " << batch;
        ASSERT_NO_FATAL_FAILURE(w.RemoveSome(60)) << "batch " << batch;
        std::string problem;
        ASSERT_TRUE(w.root.Validate(&problem)) << "batch " << batch << ": " << problem;
        ASSERT_NO_FATAL_FAILURE(w.CheckQuery()) << "batch " << batch;
        ASSERT_TRUE(w.root.Validate(&problem)) << "batch " << batch << " after walk: " << problem;
    }
    EXPECT_GT(w.live.size(), 3000u);
    EXPECT_TRUE(w.root.m_issplit);
    // Every removal found its node where m_cell said: no fallback warning.
    EXPECT_EQ(warnings.Take(), "");
    ASSERT_NO_FATAL_FAILURE(w.RemoveSome((int)w.live.size()));
    EXPECT_TRUE(w.live.empty());
    EXPECT_TRUE(w.root.m_nodes.empty());
    EXPECT_FALSE(w.root.m_issplit) << "every child pruned away";
    EXPECT_VALID(w.root);
}

TEST(OctreeRandom, FlatWorldMatchesBruteForce) { RunWorkload(1, 1000, true); }
TEST(OctreeRandom, VolumeMatchesBruteForce) { RunWorkload(2, 300, false); }
TEST(OctreeRandom, DenseClusterMatchesBruteForce) { RunWorkload(3, 30, false); }

} // namespace
