// BuildScene and DrawFrame in a real (hidden) GLUT window: the compiled list
// read back as pixels, the messages, the projection following the wheel.
#include "support/LeakCheck.h"
#include "viewer/Viewer.h"
#include "ReadRecords.h"
#include "viewer/VisDump.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace octree_engine;

namespace
{

struct Box
{
    int m_x0 = 1 << 30, m_y0 = 1 << 30, m_x1 = -1, m_y1 = -1, m_count = 0; // window pixels, y up
    int Width() const { return m_count ? m_x1 - m_x0 + 1 : 0; }
};

bool Green(const unsigned char* p)
{
    return p[1] > 150 && p[0] < 90 && p[2] < 90;
}
bool Red(const unsigned char* p)
{
    return p[0] > 150 && p[1] < 90 && p[2] < 90;
}
bool Blue(const unsigned char* p)
{
    return p[2] > 150 && p[0] < 90 && p[1] < 90;
}
bool Dark(const unsigned char* p)
{
    return p[0] < 120 && p[1] < 120 && p[2] < 120;
}

class SceneGl : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        static bool initialised = false;
        if (initialised) return;
        initialised = true;
        int argc = 1;
        char name[] = "viewer-gl-tests";
        char* argv[] = {name, nullptr};
        if (!glutGet(GLUT_INIT_STATE)) glutInit(&argc, argv);
        glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
        glutInitWindowSize(640, 480);
        glutCreateWindow("viewer gl tests");
        glutHideWindow();
        KeepGlDriverForLeakCheck();
    }

    void SetUp() override
    {
        ResetViewerState();
        glViewport(0, 0, g_winWidth, g_winHeight);
        char dir[] = "/tmp/viewer-gl-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }

    void TearDown() override
    {
        for (const std::string& f : m_files)
            unlink(f.c_str());
        rmdir(m_dir.c_str());
        ResetViewerState();
    }

    std::string WriteDump(const std::string& text)
    {
        std::string path = m_dir + "/" + std::to_string(m_files.size()) + ".dump";
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        m_files.push_back(path);
        return path;
    }

    // Builds the dump, draws one frame and reads the back buffer.
    void Render(const std::string& dump)
    {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(BuildScene(WriteDump(dump).c_str()));
        m_stdout = testing::internal::GetCapturedStdout();
        Redraw();
    }

    void Redraw()
    {
        DrawFrame();
        Read();
    }

    void Read()
    {
        m_pixels.assign((size_t)g_winWidth * g_winHeight * 3, 0);
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, g_winWidth, g_winHeight, GL_RGB, GL_UNSIGNED_BYTE, m_pixels.data());
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }

    // Pixels matching the test within the rectangle [x0, x1) x [y0, y1).
    Box Find(bool (*test)(const unsigned char*), int x0 = 0, int y0 = 0, int x1 = 640, int y1 = 480) const
    {
        Box box;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (test(&m_pixels[((size_t)y * g_winWidth + x) * 3]))
                {
                    box.m_x0 = std::min(box.m_x0, x), box.m_x1 = std::max(box.m_x1, x);
                    box.m_y0 = std::min(box.m_y0, y), box.m_y1 = std::max(box.m_y1, y);
                    ++box.m_count;
                }
        return box;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
    std::string m_stdout;
    std::vector<unsigned char> m_pixels;
};

const char* GREEN_LEFT_RED_RIGHT = "abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n"
                                   "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 -1 -6 3 1 -4\n";

TEST_F(SceneGl, BoxesAppearInTheirColoursWhereTheDumpPutsThem)
{
    Render(GREEN_LEFT_RED_RIGHT);
    EXPECT_EQ(m_stdout,
              "Processed 2 commands\n"
              "abb 1, rej 1, node 0, ptl 0, tiny 0, bound 0; 0 spheres not drawn (radius above 140); "
              "0 words skipped\n");
    EXPECT_FLOAT_EQ(g_sceneExtent, 3);

    Box green = Find(Green), red = Find(Red);
    EXPECT_GT(green.m_count, 100);
    EXPECT_GT(red.m_count, 100);
    EXPECT_LT(green.m_x1, 320) << "green box on the left";
    EXPECT_GT(red.m_x0, 320) << "red box on the right";
    EXPECT_EQ(Find(Blue, 100, 100, 540, 380).m_count, 0) << "the frustum is the view's own border";
}

TEST_F(SceneGl, FarRecordsFadeIntoTheWhiteBackgroundNotIntoBlack)
{
    // A wide accepted box 7000 to 8000 away, three quarters into the fog:
    // its lines are pale green, never the dark of a node sphere.
    Render("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3000 -1000 -8000 -500 1000 -7000\n");
    Box drawn = Find([](const unsigned char* p) { return p[0] < 250 || p[1] < 250 || p[2] < 250; }, 20, 20,
                     300, 460);
    EXPECT_GT(drawn.m_count, 100);
    EXPECT_EQ(Find(Dark, 20, 20, 300, 460).m_count, 0);
    Box pale = Find([](const unsigned char* p) { return p[1] > 240 && p[0] > 150 && p[0] < 240 && p[2] < 240; },
                    20, 20, 300, 460);
    EXPECT_GT(pale.m_count, drawn.m_count / 2);
}

TEST_F(SceneGl, TheMatrixOfABoxRecordMovesOnlyThatBox)
{
    // The first box is moved 4 up by its matrix; the second, with the
    // identity, must stay where its corners say.
    Render("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 4 0 1 -1 -1 -6 1 1 -4\n"
           "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -1 -1 -6 1 1 -4\n");
    Box green = Find(Green), red = Find(Red);
    ASSERT_GT(green.m_count, 0);
    ASSERT_GT(red.m_count, 0);
    EXPECT_GT(green.m_y0, 240) << "raised box above the centre";
    EXPECT_LT(red.m_y0, 240);
    EXPECT_GT(red.m_y1, 240) << "unmoved box around the centre";
}

TEST_F(SceneGl, SpheresAbove140AreNotDrawn)
{
    Render("node 0 0 -300 140\n");
    EXPECT_GT(Find(Dark, 100, 100, 540, 380).m_count, 50);
    Render("node 0 0 -300 140.5\nptl 0 0 -300 141\n");
    EXPECT_EQ(m_stdout,
              "Processed 2 commands\n"
              "abb 0, rej 0, node 1, ptl 1, tiny 0, bound 0; 2 spheres not drawn (radius above 140); "
              "0 words skipped\n");
    EXPECT_EQ(Find(Dark, 100, 100, 540, 380).m_count, 0);
}

TEST_F(SceneGl, EmptyDumpHoldsOnlyTheFrustum)
{
    Render("");
    EXPECT_EQ(m_stdout.substr(0, 21), "Processed 0 commands\n");
    EXPECT_EQ(g_sceneExtent, 0);
    // From a step behind the dumped camera its frustum's edges run from the
    // middle of the view towards the corners.
    g_eye = Vec3(0, 0, 1);
    g_lookAt = Vec3(0, 0, 0);
    Redraw();
    EXPECT_GT(Find(Blue, 0, 0, 320, 240).m_count, 20);
    EXPECT_GT(Find(Blue, 320, 240, 640, 480).m_count, 20);
    EXPECT_EQ(Find(Green).m_count + Find(Red).m_count, 0);
}

TEST_F(SceneGl, TheWheelNarrowsAndWidensTheView)
{
    Render("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -0.5 -0.5 -6 0.5 0.5 -5\n");
    int normal = Find(Green).Width();
    ASSERT_GT(normal, 10);
    for (int i = 0; i < 6; ++i)
        ApplyMouse(3, true, 0, 0);
    Redraw();
    int narrow = Find(Green).Width();
    for (int i = 0; i < 12; ++i)
        ApplyMouse(4, true, 0, 0);
    Redraw();
    int wide = Find(Green).Width();
    EXPECT_GT(narrow, normal * 3 / 2) << "30 degrees magnifies";
    EXPECT_LT(wide, normal * 3 / 4) << "90 degrees shrinks";
}

TEST_F(SceneGl, MissingDumpIsReported)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BuildScene("/nonexistent/dir/x.dump"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open /nonexistent/dir/x.dump: No such file or directory\n");
    // The context is not left compiling: drawing goes straight to the buffer.
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char p[3] = {0, 0, 0};
    glReadBuffer(GL_BACK);
    glReadPixels(5, 5, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, p);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 0);
}

TEST_F(SceneGl, UnreadableDumpFailsWithTheReason)
{
    // A directory opens but cannot be read.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BuildScene(m_dir.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not read " + m_dir + ": Is a directory\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SceneGl, AStoppedReadingIsReportedAndWhatWasReadIsShown)
{
    std::string path = WriteDump("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n"
                                 "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 -1 -6 3 inf -4\n"
                                 "abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(BuildScene(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              path +
                  ": reading stopped at record 2, byte 99: \"inf\" is not a number; the rest of the dump is "
                  "left out\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 21), "Processed 2 commands\n");
    Redraw();
    EXPECT_GT(Find(Green).m_count, 100);
    EXPECT_GT(Find(Red).m_count, 10) << "the cut record is drawn with what was read";
}

// The drawing as first written: every record alone, every sphere
// tessellated anew by GLUT into the list. The reference the batched scene
// must match.
const DumpOps REFERENCE_OPS = {
    nullptr,
    [](void*) { glPushMatrix(); },
    [](void*) { glPopMatrix(); },
    [](void*, const double* m) { glMultMatrixd(m); },
    [](void*, float x, float y, float z) { glTranslatef(x, y, z); },
    [](void*, float r, float g, float b, float a) { glColor4f(r, g, b, a); },
    [](void*, float w) { glLineWidth(w); },
    [](void*, DumpPrimitive p) {
        glBegin(p == DUMP_LINES ? GL_LINES : p == DUMP_LINE_LOOP ? GL_LINE_LOOP : GL_QUAD_STRIP);
    },
    [](void*, float x, float y, float z) { glVertex3f(x, y, z); },
    [](void*) { glEnd(); },
    [](void*, float r, int slices, int stacks) { glutWireSphere(r, slices, stacks); },
    [](void*, bool on)
    {
        glDepthMask(on ? GL_FALSE : GL_TRUE);
        if (on)
        {
            glEnable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        }
        else
            glDisable(GL_BLEND);
    },
    [](void*) {},
};

// A few hundred records of every kind in front of the dumped camera, many
// overlapping, some coinciding (a node and its bound), some spheres above the
// limit, some with a negative radius, some boxes turned by their matrix.
// Fixed: the same text every run.
std::string MixedDump()
{
    unsigned state = 12345;
    auto next = [&state](float lo, float hi)
    {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * (float)(state >> 8) / (float)(1u << 24);
    };
    const char* kinds[] = {"abb", "rej", "node", "ptl", "tiny", "bound"};
    std::ostringstream out;
    out.precision(7);
    for (int i = 0; i < 400; ++i)
    {
        const char* kind = kinds[i % 6];
        float z = -next(2, 60), x = next(-0.7f, 0.7f) * -z, y = next(-0.5f, 0.5f) * -z, s = next(0.1f, 4);
        if (i % 6 < 2)
        {
            float c = std::cos(next(0, 3)), n = std::sin(next(0, 3));
            out << kind << " " << c << " 0 " << -n << " 0 0 1 0 0 " << n << " 0 " << c << " 0 " << x << " "
                << y << " " << z << " 1 " << -s << " " << -s << " " << -s << " " << s << " " << s * 0.5f
                << " " << s << "\n";
        }
        else
        {
            // A few negative radii: GLUT draws them mirrored through the centre.
            float r = i % 50 == 7 ? 150 : i % 50 == 13 || i % 50 == 33 ? -s : s;
            out << kind << " " << x << " " << y << " " << z << " " << r << "\n";
            if (i % 6 == 2) out << "bound " << x << " " << y << " " << z << " " << r << "\n";
        }
    }
    return out.str();
}

TEST_F(SceneGl, TheStillFrameIsThePictureOfTheReferencePixelForPixel)
{
    std::string dump = MixedDump();
    // The reference list: every record drawn alone, as the dump's words
    // issue it, every sphere tessellated by GLUT.
    std::istringstream in(dump);
    float extent = 0;
    unsigned reference = glGenLists(1);
    glNewList(reference, GL_COMPILE);
    glDisable(GL_CULL_FACE);
    DumpOps ops = REFERENCE_OPS;
    EXPECT_GT(EmitDump(in, ops, &extent), 450u);
    EmitFrustum(ops);
    glEndList();

    Render(dump);
    EXPECT_EQ(g_sceneExtent, extent);
    const Vec3 views[][2] = {
        {Vec3(0, 0, 0), Vec3(0, 0, -1)},      // the start
        {Vec3(0, 0, 30), Vec3(0, 0, -1)},     // stepped back past the dumped camera
        {Vec3(60, 20, -30), Vec3(0, 0, -30)}, // from the side
        {Vec3(3, -2, -20), Vec3(4, -2, -21)}, // among the records
        {Vec3(0, 0, 400), Vec3(0, 0, -1)},    // far: records a pixel or two across, depths a
                                              // step of the depth buffer apart
    };
    for (const auto& view : views)
    {
        SCOPED_TRACE(testing::Message() << "eye " << view[0].x << " " << view[0].y << " " << view[0].z);
        g_eye = view[0];
        g_lookAt = view[1];
        Redraw();
        std::vector<unsigned char> drawn = m_pixels;
        BeginFrame();
        glCallList(reference);
        Read();
        size_t differing = 0, marked = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
            {
                size_t i = ((size_t)y * 640 + x) * 3;
                marked += m_pixels[i] != 255 || m_pixels[i + 1] != 255 || m_pixels[i + 2] != 255;
                differing += memcmp(&drawn[i], &m_pixels[i], 3) != 0;
            }
        EXPECT_GT(marked, 2000u) << "the view shows the scene";
        EXPECT_EQ(differing, 0u) << "the reference's picture, pixel for pixel";
        EXPECT_FALSE(g_lastFrame.m_partial);
        EXPECT_FALSE(g_lastFrame.m_quick);
    }
    glDeleteLists(reference, 1);
}

bool Purple(const unsigned char* p)
{
    return p[0] > 90 && p[0] < 170 && p[1] < 40 && p[2] > 90 && p[2] < 170;
}
bool Teal(const unsigned char* p)
{
    return p[0] < 40 && p[1] > 90 && p[1] < 170 && p[2] > 90 && p[2] < 170;
}

TEST_F(SceneGl, OverlaysStartHiddenAndLeaveNoTraceWhenHidden)
{
    Render(GREEN_LEFT_RED_RIGHT);
    std::vector<unsigned char> plain = m_pixels;
    // Inside a 3-pixel border: the frustum of the start view is the border.
    ASSERT_EQ(Find(Blue, 3, 3, 637, 477).m_count, 0);
    int plainGreen = Find(Green, 320, 3, 637, 240).m_count, plainRed = Find(Red, 320, 3, 637, 240).m_count;

    // The legend, at the lower right: a sample of every colour, nothing
    // changed elsewhere.
    ApplyKey('l');
    Redraw();
    EXPECT_GT(Find(Blue, 320, 3, 637, 240).m_count, 20) << "frustum sample";
    EXPECT_GT(Find(Green, 320, 3, 637, 240).m_count, plainGreen + 20);
    EXPECT_NE(Find(Red, 320, 3, 637, 240).m_count, plainRed);
    EXPECT_GT(Find(Purple, 320, 3, 637, 240).m_count, 5);
    EXPECT_GT(Find(Teal, 320, 3, 637, 240).m_count, 5);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
        {
            size_t i = ((size_t)y * 640 + x) * 3;
            bool same = memcmp(&plain[i], &m_pixels[i], 3) == 0;
            if (!same && (x < 320 || y >= 240))
                ADD_FAILURE() << "changed outside the corner at " << x << " " << y;
            if (!same && (x < 320 || y >= 240)) return;
        }
    ApplyKey('l');
    Redraw();
    EXPECT_TRUE(m_pixels == plain) << "hidden again, the image is the scene alone";

    // The help, at the upper left: lines of dark text on a light panel.
    ApplyKey('h');
    Redraw();
    Box text = Find(Dark, 0, 240, 320, 480);
    EXPECT_GT(text.m_count, 1000);
    EXPECT_GT(text.m_y1 - text.m_y0, 200) << "a dozen lines";
    ApplySpecialKey(VIEW_KEY_F1);
    Redraw();
    EXPECT_TRUE(m_pixels == plain);
}

TEST_F(SceneGl, FramingBringsEveryRecordIntoView)
{
    // Two boxes far to the sides of the start view, a sphere above it.
    Render("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -60 -1 -12 -56 1 -10\n"
           "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 56 -1 -12 60 1 -10\n"
           "node 0 40 -10 2\n");
    EXPECT_EQ(Find(Green).m_count + Find(Red).m_count + Find(Dark).m_count, 0) << "all out of view";
    ApplyKey('f');
    Redraw();
    Box green = Find(Green), red = Find(Red), dark = Find(Dark);
    EXPECT_GT(green.m_count, 20);
    EXPECT_GT(red.m_count, 20);
    EXPECT_GT(dark.m_count, 5);
    EXPECT_LT(green.m_x0, 40) << "the scene fills the width";
    EXPECT_GT(red.m_x1, 600);
    EXPECT_GT(g_eye.z, 50) << "back along +z";
    EXPECT_FLOAT_EQ(g_eye.x, 0);
    // Home goes back to the empty start view.
    ApplySpecialKey(VIEW_KEY_HOME);
    Redraw();
    EXPECT_EQ(Find(Green).m_count + Find(Red).m_count + Find(Dark).m_count, 0);
}

TEST_F(SceneGl, KindsHideAndShowAndFramingFollowsWhatIsShown)
{
    // Green at the left, red far to the right, a node sphere in the middle.
    Render("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n"
           "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 56 -1 -12 60 1 -10\n"
           "node 0 0 -5 0.5\n");
    std::string counts = m_stdout;
    EXPECT_GT(Find(Green).m_count, 100);
    EXPECT_GT(Find(Dark).m_count, 20);
    ApplyKey('1');
    Redraw();
    EXPECT_EQ(Find(Green).m_count, 0) << "1 hides abb";
    EXPECT_GT(Find(Dark).m_count, 20);
    ApplyKey('3');
    Redraw();
    EXPECT_EQ(Find(Dark, 3, 3, 637, 477).m_count, 0) << "3 hides node";
    // Framing now brings only the rej box into view, from where the view
    // looks: it steps back less than for the whole scene.
    ApplyKey('f');
    Redraw();
    EXPECT_GT(Find(Red).m_count, 20);
    float shownOnly = g_eye.z;
    ApplyKey('1');
    ApplyKey('3');
    Redraw();
    EXPECT_GT(Find(Green).m_count, 0) << "shown again";
    ApplySpecialKey(VIEW_KEY_HOME);
    ApplyKey('f');
    EXPECT_GT(g_eye.z, shownOnly) << "the whole scene needs a longer step back";
    // Every kind's key, and the legend says which are hidden.
    for (unsigned char key : {'1', '2', '3', '4', '5', '6'})
    {
        ApplyKey(key);
        EXPECT_FALSE(g_kindShown[key - '1']);
    }
    ApplySpecialKey(VIEW_KEY_HOME);
    ApplyKey('l');
    Redraw();
    std::vector<unsigned char> hidden = m_pixels;
    EXPECT_EQ(Find(Green, 0, 0, 640, 480).m_count, 0) << "no sample of a hidden kind";
    for (unsigned char key : {'1', '2', '3', '4', '5', '6'})
        ApplyKey(key);
    Redraw();
    EXPECT_GT(Find(Green, 320, 3, 637, 240).m_count, 20);
    EXPECT_FALSE(hidden == m_pixels);
}

TEST_F(SceneGl, EveryRecordIsKeptWithItsOwnMatrixAndNumbers)
{
    // 6000 boxes over 1500 distinct matrices (each used four times, some
    // turned), spheres between them: enough for the matrix table to grow
    // several times and for the arrays to be sized from the file's first
    // records. Every record must come back as the reader read it.
    std::ostringstream dump;
    dump.precision(9);
    for (int i = 0; i < 6000; ++i)
    {
        int m = i % 1500;
        float c = m % 3 ? 1.0f : std::cos(m * 0.01f), n = m % 3 ? 0.0f : std::sin(m * 0.01f);
        dump << (i % 2 ? "rej " : "abb ") << c << " 0 " << -n << " 0 0 1 0 0 " << n << " 0 " << c << " 0 "
             << m * 0.5f << " " << -m * 0.25f << " " << -10 - m % 7 << " 1 " << -1 - i % 5 << " -1 -1 1 1 "
             << 1 + i % 3 << "\n";
        if (i % 7 == 0) dump << "node " << i * 0.1f << " 1 -20 " << 0.5f + i % 4 << "\n";
    }
    Render(dump.str());
    std::vector<DumpRecord> read = ReadRecords(dump.str());
    ASSERT_EQ(read.size(), 6000u + 858u);
    size_t next[DUMP_KINDS] = {};
    for (const DumpRecord& r : read)
    {
        char head[64];
        snprintf(head, sizeof head, "Record %lu, byte %llu: ", r.m_number, r.m_offset);
        ASSERT_EQ(SceneRecordText(r.m_kind, next[r.m_kind]++), head + DumpRecordText(r));
    }
    EXPECT_EQ(SceneRecordText(DUMP_ABB, next[DUMP_ABB]), "");
}

TEST_F(SceneGl, AClickPicksTheNearestRecordUnderThePointer)
{
    // Two boxes side by side, a node sphere between them further back, a
    // second rej on top of the first box's left edge but nearer the eye.
    Render("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n"
           "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 -1 -6 3 1 -4\n"
           "frame 7\n"
           "node 0 2 -8 0.5\n");
    // The near face of the green box: its right edge at x = -1, z = -4,
    // 1/4 of the way left of the centre: pixel 240 - 0.25 * 415.7 ~ 216.
    std::string line = PickRecord(216, 300);
    EXPECT_EQ(line, "Record 1, byte 0: abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4");
    line = PickRecord(424, 300);
    EXPECT_EQ(line.substr(0, 21), "Record 2, byte 53: re");
    // The sphere: its centre projects above the middle.
    line = PickRecord(320, 240 - (int)(2.0 / 8 * 415.7));
    EXPECT_EQ(line, "Record 3, byte 112: node 0 2 -8 0.5");
    // The pick is highlighted, in orange, on top.
    Redraw();
    EXPECT_GT(Find([](const unsigned char* p) { return p[0] > 200 && p[1] > 100 && p[1] < 160 && p[2] < 60; })
                  .m_count,
              20);
    // Nothing near: said so, nothing highlighted.
    EXPECT_EQ(PickRecord(320, 470), "Nothing within 4 pixels of (320, 470)");
    Redraw();
    EXPECT_EQ(Find([](const unsigned char* p) { return p[0] > 200 && p[1] > 100 && p[1] < 160 && p[2] < 60; })
                  .m_count,
              0);
    // The same after a frame with overlays (the legend, the picked line),
    // which leave their own projection loaded behind them.
    ApplyKey('l');
    EXPECT_EQ(PickRecord(216, 300).substr(0, 17), "Record 1, byte 0:");
    Redraw();
    EXPECT_EQ(PickRecord(424, 300).substr(0, 18), "Record 2, byte 53:");
    Redraw();
    EXPECT_EQ(PickRecord(320, 240 - (int)(2.0 / 8 * 415.7)), "Record 3, byte 112: node 0 2 -8 0.5");
    ApplyKey('l');
    // A hidden kind is never picked.
    ApplyKey('1');
    EXPECT_EQ(PickRecord(216, 300).substr(0, 7), "Nothing");
}

// One near box, large on screen, and 400 far small ones.
std::string NearBoxAndFarOnes()
{
    std::string dump = "abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n";
    for (int i = 0; i < 400; ++i)
        dump += "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 " + std::to_string(-40 + i % 20 * 4) + " " +
                std::to_string(-30 + i / 20 * 3) + " -100 " + std::to_string(-39 + i % 20 * 4) + " " +
                std::to_string(-29 + i / 20 * 3) + " -99\n";
    return dump;
}

TEST_F(SceneGl, WhileMovingTheLargestRecordsComeFirstWithinTheBudget)
{
    Render(NearBoxAndFarOnes());
    EXPECT_FALSE(g_lastFrame.m_partial);
    EXPECT_EQ(g_lastFrame.m_drawn, 401u);
    int allRed = Find(Red).m_count;
    g_moving = true;
    g_movingBudget = 500e-6; // room for the near box and a few dozen far ones
    Redraw();
    EXPECT_TRUE(g_lastFrame.m_partial);
    EXPECT_GE(g_lastFrame.m_drawn, 1u);
    EXPECT_LT(g_lastFrame.m_drawn, 100u);
    EXPECT_EQ(g_lastFrame.m_inView, 401u);
    EXPECT_GT(Find(Green).m_count, 100) << "the largest first";
    // The rest as a square each (or one for a group), where they are.
    EXPECT_GT(Find(Red).m_count, allRed / 10);
    // Even a budget too small for anything draws the largest record.
    g_movingBudget = 0;
    Redraw();
    EXPECT_EQ(g_lastFrame.m_drawn, 1u);
    EXPECT_GT(Find(Green).m_count, 100);
    EXPECT_GT(Find(Dark, 0, 0, 640, 40).m_count, 100) << "the notice of a partial frame at the bottom";
    // A recorded frame is always whole.
    g_recording = true;
    Redraw();
    g_recording = false;
    EXPECT_FALSE(g_lastFrame.m_partial);
    // Still again: the whole scene, no notice.
    g_moving = false;
    Redraw();
    EXPECT_FALSE(g_lastFrame.m_partial);
    EXPECT_EQ(Find(Red).m_count, allRed);
}

TEST(CostScale, MovesHalfWayToWhatWouldHaveMetTheBudgetWithinItsBounds)
{
    struct Case
    {
        double m_scale, m_seconds, m_budget, m_next;
    };
    const Case cases[] = {
        {1, 0.04, 0.04, 1},                     // on budget: unchanged
        {1, 0.16, 0.04, 2},                     // four times over: twice the scale
        {1, 0.01, 0.04, 0.5},                   // a quarter of it: half the scale
        {0.5, 0.01, 0.04, 0.25},
        {COST_SCALE_MAX, 1, 0.04, COST_SCALE_MAX},   // bounded above
        {COST_SCALE_MIN, 1e-6, 0.04, COST_SCALE_MIN}, // and below
        {1, 0, 0.04, 1},                        // no time measured: unchanged
        {1, 0.04, 0, 1},                        // no budget: unchanged
        {NAN, 0.04, 0.04, 1},                   // a scale that is no number starts again
        {1, INFINITY, 0.04, COST_SCALE_MAX},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(NextCostScale(c.m_scale, c.m_seconds, c.m_budget), c.m_next)
            << c.m_scale << " " << c.m_seconds << " " << c.m_budget;
}

TEST_F(SceneGl, TheQuickFrameFitsItsBudgetToWhatThisMachineTakes)
{
    Render(NearBoxAndFarOnes());
    g_moving = true;
    g_movingBudget = 500e-6;
    Redraw();
    ASSERT_TRUE(g_lastFrame.m_budgetLimited);
    unsigned long long atOne = g_lastFrame.m_drawn;
    // A machine twenty times faster than the estimate's fits more in the
    // same budget, largest first still.
    g_costScale = 0.05;
    Redraw();
    EXPECT_GT(g_lastFrame.m_drawn, atOne * 2);
    EXPECT_GT(Find(Green).m_count, 100);
    g_movingBudget = 10; // room for every record: nothing left out for the budget
    Redraw();
    EXPECT_FALSE(g_lastFrame.m_budgetLimited);
    EXPECT_FALSE(g_lastFrame.m_partial);

    // The program's frames: the first quick frame (the driver's first-use
    // costs) leaves the scale; every later one over its budget raises it,
    // and a still frame leaves it.
    g_costScale = 1;
    g_movingBudget = 1e-5; // no frame here is done in 10 microseconds
    Display();
    EXPECT_EQ(g_costScale, 1);
    Display();
    EXPECT_GT(g_costScale, 1);
    double raised = g_costScale;
    g_moving = false;
    Display();
    EXPECT_EQ(g_costScale, raised);
}

TEST_F(SceneGl, WhileMovingSmallRecordsAreSimplifiedAndTheStillFrameDrawsThemWhole)
{
    Render(MixedDump());
    g_eye = Vec3(0, 0, 400); // most records a pixel or two across
    Redraw();
    std::vector<unsigned char> still = m_pixels;
    unsigned long long stillVertices = g_lastFrame.m_vertices;
    EXPECT_FALSE(g_lastFrame.m_quick);

    g_moving = true;
    g_movingBudget = 10; // room for every record
    Redraw();
    EXPECT_TRUE(g_lastFrame.m_quick) << "the settled view is drawn again, whole";
    EXPECT_FALSE(g_lastFrame.m_partial);
    EXPECT_LT(g_lastFrame.m_vertices * 4, stillVertices * 3) << "points and coarse spheres";
    size_t differing = 0;
    for (size_t i = 0; i < still.size(); i += 3)
        differing += memcmp(&still[i], &m_pixels[i], 3) != 0;
    EXPECT_GT(differing, 0u);
    EXPECT_LT(differing, still.size() / 3 / 100) << "a close picture all the same";

    g_moving = false;
    Redraw();
    EXPECT_TRUE(m_pixels == still);
}

int g_inputAsked;
bool InputAfterTwoAsks()
{
    return ++g_inputAsked >= 2;
}
bool NoInput()
{
    ++g_inputAsked;
    return false;
}

TEST_F(SceneGl, InputWaitingAbandonsAStillFrameUnlessItIsRecorded)
{
    // Records enough for the input to be asked about a few times a frame.
    std::string dump;
    for (int i = 0; i < 5000; ++i)
        dump += "tiny " + std::to_string(i % 50 * 0.4 - 10) + " " + std::to_string(i / 50 % 20 * 0.8 - 8) + " -" +
                std::to_string(20 + i / 1000) + " 0.3\n";
    Render(dump);
    std::vector<unsigned char> whole = m_pixels;
    ASSERT_EQ(g_lastFrame.m_drawn, 5000u);

    g_inputAsked = 0;
    g_inputWaiting = InputAfterTwoAsks;
    Redraw();
    EXPECT_TRUE(g_lastFrame.m_abandoned);
    EXPECT_EQ(g_inputAsked, 2);
    EXPECT_EQ(g_lastFrame.m_drawn, 2 * VIEW_INPUT_RECORDS - 1) << "stopped at the second question";

    // Recorded frames and frames while moving never ask.
    g_inputAsked = 0;
    g_recording = true;
    Redraw();
    g_recording = false;
    g_moving = true;
    Redraw();
    g_moving = false;
    EXPECT_EQ(g_inputAsked, 0);

    g_inputWaiting = NoInput;
    Redraw();
    EXPECT_FALSE(g_lastFrame.m_abandoned);
    EXPECT_EQ(g_inputAsked, 5000 / (int)VIEW_INPUT_RECORDS);
    EXPECT_TRUE(m_pixels == whole);
}

TEST_F(SceneGl, ACompressedDumpLoadsLikeThePlainOne)
{
    std::string dump = MixedDump();
    Render(dump);
    std::string plainCounts = m_stdout;
    std::vector<unsigned char> plain = m_pixels;
    // gzip's own output, two members in a row.
    std::string path = WriteDump(dump.substr(0, 2000));
    std::string second = WriteDump(dump.substr(2000));
    std::string gz = path + ".gz";
    ASSERT_EQ(system(("gzip -c " + path + " > " + gz + " && gzip -c " + second + " >> " + gz).c_str()), 0);
    m_files.push_back(gz);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(BuildScene(gz.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), plainCounts);
    Redraw();
    EXPECT_TRUE(m_pixels == plain);
    // Cut short: the records before the cut are shown, the cut is reported.
    std::string cut = gz + ".cut";
    ASSERT_EQ(system(("head -c 1500 " + gz + " > " + cut).c_str()), 0);
    m_files.push_back(cut);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(BuildScene(cut.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 10), "Processed ");
    const std::string notice = ": the compressed dump is cut short; what it holds up to there is shown\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, cut.size() + notice.size()), cut + notice);
    // Damaged: not read at all.
    std::string damaged = gz + ".bad";
    ASSERT_EQ(system(("(head -c 30 " + gz + "; printf 'XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX'; tail -c +85 " + gz + ") > " + damaged).c_str()), 0);
    m_files.push_back(damaged);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BuildScene(damaged.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.substr(0, damaged.size() + 16), "Could not read " + damaged + ":") << error;
}

TEST_F(SceneGl, GlErrorsAreReportedOnceWithTheirSite)
{
    glEnable(0xFFFF); // GL_INVALID_ENUM
    testing::internal::CaptureStderr();
    ReportGlError("display", 262);
    ReportGlError("display", 262);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GLError 0x500 at display:262\n");
}

} // namespace

// --- Picking: the record drawn at the pointer -------------------------------

// An abb line segment (a box flat in x and z) from (x, y0, z) to (x, y1, z).
std::string Segment(const char* keyword, double x, double y0, double y1, double z)
{
    char text[256];
    snprintf(text, sizeof text, "%s 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 %.9g %.9g %.9g %.9g %.9g %.9g\n", keyword, x, y0, z, x,
             y1, z);
    return text;
}

// Window pixels per unit at depth d of the start view, 640 x 480, 60 degrees.
double PixelsPerUnit(double depth)
{
    return 240 / std::tan(M_PI / 6) / depth;
}

struct PickCase
{
    const char* m_what;
    std::string m_dump;
    int m_x, m_y;             // the click, GLUT's pixel (y down)
    const char* m_expected;   // the start of the printed line
    bool (*m_drawn)(const unsigned char*); // the still frame's colour within 4 pixels of the click; null: not asked
};

std::vector<PickCase> PickCases()
{
    std::vector<PickCase> cases;
    // A node sphere whose outline, away from the window's centre, reaches
    // further than its on-axis size says.
    cases.push_back({"node outline off the axis", "node -6 4 -8 3\n", 130, 138, "Record 1, byte 0: node", Dark});
    // A box reaching behind the eye: GL clips its long edges at the near
    // plane and draws the rest.
    const char* behind = "abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -1 -1 -3 1 1 2\n";
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2)
        {
            double s = PixelsPerUnit(2.2);
            int x = (int)std::floor(320 + sx * s), y = 479 - (int)std::floor(240 + sy * s);
            cases.push_back({"a long edge of a box behind the eye", behind, x, y, "Record 1, byte 0: abb", Green});
        }
    // A near box over a far one whose edge draws the same pixels: the near
    // one, whichever comes first in the dump.
    std::string far = Segment("rej", -2, -1, 1, -10), near = Segment("abb", -1, -0.5, 0.5, -5);
    int edge = (int)std::floor(320 - PixelsPerUnit(5));
    cases.push_back({"near over far, far first", far + near, edge, 239, "Record 2", Green});
    cases.push_back({"near over far, near first", near + far, edge, 239, "Record 1", Green});
    // A lone line at x = 0, two pixels wide: columns 319 and 320.
    std::string line = Segment("abb", 0, -1, 1, -5);
    cases.push_back({"on a lone line", line, 320, 239, "Record 1", Green});
    cases.push_back({"4 pixels right of a lone line", line, 324, 239, "Record 1", Green});
    cases.push_back({"4 pixels left of a lone line", line, 315, 239, "Record 1", Green});
    cases.push_back({"5 pixels right of a lone line", line, 325, 239, "Nothing within 4 pixels of (325, 239)", nullptr});
    cases.push_back({"6 pixels right of a lone line", line, 326, 239, "Nothing within 4 pixels of (326, 239)", nullptr});
    cases.push_back({"6 pixels left of a lone line", line, 313, 239, "Nothing within 4 pixels of (313, 239)", nullptr});
    // Two lines 3 pixels either side of the click, one near, one far: of
    // pixels as near, the record nearer the eye; both ways round, so the
    // order the pixels are looked at cannot decide.
    std::string nearLeft = Segment("abb", -3 / PixelsPerUnit(5), -0.5, 0.5, -5);
    std::string farRight = Segment("rej", 4 / PixelsPerUnit(10), -0.5, 0.5, -10);
    cases.push_back({"equally near pixels, the near line left", farRight + nearLeft, 320, 239, "Record 2, byte 79: abb", Green});
    std::string nearRight = Segment("abb", 4 / PixelsPerUnit(5), -0.5, 0.5, -5);
    std::string farLeft = Segment("rej", -3 / PixelsPerUnit(10), -0.5, 0.5, -10);
    cases.push_back({"equally near pixels, the near line right", farLeft + nearRight, 320, 239, "Record 2", Green});
    return cases;
}

TEST_F(SceneGl, AClickPicksTheRecordDrawnAtThePointer)
{
    for (const PickCase& c : PickCases())
    {
        SCOPED_TRACE(c.m_what);
        ResetViewerState();
        Render(c.m_dump);
        if (c.m_drawn)
        {
            // The fixture holds: the expected record's colour is drawn near the click.
            int wx = c.m_x, wy = 479 - c.m_y;
            EXPECT_GT(Find(c.m_drawn, wx - 4, wy - 4, wx + 5, wy + 5).m_count, 0) << "nothing drawn near the click";
        }
        std::string line = PickRecord(c.m_x, c.m_y);
        EXPECT_EQ(line.substr(0, strlen(c.m_expected)), c.m_expected) << line;
        // The pick leaves the frame as it was.
        std::vector<unsigned char> before = m_pixels;
        Read();
        EXPECT_TRUE(before == m_pixels) << "the pick drew into the window's buffer";
    }
}

// A wide line reaches a pixel past its record's bounding sphere, so the pick
// takes in records whose spheres only come near the pointer's pixels. A
// click 4 pixels beside a sphere's outermost drawn pixel picks it, wherever
// the sphere sits within a pixel.
TEST_F(SceneGl, AClickFourPixelsBesideASpheresOutermostPixelPicksIt)
{
    int missed = 0, tried = 0;
    for (int i = 0; i < 24; ++i)
    {
        ResetViewerState();
        char dump[64];
        // At depth 8 a unit is about 52 pixels: steps of a twenty-fourth of a pixel.
        snprintf(dump, sizeof dump, "node %.5f 0 -8 1\n", 0.5 + i * 0.0008);
        Render(dump);
        int left = 1 << 30, row = -1;
        for (int y = 230; y < 250; ++y)
            for (int x = 0; x < 640; ++x)
                if (Dark(&m_pixels[((size_t)y * 640 + x) * 3]) && x < left) left = x, row = y;
        ASSERT_GE(row, 0);
        ASSERT_GT(left, 10);
        ++tried;
        std::string line = PickRecord(left - 4, 479 - row);
        if (line.compare(0, 7, "Nothing") == 0) ++missed;
        ClearPick();
    }
    EXPECT_EQ(missed, 0) << "of " << tried;
}

// Records of a category beneath the others (a comparison's faint unchanged
// ones) never hide another's: where a near one crosses a far one, the far
// one shows, in the still frame and the quick frame, and a click there
// picks it. Without the category beneath, the near one shows and is picked.
TEST_F(SceneGl, RecordsBeneathTheOthersNeverHideThem)
{
    const std::string id = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";
    // A near horizontal bar and a far vertical one behind it.
    std::string dump = "abb " + id + "-2 -0.3 -4.2 2 0.3 -4\nrej " + id + "-0.3 -2 -8.2 0.3 2 -8\n";
    Render(dump);
    auto grey = [](const unsigned char* p) { return p[0] > 150 && p[0] < 230 && std::abs(p[0] - p[1]) < 8 && std::abs(p[0] - p[2]) < 8; };
    auto categorise = [](bool beneath)
    {
        g_scene.m_category[DUMP_ABB] = {0};
        g_scene.m_category[DUMP_REJ] = {1};
        g_scene.m_categoryColors = {{0.8f, 0.8f, 0.8f}, {1, 0, 0}};
        g_scene.m_categoryBeneath.clear();
        if (beneath) g_scene.m_categoryBeneath = {1, 0};
    };
    categorise(false);
    g_kindShown[DUMP_ABB] = false;
    Redraw();
    std::vector<unsigned char> farAlone = m_pixels;
    g_kindShown[DUMP_ABB] = true;
    Redraw();
    std::vector<unsigned char> over = m_pixels;
    // The pixels where the near bar hides the far one.
    std::vector<size_t> crossings;
    for (size_t p = 0; p < over.size() / 3; ++p)
        if (Red(&farAlone[p * 3]) && grey(&over[p * 3])) crossings.push_back(p);
    ASSERT_GT(crossings.size(), 8u) << "the fixture: the near bar hides the far one somewhere";
    int x = (int)(crossings[crossings.size() / 2] % 640), y = 479 - (int)(crossings[crossings.size() / 2] / 640);
    EXPECT_EQ(PickRecord(x, y).substr(0, 9), "Record 1,") << "without the category beneath, the near bar";
    ClearPick(); // no orange highlight over what follows

    categorise(true);
    Redraw();
    for (size_t p : crossings)
        EXPECT_TRUE(Red(&m_pixels[p * 3])) << "still frame, pixel " << p;
    EXPECT_GT(Find(grey).m_count, 100) << "the bar beneath is still drawn";
    EXPECT_EQ(PickRecord(x, y).substr(0, 9), "Record 2,") << "the record shown there";
    ClearPick();
    g_moving = true;
    g_movingBudget = 10;
    Redraw();
    size_t red = 0;
    for (size_t p : crossings)
        red += Red(&m_pixels[p * 3]);
    EXPECT_GT(red, crossings.size() * 3 / 4) << "the quick frame, moved on the processor, about the same pixels";

    // What a quick frame leaves out for its budget is a square: one beneath
    // does not cover the others either. A small near box sits on the left
    // edge of a large far one; with no budget the far one, the largest, is
    // drawn as lines and the near one as a square over that edge.
    ResetViewerState();
    Render("abb " + id + "-1.55 -0.05 -10.05 -1.45 0.05 -9.95\nrej " + id + "-3 -3 -20 3 3 -19.9\n");
    categorise(false);
    g_moving = true;
    g_movingBudget = 0;
    g_kindShown[DUMP_ABB] = false;
    Redraw();
    farAlone = m_pixels;
    g_kindShown[DUMP_ABB] = true;
    Redraw();
    ASSERT_EQ(g_lastFrame.m_drawn, 1u) << "the far box as lines, the near one a square";
    crossings.clear();
    for (size_t p = 0; p < m_pixels.size() / 3; ++p)
        if (Red(&farAlone[p * 3]) && grey(&m_pixels[p * 3])) crossings.push_back(p);
    ASSERT_GT(crossings.size(), 4u) << "the fixture: the square covers the far box's edge";
    categorise(true);
    Redraw();
    for (size_t p : crossings)
        EXPECT_TRUE(Red(&m_pixels[p * 3])) << "quick frame's square, pixel " << p;
    // (In one pixel of every 2 x 2: the slot of its colour.)
    EXPECT_GT(Find(grey).m_count, 4) << "the square beneath is still drawn";
}

TEST_F(SceneGl, ANegativeRadiusIsDrawnAndCulledAsItsMagnitude)
{
    Render("node 1 0.5 -8 1.5\nrej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n");
    std::vector<unsigned char> positive = m_pixels;
    testing::internal::CaptureStderr();
    Render("node 1 0.5 -8 -1.5\nrej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the first: Record 1, byte 0: node 1 0.5 -8 -1.5"),
              std::string::npos);
    // The same sphere, mirrored through its centre: its lines run the other
    // way, a few pixels differ (the reference picture test has them exact).
    size_t differing = 0;
    for (size_t i = 0; i < positive.size(); i += 3)
        differing += memcmp(&positive[i], &m_pixels[i], 3) != 0;
    EXPECT_LT(differing, (size_t)Find(Dark).m_count / 5) << "GL draws the sphere of the magnitude";
    EXPECT_GT(Find(Dark).m_count, 100);
    EXPECT_EQ(g_lastFrame.m_inView, 2u);
    // Behind the eye: culled like any other sphere, in a quick frame too.
    testing::internal::CaptureStderr();
    Render("node 0 0 8 -1.5\nrej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -3 -1 -6 -1 1 -4\n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_lastFrame.m_inView, 1u);
    g_moving = true;
    Redraw();
    EXPECT_EQ(g_lastFrame.m_inView, 1u);
    EXPECT_FALSE(g_lastFrame.m_partial);
}

// A quick frame's stand-ins keep the colours of what they replace: each
// colour in its slot of every 2 x 2 pixels, so a nearer square hides only
// its own slot of a farther one. Two small spheres of two kinds at one
// place, left out for the budget (only the largest record, a far box, is
// drawn as lines): both colours show where they are, as in the whole scene.
TEST_F(SceneGl, QuickFrameStandInsKeepTheColoursTheyReplace)
{
    const std::string id = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";
    Render("rej " + id + "-3 -3 -20 3 3 -19.9\nnode 0.5 0.5 -10 0.15\nptl 0.5 0.5 -10.05 0.2\n");
    auto black = [](const unsigned char* p) { return p[0] < 60 && p[1] < 60 && p[2] < 60; };
    auto purple = [](const unsigned char* p) { return p[0] > 90 && p[0] < 170 && p[1] < 50 && p[2] > 90 && p[2] < 170; };
    ASSERT_GT(Find(black).m_count, 10) << "the fixture: the whole scene shows the node";
    ASSERT_GT(Find(purple).m_count, 10) << "the fixture: the whole scene shows the portal";
    g_moving = true;
    g_movingBudget = 0;
    Redraw();
    ASSERT_EQ(g_lastFrame.m_drawn, 1u) << "the far box as lines, the spheres stand-ins";
    Box node = Find(black), portal = Find(purple);
    EXPECT_GT(node.m_count, 10) << "the node's stand-in";
    EXPECT_GT(portal.m_count, 10) << "the portal's stand-in, behind the node's, shows through it";
    // Each in one pixel of every 2 x 2 of its square: neither fills it.
    EXPECT_LT(node.m_count, node.Width() * (node.m_y1 - node.m_y0 + 1) / 2);
}
