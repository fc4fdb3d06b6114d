// The viewer's camera maths and recording path, on the globals, without a
// window.
#include "viewer/Viewer.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(Camera, StepsOfAnySizeKeepFacingForward)
{
    // Above a step of 1 the eye used to pass the look-at point and turn round.
    for (int doublings : {0, 4, 10})
    {
        SCOPED_TRACE(doublings);
        ResetViewerState();
        for (int i = 0; i < doublings; ++i)
            ApplyKey('+');
        float step = g_step;
        ApplyKey('a');
        ApplyKey('a');
        ExpectVec(g_eye, 0, 0, -2 * step, 1e-4f * step);
        ExpectVec(ViewDirection(), 0, 0, -1);
        ApplyKey('z');
        ExpectVec(g_eye, 0, 0, -step, 1e-4f * step);
        ExpectVec(ViewDirection(), 0, 0, -1);
    }
}

TEST_F(Camera, UpperCaseAndUnboundKeysOnlyReNormalise)
{
    for (unsigned char key : {'A', 'Z', 'P', 'R', 'Q', 'H', 'F', 'L', 'x', ' ', '='})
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
        EXPECT_FALSE(g_showHelp);
        EXPECT_FALSE(g_showLegend);
        EXPECT_EQ(g_step, VIEW_STEP_START);
        EXPECT_EQ(g_fov, 60);
    }
    // Special keys without a binding: the same.
    ResetViewerState();
    g_lookAt = Vec3(0, 0, -4);
    ApplySpecialKey(2); // F2
    ExpectVec(g_lookAt, 0, 0, -1);
    EXPECT_FALSE(g_showHelp);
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
    EXPECT_TRUE(ApplyKey(27)) << "Esc quits like q";
}

TEST_F(Camera, HelpAndLegendToggle)
{
    EXPECT_FALSE(g_showHelp);
    EXPECT_FALSE(g_showLegend);
    EXPECT_FALSE(ApplyKey('h'));
    EXPECT_TRUE(g_showHelp);
    ApplySpecialKey(VIEW_KEY_F1);
    EXPECT_FALSE(g_showHelp);
    ApplySpecialKey(VIEW_KEY_F1);
    EXPECT_TRUE(g_showHelp);
    EXPECT_FALSE(ApplyKey('l'));
    EXPECT_TRUE(g_showLegend);
    EXPECT_FALSE(ApplyKey('l'));
    EXPECT_FALSE(g_showLegend);
    ExpectVec(g_eye, 0, 0, 0);
    ExpectVec(g_lookAt, 0, 0, -1);
}

TEST_F(Camera, PlusAndMinusScaleTheStepOfTheKeysAndTheDrags)
{
    struct Case
    {
        const char* m_keys;
        float m_step;
    } cases[] = {
        {"", 0.1f}, {"+", 0.2f}, {"++", 0.4f}, {"-", 0.05f}, {"--+", 0.05f}, {"+-", 0.1f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_keys);
        ResetViewerState();
        for (const char* k = c.m_keys; *k; ++k)
            EXPECT_FALSE(ApplyKey((unsigned char)*k));
        EXPECT_FLOAT_EQ(g_step, c.m_step);
        ApplyKey('a');
        ApplyKey('a');
        ExpectVec(g_eye, 0, 0, -2 * c.m_step);
        ApplyKey('z');
        ExpectVec(g_eye, 0, 0, -c.m_step);

        // Pan: a tenth of the step per pixel; fly: a fifth.
        g_eye = Vec3(0, 0, 0);
        g_lookAt = Vec3(0, 0, -1);
        Drag(2, 10, 10, 60, 10);
        ExpectVec(g_eye, 50 * c.m_step / 10, 0, 0, 1e-5f);
        g_eye = Vec3(0, 0, 0);
        g_lookAt = Vec3(0, 0, -1);
        Drag(4, 50, 200, 50, 100);
        ExpectVec(g_eye, 0, 0, -100 * c.m_step / 5, 1e-5f);
        // Looking around turns by the same angle whatever the step.
        ResetView();
        Drag(1, 100, 100, 100 + g_winHeight, 100);
        ExpectVec(g_lookAt, 1, 0, -1);
    }

    // The step stays within its limits however often the keys are pressed.
    for (int i = 0; i < 100; ++i)
        ApplyKey('+');
    EXPECT_EQ(g_step, VIEW_STEP_MAX);
    for (int i = 0; i < 100; ++i)
        ApplyKey('-');
    EXPECT_EQ(g_step, VIEW_STEP_MIN);
    EXPECT_GT(g_step, 0);
}

TEST_F(Camera, HomeReturnsToTheStartViewAndKeepsTheSettings)
{
    ApplyKey('+');
    ApplyKey('l');
    ApplyKey('p');
    Drag(1, 0, 0, 200, 100);
    Drag(2, 0, 0, 30, 70);
    ApplyKey('a');
    ApplyMouse(3, true, 0, 0);
    ASSERT_NE(g_eye, Vec3(0, 0, 0));
    ApplySpecialKey(VIEW_KEY_HOME);
    ExpectVec(g_eye, 0, 0, 0);
    ExpectVec(g_lookAt, 0, 0, -1);
    ExpectVec(ViewDirection(), 0, 0, -1);
    EXPECT_EQ(g_fov, 60);
    EXPECT_FLOAT_EQ(g_step, 0.2f);
    EXPECT_TRUE(g_showLegend);
    EXPECT_FALSE(g_paused);
    // From there a step is a step from the start.
    ApplyKey('a');
    ExpectVec(g_eye, 0, 0, -0.2f);
}

// Where a point lands in the view: lateral offsets over depth, against the
// half-angle tangents; the largest of the two ratios, 1 on the view's edge.
double ViewRatio(const Vec3& p)
{
    Vec3 f = ViewDirection();
    Vec3 r = Cross(f, g_up) * (1 / Length(Cross(f, g_up)));
    Vec3 u = Cross(r, f);
    Vec3 d = p - g_eye;
    double depth = Dot(d, f);
    double tanY = std::tan(g_fov * M_PI / 360), tanX = tanY * g_winWidth / g_winHeight;
    return std::max(std::fabs(Dot(d, r)) / (depth * tanX), std::fabs(Dot(d, u)) / (depth * tanY));
}

TEST_F(Camera, FrameSceneStepsBackUntilEveryCornerFits)
{
    struct Case
    {
        Vec3 m_min, m_max;
        Vec3 m_eye, m_lookAt;
        float m_fov;
    } cases[] = {
        {Vec3(-50, -1, -20), Vec3(50, 1, -10), Vec3(0, 0, 0), Vec3(0, 0, -1), 60}, // wide: the sides decide
        {Vec3(-1, -40, -20), Vec3(1, 40, -10), Vec3(0, 0, 0), Vec3(0, 0, -1), 60}, // tall: top and bottom
        {Vec3(-3, -3, 5), Vec3(3, 3, 9), Vec3(0, 0, 0), Vec3(0, 0, -1), 60},       // behind the eye
        {Vec3(100, 0, 0), Vec3(110, 5, 10), Vec3(0, 2, 0), Vec3(1, 2, 0.5f), 30},  // off to one side, narrow
        {Vec3(-5, -5, -5), Vec3(5, 5, 5), Vec3(1, 2, 3), Vec3(0.5f, 1.7f, 2.2f), 90}, // round the eye
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "min " << c.m_min.x << " " << c.m_min.y << " " << c.m_min.z);
        ResetViewerState();
        g_sceneBounded = true;
        g_sceneMin = c.m_min;
        g_sceneMax = c.m_max;
        g_eye = c.m_eye;
        g_lookAt = c.m_lookAt;
        g_fov = c.m_fov;
        Vec3 direction = ViewDirection();
        EXPECT_FALSE(ApplyKey('f'));
        ExpectVec(ViewDirection(), direction.x, direction.y, direction.z, 1e-5f);
        Vec3 moved = g_eye - c.m_eye;
        EXPECT_NEAR(Dot(moved, direction), -Length(moved), 1e-3f) << "straight back";
        double widest = 0;
        for (int i = 0; i < 8; ++i)
        {
            Vec3 corner(i & 1 ? c.m_max.x : c.m_min.x, i & 2 ? c.m_max.y : c.m_min.y,
                        i & 4 ? c.m_max.z : c.m_min.z);
            EXPECT_GT(Dot(corner - g_eye, direction), g_near * 0.99f);
            widest = std::max(widest, ViewRatio(corner));
        }
        EXPECT_NEAR(widest, 1, 1e-4) << "fits, and no further back than it must";

        // Framed once, it stays.
        Vec3 framed = g_eye;
        ApplyKey('f');
        ExpectVec(g_eye, framed.x, framed.y, framed.z, 1e-3f);
    }
}

TEST_F(Camera, FrameSceneNeverMovesForward)
{
    // A small scene far ahead already fits: the eye stays.
    g_sceneBounded = true;
    g_sceneMin = Vec3(-1, -1, -101);
    g_sceneMax = Vec3(1, 1, -99);
    ApplyKey('f');
    ExpectVec(g_eye, 0, 0, 0);
    // Nothing drawn: nothing to frame.
    ResetViewerState();
    g_sceneMin = Vec3(-100, -100, -100);
    g_sceneMax = Vec3(100, 100, 100);
    ApplyKey('f');
    ExpectVec(g_eye, 0, 0, 0);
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
    ExpectVec(g_lookAt - g_eye, std::sqrt(0.5f), 0, -std::sqrt(0.5f));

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
