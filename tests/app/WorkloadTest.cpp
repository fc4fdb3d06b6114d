#include "app/Culling.h"
#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

using namespace octree_engine;

// A world of its own per test: a root, the node list, the shared image.
class WorkloadTest : public ::testing::Test
{
protected:
    Octree m_root{nullptr};
    std::vector<Node*> m_nodes;
    GeoImage* m_terrain = MakeTerrain();

    ~WorkloadTest() override
    {
        DeleteWorkloadNodes(m_root, m_nodes);
        delete m_terrain;
    }

    // Every node is listed by exactly the cell its m_cell names, and by no
    // other cell of the tree.
    void ExpectConsistent()
    {
        for (Node* node : m_nodes)
        {
            ASSERT_NE(nullptr, node->m_cell);
            EXPECT_EQ(1u, node->m_cell->m_nodes.count(node));
            EXPECT_EQ(node->m_cell, FindCell(&m_root, node));
        }
        size_t listed = CountListed(&m_root);
        EXPECT_EQ(m_nodes.size(), listed);
    }

    static size_t CountListed(Octree* cell)
    {
        size_t count = cell->m_nodes.size();
        for (Octree* child : cell->m_children)
        {
            if (child)
                count += CountListed(child);
        }
        return count;
    }
};

TEST_F(WorkloadTest, TerrainIsAZeroImageOfRadiusZero)
{
    ASSERT_EQ(4, m_terrain->m_width);
    ASSERT_EQ(4, m_terrain->m_height);
    EXPECT_EQ(0.0f, m_terrain->m_radius);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(Vec3(0, 0, 0), m_terrain->m_pixels[i].pos);
        EXPECT_EQ(Vec3(0, 0, 0), m_terrain->m_pixels[i].normal);
    }
}

TEST_F(WorkloadTest, PopulateMakesNodesWithOneChildOnThePlane)
{
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 500, 1000.0f);
    ASSERT_EQ(500u, m_nodes.size());
    for (Node* node : m_nodes)
    {
        ASSERT_EQ(1u, node->m_childmap.count(""));
        Node* child = node->m_childmap.at("");
        float k = child->m_pos.x;
        EXPECT_EQ(k, std::floor(k));
        EXPECT_GE(k, 1.0f);
        EXPECT_LE(k, 10.0f);
        EXPECT_EQ(0.0f, child->m_pos.y);
        EXPECT_EQ(k, node->GetRadius(true)); // the child alone gives the node its extent
        EXPECT_EQ(0.0f, node->m_pos.z);
        EXPECT_EQ(node, child->m_parent);
        EXPECT_EQ(m_terrain, node->m_image);
    }
    // Nothing splits on insertion: the whole batch sits in the root.
    EXPECT_EQ(500u, m_root.m_nodes.size());
    ExpectConsistent();
}

TEST_F(WorkloadTest, BatchCentreLiesUpAndRightOfTheView)
{
    // Two batches without moving the view: independent centres, both in
    // [view, view + 127] on each axis; a batch of one lies within half a unit.
    for (int batch = 0; batch < 2; ++batch)
    {
        srandom(1 + batch * 7);
        long a = random() & 127, b = random() & 127;
        srandom(1 + batch * 7);
        PopulateNodes(m_root, m_nodes, m_terrain, 300.0f, -40.0f, 1, 1.0f);
        Node* node = m_nodes.back();
        EXPECT_NEAR(300.0f + a, node->m_pos.x, 0.5f);
        EXPECT_NEAR(-40.0f + b, node->m_pos.y, 0.5f);
    }
}

TEST_F(WorkloadTest, PopulateConsumesTwoPlusThreeRandomsPerNode)
{
    for (int count : {0, 1, 7})
    {
        srandom(42);
        for (int i = 0; i < 2 + 3 * count; ++i)
            random();
        long expected = random();
        srandom(42);
        PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, count, 100.0f);
        EXPECT_EQ(expected, random()) << count;
    }
}

TEST_F(WorkloadTest, SameRandomStateMakesTheSameWorld)
{
    srandom(1);
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 50, 1000.0f);
    std::vector<Vec3> first;
    for (Node* node : m_nodes)
        first.push_back(node->m_pos);
    DeleteWorkloadNodes(m_root, m_nodes);
    srandom(1);
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 50, 1000.0f);
    ASSERT_EQ(first.size(), m_nodes.size());
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i], m_nodes[i]->m_pos);
}

TEST_F(WorkloadTest, BatchesSpreadOverTheirSquare)
{
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 2000, 10000.0f);
    float minX = 1e9f, maxX = -1e9f;
    for (Node* node : m_nodes)
    {
        minX = std::min(minX, node->m_pos.x);
        maxX = std::max(maxX, node->m_pos.x);
    }
    // Centre 0..127, half side 5000.
    EXPECT_GE(minX, -5000.0f);
    EXPECT_LE(maxX, 5127.0f);
    EXPECT_GT(maxX - minX, 9000.0f);
}

TEST_F(WorkloadTest, ShuffleOfAnEmptyListDoesNothing)
{
    int32_t micros = -7;
    EXPECT_FALSE(ShuffleNodes(m_root, m_nodes, micros));
    EXPECT_EQ(-7, micros);
}

// Each of the 1000 moves, replayed from the same random() sequence: which node
// it picks (random() mod the list size), and the step along x and y, each
// drawn from [-r/2, r/2) with r the node's radius. The last position of every
// node is the sum of its own steps, so a move that picks another node, steps
// further, in another order or off the plane shows in some node's position.
TEST_F(WorkloadTest, ShuffleMovesEachStepByLessThanHalfTheRadius)
{
    for (int count : {1, 7})
    {
        DeleteWorkloadNodes(m_root, m_nodes);
        PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, count, 100.0f);
        std::vector<Vec3> expected;
        for (Node* node : m_nodes)
            expected.push_back(node->m_pos);

        srandom(5 + count);
        std::vector<int> moves(m_nodes.size(), 0);
        for (int step = 0; step < SHUFFLE_MOVES; ++step)
        {
            size_t i = (unsigned long)random() % m_nodes.size();
            float r = m_nodes[i]->GetRadius(true);
            float dx = (float)((double)random() * r / 2147483648.0) - r / 2;
            float dy = (float)((double)random() * r / 2147483648.0) - r / 2;
            expected[i] = Vec3(expected[i].x + dx, expected[i].y + dy, expected[i].z);
            ++moves[i];
        }

        srandom(5 + count);
        int32_t micros = -1;
        ASSERT_TRUE(ShuffleNodes(m_root, m_nodes, micros));
        EXPECT_GE(micros, 0);
        for (size_t i = 0; i < m_nodes.size(); ++i)
        {
            // Float sums of 1000 steps: the same operations in the same order.
            EXPECT_NEAR(expected[i].x, m_nodes[i]->m_pos.x, 1e-3f) << count << " nodes, node " << i;
            EXPECT_NEAR(expected[i].y, m_nodes[i]->m_pos.y, 1e-3f) << count << " nodes, node " << i;
            EXPECT_EQ(0.0f, m_nodes[i]->m_pos.z);
        }
        if (count == 1)
            EXPECT_EQ(SHUFFLE_MOVES, moves[0]); // a one-entry list moves its node every time
        else
            EXPECT_GT(*std::min_element(moves.begin(), moves.end()), 0);
        ExpectConsistent();
    }
}

TEST_F(WorkloadTest, ShuffleKeepsTheTreeConsistentThroughSplits)
{
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 3000, 1000.0f);
    std::vector<Node*> candidates, visible;
    Vec3 boxMin(-200, -200, -10000), boxMax(200, 200, 10000);
    for (int round = 0; round < 5; ++round)
    {
        // The octree walk splits cells; the moves then run through a divided tree.
        CullingPass(true, m_root, m_nodes, boxMin, boxMax, candidates, visible, nullptr);
        int32_t micros = 0;
        ASSERT_TRUE(ShuffleNodes(m_root, m_nodes, micros));
        ExpectConsistent();
    }
    EXPECT_TRUE(m_root.m_issplit);
    for (Node* node : m_nodes)
    {
        EXPECT_EQ(0.0f, node->m_pos.z);
        float r = node->GetRadius(true);
        EXPECT_GE(r, 1.0f);
        EXPECT_LE(r, 10.0f);
    }
}

TEST_F(WorkloadTest, ShuffleReportsANodeNoCellHolds)
{
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 1, 1.0f);
    Node* node = m_nodes[0];
    m_root.Remove(node); // lost behind the workload's back
    testing::internal::CaptureStderr();
    int32_t micros = 0;
    ASSERT_TRUE(ShuffleNodes(m_root, m_nodes, micros));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, errors.find("WARNING: Removal of node "));
    EXPECT_NE(std::string::npos, errors.find(" failed!\nIt seems to be in: "));
    // The first move failed and re-inserted it; the rest found it.
    EXPECT_EQ(1u, m_root.m_nodes.count(node));
    ExpectConsistent();
}

TEST_F(WorkloadTest, DeleteRemovesEveryNodeAndEmptiesTheTree)
{
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 800, 300.0f);
    std::vector<Node*> candidates, visible;
    CullingPass(true, m_root, m_nodes, Vec3(-50, -50, -1), Vec3(50, 50, 1), candidates, visible, nullptr);
    ASSERT_TRUE(m_root.m_issplit);
    testing::internal::CaptureStderr();
    DeleteWorkloadNodes(m_root, m_nodes);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(m_nodes.empty());
    EXPECT_TRUE(m_root.m_nodes.empty());
    EXPECT_FALSE(m_root.m_issplit); // every child cell was pruned
}
