/*
 * Tests culling at three levels: the box built from the view, the exact node-against-box test and
 * the octree walk, then the pass that combines them, and last the overlay that prints its figures.
 * The fixture holds one world twice, as the octree under m_root and as the flat list m_nodes, so a
 * walk can be compared with testing every node. Walks and tests report through two callbacks that
 * append to the fixture's Recorded, reached through the global g_recorded. The overlay tests need
 * no world: they feed in plain numbers and compare texts and positions.
 */
#include "app/Culling.h"
#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace octree_engine;

namespace
{

// What the walk and the test reported, in order.
struct Recorded
{
    std::vector<std::pair<Octree*, bool>> m_cells; // cell matched by its box, searched
    std::vector<std::pair<const Node*, bool>> m_nodes;
    std::vector<std::pair<Vec3, Vec3>> m_boxes;
};
// The callbacks have no parameter for the record, so they find it here. It is set only while a
// CullingTest fixture exists; a recording callback run outside one would dereference null.
Recorded* g_recorded = nullptr;

void RecordCell(const Vec3& min, const Vec3& max, bool searched)
{
    g_recorded->m_boxes.push_back({min, max});
    // The callback is given a box but no cell, so the pointer stays null. Both vectors grow
    // together: m_cells[i] and m_boxes[i] describe the same report.
    g_recorded->m_cells.push_back({nullptr, searched});
}

void RecordNode(const Node* node, bool visible)
{
    g_recorded->m_nodes.push_back({node, visible});
}

const CullDraw kRecordingDraw = {RecordCell, RecordNode};
// Must stay below kRecordingDraw, whose address it takes: constants in one source file are
// initialised in the order they are written.
const QueryVisitor kRecordingVisitor = CullVisitor(&kRecordingDraw);

} // namespace

class CullingTest : public ::testing::Test
{
protected:
    Octree m_root{nullptr};
    std::vector<Node*> m_nodes;
    std::vector<Node*> m_candidates, m_visible;
    GeoImage* m_terrain = MakeTerrain();
    Recorded m_recorded;

    CullingTest() { g_recorded = &m_recorded; }
    ~CullingTest() override
    {
        g_recorded = nullptr;
        // The nodes go first, while m_root still exists, since a dying node takes itself out of
        // the cell that lists it; m_root is destroyed only after this body. The terrain goes last
        // because the nodes refer to it without owning it.
        DeleteWorkloadNodes(m_root, m_nodes);
        delete m_terrain;
    }

    // A node of bounding radius r at (x, y, 0), in the world.
    Node* AddNode(float x, float y, float r)
    {
        // Position and radius are both set before Insert, because the octree indexes the box they
        // form. These nodes have no parent, so SetPosition re-places nothing, and a test that
        // moves a node later must remove and insert it itself.
        Node* node = new Node(m_terrain);
        node->SetPosition(Vec3(x, y, 0));
        node->m_radius = r;
        m_root.Insert(node);
        m_nodes.push_back(node);
        return node;
    }
};

TEST_F(CullingTest, CullBoxFollowsTheWindowAspect)
{
    Vec3 min, max;
    // The size is half the height of the box, and the aspect ratio widens it: 100 * 640 / 480 is
    // about 133.33, so x runs from about -123.33 to 143.33 and y from -80 to 120. The z range does
    // not depend on the size.
    CullBox(10, 20, 100, 640, 480, min, max);
    EXPECT_FLOAT_EQ(10 - 100 * 640.0f / 480, min.x);
    EXPECT_FLOAT_EQ(10 + 100 * 640.0f / 480, max.x);
    EXPECT_EQ(-80.0f, min.y);
    EXPECT_EQ(120.0f, max.y);
    EXPECT_EQ(-10000.0f, min.z);
    EXPECT_EQ(10000.0f, max.z);
    CullBox(0, 0, 100, 640, 0, min, max); // a window of height 0 divides by 1
    EXPECT_EQ(-64000.0f, min.x);
}

TEST_F(CullingTest, ExactTestCountsTouchingAsVisible)
{
    const Vec3 boxMin(-100, -50, -10), boxMax(100, 50, 10);
    struct Case
    {
        float x, y, r;
        bool visible;
    };
    // Each axis is tested alone, with the node taken as a box of half-width r: 105 - 5 = 100
    // touches the right face, while 105.5 - 5 = 100.5 misses it. The corner case shows that this
    // is no sphere test: the centre (-105, 55) lies about 7.07 from the corner (-100, 50), more
    // than its radius of 5, yet the node counts as visible.
    const Case cases[] = {
        {0, 0, 1, true},
        {105, 0, 5, true},    // touches the right face
        {105.5f, 0, 5, false},
        {0, -55, 5, true},    // touches the bottom face
        {0, -55.5f, 5, false},
        {-105, 55, 5, true},  // touches a corner
        {-200, 0, 150, true}, // reaches over the box
    };
    for (const Case& c : cases)
        AddNode(c.x, c.y, c.r);
    int count = TestNodes(m_nodes, boxMin, boxMax, m_visible, &kRecordingDraw);
    int expected = 0;
    // Rejected nodes are reported too, in list order, so record i belongs to case i.
    ASSERT_EQ(std::size(cases), m_recorded.m_nodes.size());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(cases[i].visible, m_recorded.m_nodes[i].second) << i;
        EXPECT_EQ(m_nodes[i], m_recorded.m_nodes[i].first);
        expected += cases[i].visible;
    }
    EXPECT_EQ(expected, count);
    EXPECT_EQ((size_t)expected, m_visible.size());
}

TEST_F(CullingTest, InvertedBoxKeepsOnlyWhatSpansIt)
{
    // A culling size below 0 turns the box inside out: min > max on x and y.
    Vec3 min, max;
    // Gives min = 10 and max = -10 on x and y. A node passes when its low edge is at most max and
    // its high edge at least min: radius 5 fails since -5 > -10, radius 10 passes with equality on
    // both sides.
    CullBox(0, 0, -10, 480, 480, min, max);
    AddNode(0, 0, 5);  // spans neither
    AddNode(0, 0, 10); // touches both faces on both axes
    EXPECT_EQ(1, TestNodes(m_nodes, min, max, m_visible, nullptr));
    EXPECT_EQ(m_nodes[1], m_visible[0]);
}

TEST_F(CullingTest, WalkSplitsOverFullCellsAndSearchesTheNewChildren)
{
    // 100 nodes in four clusters: the root holds them all until the walk asks
    // for its bounds with splitting allowed.
    for (int i = 0; i < 100; ++i)
        AddNode((i % 2 ? 500.0f : -500.0f) + (float)(i % 7), (i % 4 < 2 ? 500.0f : -500.0f) + (float)(i % 5),
                i % 3 ? 1.0f : 3.0f);
    // Inserting alone never split the root, so the split seen after the query is the walk's own
    // work.
    ASSERT_FALSE(m_root.m_issplit);
    ASSERT_EQ(100u, m_root.m_nodes.size());

    QueryBox(&m_root, Vec3(-2000, -2000, -10), Vec3(2000, 2000, 10), m_candidates, &kRecordingVisitor);
    EXPECT_TRUE(m_root.m_issplit);
    // Every node is found once, through the cells created in this same walk.
    EXPECT_EQ(100u, m_candidates.size());
    std::vector<Node*> sorted = m_candidates;
    // Sorting brings equal pointers together, so adjacent_find would expose a node found twice.
    // With the count of 100, this proves that each node was found exactly once.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
    EXPECT_GT(m_recorded.m_cells.size(), 1u);
    // The query box reaches 2000 while the clusters end near 509, so no visited cell can be
    // reported as missed.
    for (const auto& cell : m_recorded.m_cells)
        EXPECT_TRUE(cell.second);
}

TEST_F(CullingTest, MissedCellSplitsItsChildrenWithoutSearchingThem)
{
    // 200 scattered nodes: the root splits into children of about 50 nodes,
    // each over-full. A box that misses the whole world reports only the root,
    // yet every over-full child is split by the same walk.
    srandom(5);
    // The fixed seed repeats the same layout on every run. No node reaches beyond y = 1002, far
    // below the query box that starts at 5000.
    for (int i = 0; i < 200; ++i)
        AddNode((float)(random() % 2000) - 1000, (float)(random() % 2000) - 1000, i % 2 ? 1.0f : 3.0f);
    QueryBox(&m_root, Vec3(0, 5000, -10), Vec3(10, 5010, 10), m_candidates, &kRecordingVisitor);
    ASSERT_EQ(1u, m_recorded.m_cells.size());
    EXPECT_FALSE(m_recorded.m_cells[0].second);
    EXPECT_TRUE(m_candidates.empty());
    ASSERT_TRUE(m_root.m_issplit);
    int split = 0;
    for (Octree* child : m_root.m_children)
    {
        if (!child)
            continue;
        EXPECT_TRUE(child->m_issplit || child->m_nodes.size() <= (size_t)Octree::SPLIT_THRESHOLD);
        split += child->m_issplit;
        // The grandchildren were not visited: nothing asked them to split.
        for (Octree* grandchild : child->m_children)
            EXPECT_TRUE(!grandchild || !grandchild->m_issplit);
    }
    // Without this lower bound the loop would also pass if no child had been over-full, and would
    // then show nothing about splitting.
    EXPECT_GE(split, 2);
}

TEST_F(CullingTest, CellTouchingTheBoxIsSearched)
{
    AddNode(0, 0, 5); // the root's box is -5..5
    QueryBox(&m_root, Vec3(5, -1, -1), Vec3(8, 1, 1), m_candidates, &kRecordingVisitor);
    ASSERT_EQ(1u, m_recorded.m_cells.size());
    EXPECT_TRUE(m_recorded.m_cells[0].second);
    EXPECT_EQ(Vec3(-5, -5, -5), m_recorded.m_boxes[0].first);
    EXPECT_EQ(1u, m_candidates.size());
    m_candidates.clear();
    QueryBox(&m_root, Vec3(5.01f, -1, -1), Vec3(8, 1, 1), m_candidates, &kRecordingVisitor);
    // The record is not cleared between the two walks, so the second report of the root is at
    // index 1. Its box ends at x = 5, just short of 5.01.
    EXPECT_FALSE(m_recorded.m_cells[1].second);
    EXPECT_TRUE(m_candidates.empty());
}

TEST_F(CullingTest, WalkUsesRecomputedBoxesAfterMoves)
{
    // A node moved away leaves a stale box; the walk must not miss it where it
    // is now nor find it where it was.
    srandom(3);
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 400, 400.0f);
    // A first walk over the whole world gets the cell boxes computed, so that the move below has
    // something to make stale.
    QueryBox(&m_root, Vec3(-1e6f, -1e6f, -1e6f), Vec3(1e6f, 1e6f, 1e6f), m_candidates, nullptr);
    Node* node = m_nodes[17];
    Vec3 oldpos = node->m_pos;
    float r = node->GetRadius(true);
    // The removal is given the old position and radius and comes before SetPosition, so the node
    // leaves the cell under the box it was indexed with.
    node->m_cell->Remove(node, oldpos, r);
    node->SetPosition(Vec3(3000, 3000, 0));
    m_root.Insert(node);
    m_candidates.clear();
    QueryBox(&m_root, Vec3(2990, 2990, -1), Vec3(3010, 3010, 1), m_candidates, nullptr);
    EXPECT_EQ(1, std::count(m_candidates.begin(), m_candidates.end(), node));
    m_candidates.clear();
    m_visible.clear();
    QueryBox(&m_root, oldpos, oldpos, m_candidates, nullptr);
    // The walk only narrows the choice to whole cells, so the moved node could still be a
    // candidate through a cell that lists it. Only the exact test decides whether it is at the old
    // point.
    TestNodes(m_candidates, oldpos, oldpos, m_visible, nullptr);
    EXPECT_EQ(0, std::count(m_visible.begin(), m_visible.end(), node));
}

TEST_F(CullingTest, OctreePassFindsExactlyWhatBruteForceFinds)
{
    srandom(11);
    PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, 3000, 2000.0f);
    std::vector<Node*> bruteVisible;
    for (int trial = 0; trial < 40; ++trial)
    {
        float cx = (float)(random() % 2400) - 1100, cy = (float)(random() % 2400) - 1100;
        float size = (float)(random() % 300);
        Vec3 min, max;
        CullBox(cx, cy, size, 640, 480, min, max);
        // Both passes see the same world and box. Their visible lists are kept apart and sorted,
        // since the two passes may find the nodes in different orders.
        CullStats octree = CullingPass(true, m_root, m_nodes, min, max, m_candidates, m_visible, nullptr);
        CullStats brute = CullingPass(false, m_root, m_nodes, min, max, m_candidates, bruteVisible, nullptr);
        std::sort(m_visible.begin(), m_visible.end());
        std::sort(bruteVisible.begin(), bruteVisible.end());
        ASSERT_EQ(bruteVisible, m_visible) << trial;
        EXPECT_EQ(brute.m_visible, octree.m_visible);
        // Read after the brute-force pass, so this also requires that pass to leave the candidates
        // of the octree pass untouched.
        EXPECT_EQ((int)m_candidates.size(), octree.m_workingSet);
        EXPECT_LE(octree.m_visible, octree.m_workingSet);
        EXPECT_EQ(3000, brute.m_workingSet);
        EXPECT_EQ(0, brute.m_octreeTime);
        int32_t micros = 0;
        // Runs after the comparisons, so the next trial queries the world as the shuffle left it,
        // not one already settled by a walk.
        ShuffleNodes(m_root, m_nodes, micros);
    }
}

TEST_F(CullingTest, PassFiguresComeFromThePassItself)
{
    AddNode(0, 0, 2);
    AddNode(1000, 0, 2);
    Vec3 min(-10, -10, -10), max(10, 10, 10);
    CullStats brute = CullingPass(false, m_root, m_nodes, min, max, m_candidates, m_visible, &kRecordingDraw);
    EXPECT_FALSE(brute.m_octree);
    EXPECT_EQ(2, brute.m_total);
    EXPECT_EQ(2, brute.m_workingSet);
    EXPECT_EQ(1, brute.m_visible);
    EXPECT_EQ(2u, m_recorded.m_nodes.size()); // every node drawn in brute force
    m_recorded.m_nodes.clear();
    CullStats octree = CullingPass(true, m_root, m_nodes, min, max, m_candidates, m_visible, &kRecordingDraw);
    EXPECT_TRUE(octree.m_octree);
    EXPECT_EQ(2, octree.m_workingSet); // one unsplit root: both are candidates
    EXPECT_EQ(1, octree.m_visible);
    EXPECT_EQ(1u, m_visible.size());   // emptied before the pass
    EXPECT_GE(octree.m_octreeTime, 0);
    EXPECT_GE(octree.m_testTime, 0);
}

TEST(Overlay, RightEdgeUsesIntegerDivisions)
{
    // 2400 * 640 / 480 = 3200, then 5 * 3200 / 3 = 5333 after truncation, less 120 gives 5213. The
    // order of the divisions matters: for 641 by 479 the first quotient is cut to 3211, which
    // leads to 5231. A height of 0 divides by 1.
    EXPECT_EQ(5213, OverlayRight(640, 480));
    EXPECT_EQ((5 * ((2400 * 641) / 479)) / 3 - 120, OverlayRight(641, 479));
    EXPECT_EQ((5 * (2400 * 640)) / 3 - 120, OverlayRight(640, 0));
}

namespace
{
std::string Texts(const Overlay& overlay)
{
    std::string all;
    for (int i = 0; i < overlay.m_count; ++i)
    {
        const OverlayText& t = overlay.m_texts[i];
        // Writes one line per text as row@x, in array order, so a comparison also checks the order
        // of the texts.
        all += std::to_string(t.m_row) + "@" + std::to_string(t.m_x) + " " + t.m_text + "\n";
    }
    return all;
}
} // namespace

TEST(Overlay, TextsForEachState)
{
    struct Case
    {
        const char* name;
        CullStats stats;
        bool paused;
        int32_t shuffle;
        const char* expected;
    };
    // The figures in stats are the octree flag, octree time, test time, working set, visible and
    // total, with times in microseconds. The working set is shown as a share of the total and the
    // efficiency as visible over working set: 2 of 8 gives 25%. An empty world shows neither
    // percentage, and the shuffle time appears only when not paused.
    const Case cases[] = {
        {"empty world, brute force, paused", {false, 0, 0, 0, 0, 0}, true, 0,
         "0@0 Brute-force\n0@2085 Working set: 0/0\n1@0 Visible: 0\n1@2085 Exact test: 0.00ms\n"
         "1@3909 Total=0.00ms\n"},
        {"empty world, octree, running", {true, 1500, 20, 0, 0, 0}, false, 12345,
         "0@0 Octree  1.50ms\n0@2085 Working set: 0/0\n1@0 Visible: 0\n1@2085 Exact test: 0.02ms\n"
         "1@3909 Total=1.52ms\n2@0 Shuffle time: 12.35ms\n"},
        {"brute force: all of the world, share visible", {false, 0, 2500, 8, 2, 8}, true, 0,
         "0@0 Brute-force\n0@2085 Working set: 8/8 (100%)\n1@0 Visible: 2\n1@2085 Exact test: 2.50ms\n"
         "1@3909 Total=2.50ms\n2@2085 Cull Efficiency: 25.000%\n"},
        {"octree, nothing visible", {true, 10, 10, 3, 0, 1000}, true, 0,
         "0@0 Octree  0.01ms\n0@2085 Working set: 3/1000 (0%)\n1@0 Visible: 0\n1@2085 Exact test: 0.01ms\n"
         "1@3909 Total=0.02ms\n2@2085 Cull Efficiency: 0.000%\n"},
        {"octree, duplicates make the set exceed the world", {true, 0, 0, 3, 3, 2}, false, 7,
         "0@0 Octree  0.00ms\n0@2085 Working set: 3/2 (150%)\n1@0 Visible: 3\n1@2085 Exact test: 0.00ms\n"
         "1@3909 Total=0.00ms\n2@0 Shuffle time: 0.01ms\n2@2085 Cull Efficiency: 100.000%\n"},
    };
    for (const Case& c : cases)
    {
        Overlay overlay;
        BuildOverlay(c.stats, c.paused, c.shuffle, 5213, overlay);
        EXPECT_EQ(c.expected, Texts(overlay)) << c.name;
    }
}

// Every text 100 units a character: the figures of a large world push their
// right neighbours along, never into them; texts of other rows stay put.
TEST(Overlay, SpacingKeepsFiguresApart)
{
    Overlay overlay;
    BuildOverlay({true, 123456789, 98765432, 111000, 111000, 111000}, false, 1234567890, 2000, overlay);
    SpaceOverlay(overlay, [](const char* text) { return 100 * (int)strlen(text); }, 50);
    // Each neighbour starts at the previous x plus the text width plus the gap of 50. In row 1,
    // "Visible: 111000" has 15 characters, so the next text starts at 1550; that one has 22, and
    // 1550 + 2200 + 50 = 3800.
    EXPECT_EQ("0@0 Octree  123456.79ms\n0@1950 Working set: 111000/111000 (100%)\n"
              "1@0 Visible: 111000\n1@1550 Exact test: 98765.43ms\n1@3800 Total=222222.22ms\n"
              "2@0 Shuffle time: 1234567.89ms\n2@2650 Cull Efficiency: 100.000%\n",
              Texts(overlay));
    for (int i = 1; i < overlay.m_count; ++i)
    {
        const OverlayText& a = overlay.m_texts[i - 1];
        const OverlayText& b = overlay.m_texts[i];
        if (a.m_row == b.m_row)
        {
            EXPECT_GE(b.m_x, a.m_x + 100 * (int)strlen(a.m_text) + 50) << b.m_text;
        }
    }
}

TEST(Overlay, FrameRateIsAnExponentialAverage)
{
    EXPECT_FLOAT_EQ(1000.0f, UpdateFps(0, true, 1000));
    // The old rate weighs 0.7 and the new frame 0.3. A frame of 400000 microseconds is 2.5 per
    // second and so adds 0.75 in the next check. The first frame has no history and sets the rate
    // directly.
    EXPECT_FLOAT_EQ(0.7f * 1000 + 300, UpdateFps(1000, false, 1000));
    EXPECT_FLOAT_EQ(0.7f * 50 + 0.75f, UpdateFps(50, false, 400000));
    // A frame shorter than the clock's resolution counts as one microsecond.
    EXPECT_FLOAT_EQ(1000000.0f, UpdateFps(0, true, 0));
}
