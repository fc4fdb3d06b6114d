// Start values of the application state. ctest runs every test in a process
// of its own, and this file comes first in the suite, so nothing has touched
// the state yet.
#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

using namespace octree_engine;

TEST(AppState, StartsEmptyPausedAndInBruteForce)
{
    EXPECT_EQ(nullptr, g_captureLog.m_file);
    EXPECT_EQ(nullptr, g_root.m_parent);
    EXPECT_TRUE(g_root.m_nodes.empty());
    EXPECT_TRUE(g_root.m_children.empty());
    EXPECT_TRUE(g_nodes.empty());
    EXPECT_TRUE(g_visible.empty());
    EXPECT_TRUE(g_replayPath.empty());
    EXPECT_EQ(nullptr, g_terrain);
    EXPECT_EQ(1, g_winWidth);
    EXPECT_EQ(1, g_winHeight);
    EXPECT_EQ(0.0f, g_viewX);
    EXPECT_EQ(0.0f, g_viewY);
    EXPECT_EQ(500.0f, g_viewZoom);
    EXPECT_EQ(100.0f, g_cullSize);
    EXPECT_FALSE(g_displayed);
    EXPECT_TRUE(g_paused);
    EXPECT_FALSE(g_useOctree);
    EXPECT_FALSE(g_showPanel);
    EXPECT_EQ(0.0f, g_density);
    EXPECT_EQ(0, g_panel.m_measured);
    EXPECT_EQ(nullptr, g_panel.m_peers);
    EXPECT_FALSE(g_forceRedraw);
    EXPECT_FALSE(g_recording);
    EXPECT_FALSE(g_replayRecord);
    EXPECT_EQ(0, g_shuffleTime);
    EXPECT_EQ(0, g_mouseButtons);
    EXPECT_EQ(0, g_frameIndex);
    EXPECT_EQ(0, g_frameTotal);
    EXPECT_EQ(nullptr, g_pixels);
    // The start time was read while the program started.
    int32_t since = MicrosBetween(g_startTime, NowMicros());
    EXPECT_GE(since, 0);
    EXPECT_LT(since, 60 * 1000000);
}

TEST(AppState, TerrainIsSharedAndHasRadiusZero)
{
    SetupTerrain();
    ASSERT_NE(nullptr, g_terrain);
    EXPECT_EQ(0.0f, g_terrain->m_radius);
    Populate(3, 10.0f);
    ASSERT_EQ(3u, g_nodes.size());
    for (Node* node : g_nodes)
        EXPECT_EQ(g_terrain, node->m_image);
    EXPECT_EQ(3u, g_root.m_nodes.size());
    DeleteWorkloadNodes(g_root, g_nodes);
}

// With --density the keys' squares grow as the root of their counts, so every
// key fills the world at the one density; without it each key keeps its own.
TEST(AppState, KeySpreadGivesOneDensityWhateverTheCount)
{
    EXPECT_EQ(100000.0f, KeySpread(100000, 100000.0f));
    EXPECT_EQ(1.0f, KeySpread(1, 1.0f));
    g_density = 1000;
    for (int count : {1, 1000, 10000, 100000})
    {
        float side = KeySpread(count, (float)count);
        EXPECT_NEAR(1000.0, count / (side / 1000.0 * side / 1000.0), 0.01) << count;
    }
    EXPECT_FLOAT_EQ(10000.0f, KeySpread(100000, 100000.0f));
    g_density = 0;
}
