// The viewer's camera maths and recording path, on the globals, without a
// window.
#include "viewer/Viewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

class Camera : public ::testing::Test
{
  protected:
    void SetUp() override { ResetViewerState(); }
    void TearDown() override { ResetViewerState(); }

    static void Drag(unsigned buttons, int fromX, int fromY, int toX, int toY)
    {
        for (int b = 0; b < 3; ++b)
            if (buttons & (1u << b)) ApplyMouse(b, true, fromX, fromY);
        EXPECT_TRUE(ApplyDrag(toX, toY));
        for (int b = 0; b < 3; ++b)
            if (buttons & (1u << b)) ApplyMouse(b, false, fromX, fromY);
    }
};

void ExpectVec(const Vec3& v, float x, float y, float z, float tolerance = 1e-6f)
{
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

bool Finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

TEST_F(Camera, TwoForwardStepsFromTheStart)
{
    EXPECT_FALSE(ApplyKey('a'));
    EXPECT_FALSE(ApplyKey('a'));
    ExpectVec(g_eye, 0, 0, -0.2f);
    ExpectVec(ViewDirection(), 0, 0, -1);
    // The look-at point stays behind each step: the next press still finds
    // the same direction and steps 0.1 again.
    EXPECT_FALSE(ApplyKey('z'));
    ExpectVec(g_eye, 0, 0, -0.1f);
}

TEST_F(Camera, KeysOtherThanTheLowerCaseFiveOnlyReNormalise)
{
    for (unsigned char key : {'A', 'Z', 'P', 'R', 'Q', 'x', ' ', '\033'})
    {
        SCOPED_TRACE(key);
        ResetViewerState();
        g_eye = Vec3(1, 2, 3);
        g_lookAt = Vec3(1, 2, -2); // 5 away
        EXPECT_FALSE(ApplyKey(key));
        ExpectVec(g_eye, 1, 2, 3);
        ExpectVec(g_lookAt, 1, 2, 2);
        EXPECT_TRUE(g_paused);
        EXPECT_FALSE(g_recording);
    }
}

TEST_F(Camera, PauseRecordAndQuitKeys)
{
    EXPECT_FALSE(ApplyKey('p'));
    EXPECT_FALSE(g_paused);
    EXPECT_FALSE(ApplyKey('r'));
    EXPECT_TRUE(g_recording);
    EXPECT_FALSE(ApplyKey('r'));
    EXPECT_FALSE(g_recording);
    EXPECT_TRUE(ApplyKey('q'));
}

TEST_F(Camera, LeftDragOfOneWindowHeightTurns45Degrees)
{
    Drag(1, 100, 100, 100 + g_winHeight, 100);
    ExpectVec(g_eye, 0, 0, 0);
    ExpectVec(g_lookAt, 1, 0, -1);

    ResetViewerState();
    Drag(1, 100, 300, 100, 300 - g_winHeight);
    ExpectVec(g_lookAt, 0, 1, -1);
}

TEST_F(Camera, RightDragFliesAndTurnsSideways)
{
    Drag(4, 50, 200, 50, 100);
    ExpectVec(g_eye, 0, 0, -2);
    ExpectVec(g_lookAt, 0, 0, -3);

    ResetViewerState();
    Drag(4, 50, 200, 50 + g_winHeight, 200);
    ExpectVec(g_eye, 0, 0, 0);
    ExpectVec(g_lookAt, 1, 0, -1);
}

TEST_F(Camera, MiddleDragPansAHundredthPerPixel)
{
    Drag(2, 10, 10, 60, -20);
    ExpectVec(g_eye, 0.5f, 0.3f, 0);
    ExpectVec(g_lookAt, 0.5f, 0.3f, -1);
    ExpectVec(g_up, 0, 1, 0);
}

TEST_F(Camera, MotionAtTheAnchorIsSwallowed)
{
    ApplyMouse(0, true, 30, 40);
    EXPECT_FALSE(ApplyDrag(30, 40));
    ExpectVec(g_lookAt, 0, 0, -1);
    EXPECT_EQ(g_mouseButtons, 1u);
    ApplyMouse(2, true, 30, 40);
    EXPECT_EQ(g_mouseButtons, 5u);
    ApplyMouse(0, false, 31, 41);
    EXPECT_EQ(g_mouseButtons, 4u);
    EXPECT_EQ(g_mouseX, 31);
    EXPECT_EQ(g_mouseY, 41);
}

TEST_F(Camera, WheelStepsTheFieldOfViewWithinItsLimits)
{
    EXPECT_TRUE(ApplyMouse(3, true, 0, 0));
    EXPECT_EQ(g_fov, 55);
    EXPECT_TRUE(ApplyMouse(3, false, 0, 0));
    EXPECT_EQ(g_fov, 55);
    EXPECT_TRUE(ApplyMouse(4, true, 0, 0));
    EXPECT_TRUE(ApplyMouse(4, true, 0, 0));
    EXPECT_EQ(g_fov, 65);
    EXPECT_FALSE(ApplyMouse(1, true, 0, 0));
    EXPECT_EQ(g_fov, 65);

    for (int i = 0; i < 100; ++i)
        ApplyMouse(3, true, 0, 0);
    EXPECT_EQ(g_fov, 5);
    for (int i = 0; i < 100; ++i)
        ApplyMouse(4, true, 0, 0);
    EXPECT_EQ(g_fov, 175);
}

TEST_F(Camera, LookingStraightUpIsRefused)
{
    // Two look-up steps of one window height each would point the view
    // along (0, 1, 0), where the next step has no right axis.
    Drag(1, 0, 480, 0, 0);
    ExpectVec(ViewDirection(), 0, std::sqrt(0.5f), -std::sqrt(0.5f));
    Drag(1, 0, 480, 0, 0);
    ExpectVec(ViewDirection(), 0, std::sqrt(0.5f), -std::sqrt(0.5f));
    Drag(1, 0, 0, 10, 3);
    EXPECT_TRUE(Finite(g_lookAt));
    EXPECT_TRUE(Finite(g_eye));

    // Far beyond vertical in one step: the same.
    ResetViewerState();
    Drag(1, 0, 2000000000, 0, 0);
    ExpectVec(g_lookAt, 0, 0, -1);
}

TEST_F(Camera, EyeOnTheLookAtPointKeepsTheLastDirection)
{
    Drag(1, 0, 0, 480, 0); // now looking along (1, 0, -1)
    g_eye = Vec3(4, 5, 6);
    g_lookAt = g_eye;
    EXPECT_FALSE(ApplyKey('a'));
    EXPECT_TRUE(Finite(g_eye));
    ExpectVec(g_lookAt - g_eye, std::sqrt(0.5f) * 0.9f, 0, -std::sqrt(0.5f) * 0.9f);

    g_lookAt = g_eye;
    Drag(7, 0, 0, 5, 5);
    EXPECT_TRUE(Finite(g_eye));
    EXPECT_TRUE(Finite(g_lookAt));
    EXPECT_GT(Length(g_lookAt - g_eye), 0.5f);

    // A vertical view direction, however it came about, is replaced too.
    g_lookAt = g_eye + Vec3(0, -3, 0);
    Vec3 d = ViewDirection();
    EXPECT_TRUE(Finite(d));
    EXPECT_GT(Length(Cross(d, g_up)), 0.5f);
}

TEST_F(Camera, ZeroHeightWindowDragsStayFinite)
{
    g_winHeight = 0;
    Drag(5, 0, 0, 7, 9);
    EXPECT_TRUE(Finite(g_eye));
    EXPECT_TRUE(Finite(g_lookAt));
}

TEST_F(Camera, FlyStepPullsTheEyeTowardsTwiceTheCurvePoint)
{
    g_sceneExtent = 10;
    FlyStep();
    EXPECT_EQ(g_time, 1);
    // 0.2 * 10 * (sin 0.03, sin 0.011, cos 0.0301)
    ExpectVec(g_eye, 0.0599910f, 0.0219996f, 1.9990941f, 1e-6f);
    ExpectVec(g_lookAt, 0, 0, -0.9f);

    // Held at one point the eye would converge on twice it; along the curve
    // it stays within twice the extent of the origin on every axis.
    for (int i = 0; i < 2000; ++i)
    {
        FlyStep();
        ASSERT_LE(std::fabs(g_eye.x), 20.0f);
        ASSERT_LE(std::fabs(g_eye.y), 20.0f);
        ASSERT_LE(std::fabs(g_eye.z), 20.0f);
    }
    EXPECT_LT(Length(g_lookAt), 1e-6f);
}

TEST_F(Camera, FlyAroundAnEmptySceneShrinksToTheOriginSafely)
{
    g_eye = Vec3(3, 4, 5);
    for (int i = 0; i < 200; ++i)
        FlyStep();
    EXPECT_LT(Length(g_eye), 1e-6f);
    EXPECT_LT(Length(g_lookAt), 1e-6f);
    for (int i = 0; i < 2000; ++i)
        FlyStep(); // down among the denormals, where float lengths are 0
    EXPECT_NEAR(Length(ViewDirection()), 1, 1e-6);
    ApplyKey('a');
    Drag(1, 0, 0, 3, 4);
    EXPECT_TRUE(Finite(g_eye));
    EXPECT_TRUE(Finite(g_lookAt));
}

TEST(RecordPath, NameAndAtLeastFourDigits)
{
    EXPECT_EQ(RecordPath("./", "vis", 0), "./vis-0000.png");
    EXPECT_EQ(RecordPath("./", "vis", 1), "./vis-0001.png");
    EXPECT_EQ(RecordPath("/frames/", "run1", 9999), "/frames/run1-9999.png");
    EXPECT_EQ(RecordPath("/frames/", "run1", 10000), "/frames/run1-10000.png");
    std::string name(5000, 'n');
    EXPECT_EQ(RecordPath("./", name, 7), "./" + name + "-0007.png");
    EXPECT_EQ(RecordPath("./", "a b;$(x)'\"", 2), "./a b;$(x)'\"-0002.png");
}

} // namespace
