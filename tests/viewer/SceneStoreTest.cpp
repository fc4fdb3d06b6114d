// A dump loaded into a Scene object: no window, no viewer state.
#include "viewer/Scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Loads the text as a dump into scene; the messages ReportSceneLoad prints
// on standard error come back.
std::string Load(const std::string& text, Scene* scene)
{
    char path[] = "/tmp/scene-store-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    SceneLoad load;
    LoadScene(path, scene, &load);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ReportSceneLoad(load));
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    unlink(path);
    // The path is a temporary name: messages are compared without it.
    for (size_t at; (at = err.find(path)) != std::string::npos;)
        err.replace(at, strlen(path), "DUMP");
    return err;
}

void ExpectVec(const Vec3& v, float x, float y, float z)
{
    EXPECT_FLOAT_EQ(v.x, x);
    EXPECT_FLOAT_EQ(v.y, y);
    EXPECT_FLOAT_EQ(v.z, z);
}

TEST(SceneStore, KindBoundsTakeTheLeastAndMostOfEveryRecord)
{
    // Two records of each kind, the second below the first on x, above it
    // on y and z, and the reverse: each bound comes from either record.
    Scene scene;
    Load("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 4 -1 -6 5 1 -5\n"
         "abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 0 -4 -2 3 -2\n"
         "node 1 2 -8 1\n"
         "node -4 -5 -20 2\n"
         "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -9 -1 -6 -8 1 -4\n"
         "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 7 -1 -6 8 1 -4\n",
         &scene);
    ExpectVec(scene.m_kindMin[DUMP_ABB], -3, -1, -6);
    ExpectVec(scene.m_kindMax[DUMP_ABB], 5, 3, -2);
    ExpectVec(scene.m_kindMin[DUMP_NODE], -6, -7, -22);
    ExpectVec(scene.m_kindMax[DUMP_NODE], 2, 3, -7);
    ExpectVec(scene.m_kindMin[DUMP_REJ], -9, -1, -6);
    ExpectVec(scene.m_kindMax[DUMP_REJ], 8, 1, -4);
    EXPECT_TRUE(scene.m_kindBounded[DUMP_ABB] && scene.m_kindBounded[DUMP_NODE] && scene.m_kindBounded[DUMP_REJ]);
    EXPECT_FALSE(scene.m_kindBounded[DUMP_PTL]);
    EXPECT_FLOAT_EQ(scene.m_extent, 8);
}

TEST(SceneStore, ANegativeRadiusBoundsAsItsMagnitudeDrawsAsDumpedAndIsNamedOnce)
{
    Scene scene;
    std::string err = Load("node 1 2 -8 1\n"
                           "node 0 0 -10 -2\n"
                           "tiny 0 0 -10 -0.5\n"
                           "ptl 3 3 -3 -200\n",
                           &scene);
    EXPECT_EQ(err, "DUMP: spheres with a negative radius are drawn with its magnitude, the first: "
                   "Record 2, byte 14: node 0 0 -10 -2\n");
    ASSERT_EQ(scene.m_kinds[DUMP_NODE].Size(), 2u);
    EXPECT_FLOAT_EQ(BoundOf(scene, DUMP_NODE, 1)[3], 2);
    EXPECT_FLOAT_EQ(SphereRadius(scene, DUMP_NODE, 1), -2);
    EXPECT_FLOAT_EQ(SphereRadius(scene, DUMP_NODE, 0), 1);
    EXPECT_FLOAT_EQ(SphereRadius(scene, DUMP_TINY, 0), -0.5f);
    // -200 is below the drawing limit, so drawn, with radius 200.
    ASSERT_EQ(scene.m_kinds[DUMP_PTL].Size(), 1u);
    EXPECT_FLOAT_EQ(BoundOf(scene, DUMP_PTL, 0)[3], 200);
    ExpectVec(scene.m_kindMin[DUMP_NODE], -2, -2, -12);
    ExpectVec(scene.m_kindMax[DUMP_NODE], 2, 3, -7);
    EXPECT_EQ(SceneRecordText(scene, DUMP_NODE, 1), "Record 2, byte 14: node 0 0 -10 -2");
    // Only positive radii: no message.
    EXPECT_EQ(Load("node 1 2 -8 1\n", &scene), "");
}

TEST(SceneStore, ASceneLoadsAgainInPlaceAndTwoScenesAreApart)
{
    Scene first, second;
    Load("node 1 2 -8 1\nnode 1 2 -9 1\n", &first);
    Load("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 4 -1 -6 5 1 -5\n", &second);
    EXPECT_EQ(first.Records(), 2u);
    EXPECT_EQ(second.Records(), 1u);
    Load("node 7 7 -7 1\n", &first);
    EXPECT_EQ(first.Records(), 1u);
    EXPECT_EQ(SceneRecordText(first, DUMP_NODE, 0), "Record 1, byte 0: node 7 7 -7 1");
    EXPECT_FALSE(first.m_kindBounded[DUMP_ABB]);
    EXPECT_EQ(second.Records(), 1u);
}

} // namespace
