// The benchmark panel without a window: its figures, its cross-check, its
// budget, and that it leaves the world as it found it.
#include "app/Culling.h"
#include "app/Panel.h"
#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace octree_engine;

namespace
{

// A world as a populate key makes it, from random()'s unseeded sequence.
struct World
{
    Octree m_root{nullptr};
    std::vector<Node*> m_nodes;
    GeoImage* m_terrain = MakeTerrain();
    Vec3 m_min, m_max;

    explicit World(int count, float cullSize = 100)
    {
        srandom(1);
        PopulateNodes(m_root, m_nodes, m_terrain, 0, 0, count, (float)count);
        CullBox(0, 0, cullSize, 640, 480, m_min, m_max);
    }
    ~World()
    {
        DeleteWorkloadNodes(m_root, m_nodes);
        delete m_terrain;
    }
    int Shuffle()
    {
        int32_t micros = 0;
        ShuffleNodes(m_root, m_nodes, micros);
        return micros;
    }
    int BruteVisible()
    {
        std::vector<Node*> candidates, visible;
        return CullingPass(false, m_root, m_nodes, m_min, m_max, candidates, visible, nullptr).m_visible;
    }
};

std::string ReadAll(FILE* file)
{
    rewind(file);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

} // namespace

TEST(PanelSeries, MedianTakesTheLatestValuesAcrossTheWrap)
{
    PanelSeries s;
    EXPECT_EQ(0, s.Median(PANEL_WINDOW));
    for (int i = 1; i <= 3; ++i)
        s.Add((float)i);
    EXPECT_EQ(2, s.Median(PANEL_WINDOW));
    s.Add(10);
    EXPECT_EQ(2.5f, s.Median(PANEL_WINDOW)); // 1 2 3 10
    EXPECT_EQ(10, s.Back(0));
    EXPECT_EQ(1, s.Back(3));
    // Past the history's length the oldest values go; the median is over
    // the latest only: 60 values of 1000 after 400 of 1.
    PanelSeries t;
    for (int i = 0; i < 400; ++i)
        t.Add(1);
    for (int i = 0; i < PANEL_WINDOW; ++i)
        t.Add(1000);
    EXPECT_EQ(PANEL_HISTORY, t.m_count);
    EXPECT_EQ(1000, t.Median(PANEL_WINDOW));
    EXPECT_EQ(1, t.Back(PANEL_WINDOW));
    EXPECT_EQ(1, t.Median(PANEL_HISTORY)); // 240 ones, 60 of 1000
}

// Every contender finds what brute force finds, frame after frame, while
// the world moves; the per-move figures appear once nodes have moved.
TEST(Panel, EveryContenderAgreesWithBruteForceWhileTheWorldMoves)
{
    for (int count : {1, 1000, 10000})
    {
        World world(count, count == 1 ? 1000 : 300);
        Panel panel;
        for (int frame = 0; frame < 8; ++frame)
        {
            if (frame > 0)
                world.Shuffle();
            PanelMeasure(panel, world.m_nodes, world.m_terrain, world.m_min, world.m_max, nullptr);
            int brute = world.BruteVisible();
            for (const PanelContender& c : panel.m_contenders)
            {
                ASSERT_TRUE(c.m_active) << c.m_name;
                EXPECT_EQ(brute, c.m_visible) << c.m_name << ", " << count << " nodes, frame " << frame;
                EXPECT_FALSE(c.m_mismatch) << c.m_name;
            }
        }
        EXPECT_GT(panel.m_contenders[PANEL_BRUTE].m_visible, 0) << count;
        EXPECT_EQ(8, panel.m_measured);
        EXPECT_EQ(8, panel.m_contenders[PANEL_OCTREE].m_pass.m_count);
        // The first frame took the world in: no moves are timed for it.
        EXPECT_EQ(7, panel.m_contenders[PANEL_OCTREE].m_move.m_count) << count;
        EXPECT_EQ(7, panel.m_contenders[PANEL_TUNED].m_move.m_count) << count;
        EXPECT_EQ(0, panel.m_contenders[PANEL_BRUTE].m_move.m_count);
        EXPECT_GT(panel.m_moves, 0);
        EXPECT_LE(panel.m_moves, std::min(count, SHUFFLE_MOVES));
    }
}

// Many frames' moves at once (the frames the panel skips), a world that
// grows, a radius that grows without a move: the indexes follow all of it.
TEST(Panel, FollowsGatheredMovesGrowthAndRadiusChanges)
{
    World world(3000, 400);
    Panel panel;
    PanelMeasure(panel, world.m_nodes, world.m_terrain, world.m_min, world.m_max, nullptr);
    for (int frame = 0; frame < 5; ++frame)
        world.Shuffle();
    PanelMeasure(panel, world.m_nodes, world.m_terrain, world.m_min, world.m_max, nullptr);
    // 5000 moves among 3000 nodes: more than a batch moved, and the octree's
    // figure covers the last batch only.
    EXPECT_GT(panel.m_moves, SHUFFLE_MOVES);
    EXPECT_EQ(panel.m_contenders[PANEL_BRUTE].m_visible, world.BruteVisible());

    PopulateNodes(world.m_root, world.m_nodes, world.m_terrain, 0, 0, 500, 300);
    PanelMeasure(panel, world.m_nodes, world.m_terrain, world.m_min, world.m_max, nullptr);
    EXPECT_EQ(3500, panel.m_nodes);
    EXPECT_EQ(0, panel.m_moves);

    // A far child widens a node beside the box until it reaches in.
    Node* near = nullptr;
    for (Node* n : world.m_nodes)
    {
        if (!NodeInBox(n, world.m_min, world.m_max) && n->m_pos.x > world.m_max.x &&
            n->m_pos.x < world.m_max.x + 50 && n->m_pos.y > world.m_min.y && n->m_pos.y < world.m_max.y)
            near = n;
    }
    ASSERT_NE(nullptr, near);
    Node* child = new Node(world.m_terrain);
    near->AddChild("far", child);
    child->SetPosition(Vec3(60, 0, 0));
    RelocateNode(world.m_root, near, near->m_pos);
    ASSERT_TRUE(NodeInBox(near, world.m_min, world.m_max));
    PanelMeasure(panel, world.m_nodes, world.m_terrain, world.m_min, world.m_max, nullptr);
    int brute = world.BruteVisible();
    for (const PanelContender& c : panel.m_contenders)
    {
        if (c.m_active)
        {
            EXPECT_EQ(brute, c.m_visible) << c.m_name;
        }
    }
}

// The panel works on copies and indexes of its own: the world's tree, its
// nodes and random()'s sequence are as they would be without it.
TEST(Panel, LeavesTheWorldTheTreeAndRandomAsTheyWere)
{
    World plain(5000), watched(5000);
    Panel panel;
    for (int frame = 0; frame < 6; ++frame)
    {
        srandom(100 + frame);
        plain.Shuffle();
        long plainNext = random();
        srandom(100 + frame);
        watched.Shuffle();
        PanelMeasure(panel, watched.m_nodes, watched.m_terrain, watched.m_min, watched.m_max, nullptr);
        EXPECT_EQ(plainNext, random()) << frame;
    }
    for (size_t i = 0; i < plain.m_nodes.size(); ++i)
        ASSERT_EQ(plain.m_nodes[i]->m_pos, watched.m_nodes[i]->m_pos) << i;
    const Octree* a = &plain.m_root;
    const Octree* b = &watched.m_root;
    TreeStats sa = GetTreeStats(a), sb = GetTreeStats(b);
    EXPECT_EQ(sa.m_cells, sb.m_cells);
    EXPECT_EQ(sa.m_staleBoxes, sb.m_staleBoxes);
    EXPECT_EQ(sa.m_cellsAtDepth, sb.m_cellsAtDepth);
    EXPECT_EQ(sa.m_nodesAtDepth, sb.m_nodesAtDepth);
}

TEST(Panel, MismatchIsFlaggedEveryFrameAndSaidOnce)
{
    Panel panel;
    panel.m_nodes = 1000;
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    struct Frame
    {
        int visible[PANEL_CONTENDERS];
        bool rtreeActive;
        bool mismatch[PANEL_CONTENDERS];
    };
    const Frame frames[] = {
        {{5, 5, 5, 5, 5}, true, {false, false, false, false, false}},
        {{4, 5, 5, 6, 5}, true, {true, false, false, true, false}},
        {{4, 5, 5, 5, 5}, true, {true, false, false, false, false}},  // the octree again: not said again
        {{5, 5, 5, 5, 0}, false, {false, false, false, false, false}}, // an R-tree not kept is not checked
    };
    for (const Frame& f : frames)
    {
        for (int i = 0; i < PANEL_CONTENDERS; ++i)
        {
            panel.m_contenders[i].m_visible = f.visible[i];
            panel.m_contenders[i].m_active = i != PANEL_RTREE || f.rtreeActive;
        }
        PanelCheck(panel, out);
        for (int i = 0; i < PANEL_CONTENDERS; ++i)
            EXPECT_EQ(f.mismatch[i], panel.m_contenders[i].m_mismatch) << panel.m_contenders[i].m_name;
    }
    std::string text = ReadAll(out);
    fclose(out);
    EXPECT_EQ("Benchmark panel: octree found 4 visible where brute force found 5, 1000 nodes (said once)\n"
              "Benchmark panel: tuned-grid found 6 visible where brute force found 5, 1000 nodes (said once)\n",
              text);
}

TEST(Panel, DueHoldsThePanelToItsShareOfTheTime)
{
    Panel panel;
    EXPECT_TRUE(PanelDue(panel, 0)); // nothing measured yet
    panel.m_measured = 1;
    panel.m_lastEnd = 1000;
    panel.m_lastCost = 500; // due (PANEL_SHARE_INVERSE - 1) * 500 = 2000 us after its end
    struct Case
    {
        double now;
        bool due;
    };
    for (const Case& c : {Case{1000, false}, Case{2999, false}, Case{3000, true}, Case{90000, true}})
        EXPECT_EQ(c.due, PanelDue(panel, c.now)) << c.now;
    panel.m_lastCost = 10 * PANEL_MAX_WAIT; // a huge frame still lets one through a second
    EXPECT_FALSE(PanelDue(panel, 1000 + PANEL_MAX_WAIT - 1));
    EXPECT_TRUE(PanelDue(panel, 1000 + PANEL_MAX_WAIT));
}

// The R-tree is kept up to its limit only; the summary names what ran.
TEST(Panel, SummaryNamesEveryContenderThatRan)
{
    World small(2000, 300);
    Panel panel;
    for (int frame = 0; frame < 3; ++frame)
    {
        small.Shuffle();
        PanelMeasure(panel, small.m_nodes, small.m_terrain, small.m_min, small.m_max, nullptr);
    }
    panel.m_drawn = 5;
    std::string line = PanelSummary(panel);
    EXPECT_EQ(0u, line.find("Benchmark panel: 2000 nodes, median of 3 frames (5 drawn): octree "));
    for (const char* part : {" us/pass ", " us/move, brute-force ", " us/pass, compact-scan ", ", tuned-grid ",
                             ", R-tree ", "; visible "})
        EXPECT_NE(std::string::npos, line.find(part)) << part << " in " << line;
    EXPECT_EQ(std::string::npos, line.find("MISMATCH"));

    World large(PANEL_RTREE_MAX_NODES + 1, 300);
    Panel other;
    PanelMeasure(other, large.m_nodes, large.m_terrain, large.m_min, large.m_max, nullptr);
    EXPECT_FALSE(other.m_contenders[PANEL_RTREE].m_active);
    EXPECT_EQ(std::string::npos, PanelSummary(other).find("R-tree"));
    PanelFree(other);
    EXPECT_EQ(nullptr, other.m_peers);
}
