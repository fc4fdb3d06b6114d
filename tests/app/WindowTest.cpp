// The callbacks of octree-test called in-process on a GLUT window of this
// program's own. Frames are checked as the X server shows them (ScreenGrab.h),
// independently of the recorder; wherever the recorder keeps a copy of the
// frame, that copy must equal the screen byte for byte.
#include "support/LeakCheck.h"
#include "app/App.h"
#include "app/AppState.h"
#include "app/ReplayLog.h"
#include "app/Workload.h"
#include <octree-engine/scene/Node.h>
#include "tests/app/ScreenGrab.h"
#include "tests/app/TestRecordDir.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace octree_engine;

namespace
{

class GlutEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        int argc = 1;
        char name[] = "app_window_tests";
        char* argv[] = {name, nullptr};
        glutInit(&argc, argv);
        glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH);
        glutInitWindowSize(640, 480);
        // Wholly on the screen, and clear of windows other tests leave at
        // the default place (-1, -1), so that the screen can be read back.
        glutInitWindowPosition(640, 520);
        glutCreateWindow("octree test (in-process)");
        KeepGlDriverForLeakCheck();
        SetupTerrain();
        if (!WaitUntilViewable())
            fprintf(stderr, "the test window never became viewable\n");
    }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new GlutEnvironment);

struct Rgb
{
    int r, g, b;
};

} // namespace

class WindowTest : public ::testing::Test
{
protected:
    CaptureLogGuard m_captureLog; // undone last, after the destructor stopped a capture
    TempDir m_recordDir;
    std::vector<unsigned char> m_screen; // the last Grab: 640 x 480 RGB, top row first

    WindowTest()
    {
        DeleteWorkloadNodes(g_root, g_nodes);
        g_visible.clear();
        Reshape(640, 480);
        g_viewX = g_viewY = 0;
        g_viewZoom = 500;
        g_cullSize = 100;
        g_camX = g_camY = g_camZoom = 0;
        g_displayed = false;
        g_paused = true;
        g_useOctree = false;
        g_forceRedraw = false;
        g_recording = false;
        g_replayRecord = false;
        g_showHelp = false;
        g_showPanel = false;
        g_pixelsWidth = g_pixelsHeight = 0;
        g_frameIndex = g_frameTotal = 0;
        g_mouseX = g_mouseY = g_mouseButtons = 0;
        g_shuffleTime = 0;
        g_replayPath.clear();
        g_testRecordDir = m_recordDir.m_path;
    }
    ~WindowTest() override
    {
        if (g_captureLog.m_file)
            ToggleCapture();
        g_recording = g_replayRecord = false;
        g_testRecordDir = "./";
        g_showPanel = false;
        PanelFree(g_panel);
        DeleteWorkloadNodes(g_root, g_nodes);
        g_visible.clear();
    }

    // Reads the window as shown into m_screen. While anything could record
    // (recording armed, or on in a replay), the recorder's copy must be
    // exactly the screen; otherwise no copy may have been made.
    void Grab()
    {
        m_screen = GrabWindow(640, 480);
        ASSERT_EQ((size_t)640 * 480 * 3, m_screen.size()) << "the window cannot be read back";
        if (g_recording || g_replayRecord)
        {
            ASSERT_EQ(640, g_pixelsWidth);
            ASSERT_EQ(480, g_pixelsHeight);
            EXPECT_TRUE(KeptFrameTopFirst() == m_screen) << "the recorder's copy is not the frame on screen";
        }
        else
        {
            EXPECT_EQ(0, g_pixelsWidth) << "a frame was read back while nothing could record it";
        }
    }

    static std::vector<unsigned char> KeptFrameTopFirst()
    {
        size_t stride = (size_t)g_pixelsWidth * 3;
        std::vector<unsigned char> rows;
        for (int y = g_pixelsHeight - 1; y >= 0; --y)
            rows.insert(rows.end(), g_pixels + y * stride, g_pixels + (y + 1) * stride);
        return rows;
    }

    // Pixel (x, y) of the last grab, y from the top.
    Rgb Pixel(int x, int y) const
    {
        const unsigned char* p = &m_screen[((size_t)y * 640 + x) * 3];
        return {p[0], p[1], p[2]};
    }

    // Counts of the colour classes in the last grab.
    std::map<std::string, int> Classes() const
    {
        std::map<std::string, int> counts;
        for (int y = 0; y < 480; ++y)
        {
            for (int x = 0; x < 640; ++x)
            {
                Rgb c = Pixel(x, y);
                std::string name = "other";
                if (c.r == 0 && c.g == 0 && c.b == 0)
                    name = "black";
                else if (c.r == 255 && c.g == 255 && c.b == 255)
                    name = "white";
                else if (c.r == 0 && c.g == 0 && c.b > 200)
                    name = "blue";
                else if (c.r > 200 && c.g > 200 && c.b < 20)
                    name = "yellow";
                else if (c.r < 20 && c.g > 140 && c.g < 165 && c.b > 140 && c.b < 165)
                    name = "teal";
                else if (c.r > 200 && c.g < 20 && c.b < 20)
                    name = "red";
                else if (c.r < 20 && c.g > 200 && c.b < 20)
                    name = "green";
                ++counts[name];
            }
        }
        return counts;
    }

    bool AnyInRect(int x0, int y0, int x1, int y1, bool (*test)(Rgb)) const
    {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (test(Pixel(x, y)))
                    return true;
        return false;
    }

    // Names of the files in the recording directory, sorted.
    std::vector<std::string> Recorded() const
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_recordDir.m_path.c_str()))
        {
            while (dirent* entry = readdir(dir))
            {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Recorded image `index` as 640 x 480 RGB, top row first; empty when it
    // is missing or of another size.
    std::vector<unsigned char> RecordedImage(int index) const
    {
        std::string ppm = m_recordDir.m_path + "decoded.ppm";
        // ppmtoppm: pnmtopng stores a grey image (a black one) as grey.
        std::string command = "/usr/bin/pngtopnm '" + FramePath(m_recordDir.m_path.c_str(), index) +
                              "' | /usr/bin/ppmtoppm > '" + ppm + "'";
        std::string image = system(command.c_str()) == 0 ? ReadFile(ppm) : "";
        unlink(ppm.c_str());
        const std::string header = "P6\n640 480\n255\n";
        if (image.size() != header.size() + (size_t)640 * 480 * 3 || image.compare(0, header.size(), header) != 0)
            return {};
        return std::vector<unsigned char>(image.begin() + header.size(), image.end());
    }

    static std::string OverlayText(const char* prefix)
    {
        for (int i = 0; i < g_overlay.m_count; ++i)
        {
            std::string text = g_overlay.m_texts[i].m_text;
            if (text.compare(0, strlen(prefix), prefix) == 0)
                return text;
        }
        return "";
    }

    static Node* AddNode(float x, float y, float r)
    {
        Node* node = new Node(g_terrain);
        node->SetPosition(Vec3(x, y, 0));
        node->m_radius = r;
        g_root.Insert(node);
        g_nodes.push_back(node);
        return node;
    }
};

// The drawing tests run twice: as the program runs interactively (nothing can
// record: no copy of a frame is made and nothing is written) and as inside a
// replay that was armed when it began (every frame kept, every flash recorded).
class FrameWindowTest : public WindowTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool m_recording = GetParam();

    FrameWindowTest() { g_recording = g_replayRecord = m_recording; }

    void TearDown() override
    {
        if (!m_recording)
        {
            EXPECT_TRUE(Recorded().empty()) << "recorded while recording was off";
        }
    }
};
INSTANTIATE_TEST_SUITE_P(Recording, FrameWindowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

static bool IsYellow(Rgb c) { return c.r == 255 && c.g == 255 && c.b == 0; }
static bool IsTeal(Rgb c) { return c.r == 0 && c.g == 153 && c.b == 153; } // (0, 0.6, 0.6)

TEST_P(FrameWindowTest, FirstFrameShowsAnEmptyWorldInBruteForce)
{
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_EQ(500.0f, g_camZoom); // seeded from the target, then glided to it
    ASSERT_EQ(5, g_overlay.m_count);
    EXPECT_EQ("Brute-force", OverlayText("Brute"));
    EXPECT_EQ("Working set: 0/0", OverlayText("Working"));
    EXPECT_EQ("Visible: 0", OverlayText("Visible"));
    EXPECT_EQ("", OverlayText("Cull"));
    EXPECT_EQ("", OverlayText("Shuffle"));

    // The culling rectangle: 100 of 500 units of half-height, the window's
    // aspect: 64 x 48 pixels of half size about the centre, 4 pixels wide.
    EXPECT_EQ(255, Pixel(320 - 64, 240).b);
    EXPECT_EQ(255, Pixel(320 + 64, 240).b);
    EXPECT_EQ(255, Pixel(320, 240 - 48).b);
    EXPECT_EQ(255, Pixel(320, 240 + 48).b);
    Rgb centre = Pixel(320, 240);
    EXPECT_EQ(0, centre.r + centre.g + centre.b);
    auto classes = Classes();
    EXPECT_GT(classes["white"], 500); // the overlay text
    EXPECT_GT(classes["blue"], 4 * 4 * 100);
    EXPECT_EQ(0, classes["yellow"] + classes["teal"] + classes["red"] + classes["green"]);
    EXPECT_EQ(0u, g_visible.size());
}

TEST_P(FrameWindowTest, BruteForceDrawsVisibleNodesYellowAndTheRestTeal)
{
    AddNode(0, 0, 5);
    AddNode(200, 0, 5); // beyond the box's half-width of 133.3
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    // Marks 2.4 pixels in half size, at the centre and 96 pixels right of it.
    EXPECT_TRUE(AnyInRect(317, 237, 323, 243, IsYellow));
    EXPECT_FALSE(AnyInRect(413, 237, 419, 243, IsYellow));
    EXPECT_TRUE(AnyInRect(413, 237, 419, 243, IsTeal));
    EXPECT_FALSE(AnyInRect(317, 237, 323, 243, IsTeal));
    auto classes = Classes();
    EXPECT_EQ(0, classes["red"] + classes["green"]); // no cells in brute force
    EXPECT_EQ("Working set: 2/2 (100%)", OverlayText("Working"));
    EXPECT_EQ("Visible: 1", OverlayText("Visible"));
    EXPECT_EQ("Cull Efficiency: 50.000%", OverlayText("Cull"));
    ASSERT_EQ(1u, g_visible.size());
    EXPECT_EQ(g_nodes[0], g_visible[0]);
}

TEST_P(FrameWindowTest, NodeTouchingTheCullingBoxIsVisible)
{
    Node* touching = AddNode(0, 105, 5); // lower face on the box's top edge
    AddNode(0, 105.5f, 5);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    ASSERT_EQ(1u, g_visible.size());
    EXPECT_EQ(touching, g_visible[0]);
    // Its square's top edge, 110 units up: 52.8 pixels above the centre.
    EXPECT_TRUE(AnyInRect(316, 185, 324, 189, IsYellow));
}

TEST_P(FrameWindowTest, OctreeModeSplitsDuringTheWalkAndShowsItsFigures)
{
    srandom(1);
    Populate(1000, 1000.0f);
    ASSERT_FALSE(g_root.m_issplit);
    Keyboard(' ', 0, 0); // flashes, then switches to the octree
    ASSERT_TRUE(g_useOctree);
    ASSERT_NO_FATAL_FAILURE(Grab());
    if (m_recording)
    {
        // The flash, recorded as one movie frame: the image is the screen.
        EXPECT_EQ((std::vector<std::string>{"2d-0000.png", "2d-control"}), Recorded());
        EXPECT_EQ("1 0\n", ReadFile(m_recordDir.m_path + "2d-control"));
        EXPECT_TRUE(RecordedImage(0) == m_screen);
    }
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_TRUE(g_root.m_issplit);
    auto classes = Classes();
    EXPECT_GT(classes["red"], 100);   // cells outside the box
    EXPECT_GT(classes["green"], 100); // cells searched
    EXPECT_GT(classes["yellow"], 10);
    EXPECT_GT(classes["teal"], 10);   // candidates that failed the exact test

    int workingSet = 0, total = 0, visible = 0, share = 0;
    ASSERT_EQ(3, sscanf(OverlayText("Working").c_str(), "Working set: %d/%d (%d%%)", &workingSet, &total, &share));
    ASSERT_EQ(1, sscanf(OverlayText("Visible").c_str(), "Visible: %d", &visible));
    EXPECT_EQ(1000, total);
    EXPECT_EQ((size_t)visible, g_visible.size());
    EXPECT_GT(workingSet, visible);
    EXPECT_LT(workingSet, 1000);
    EXPECT_EQ(workingSet * 100 / 1000, share);
    char efficiency[64];
    snprintf(efficiency, sizeof efficiency, "Cull Efficiency: %.3f%%", visible * 100.0 / workingSet);
    EXPECT_EQ(efficiency, OverlayText("Cull"));
    EXPECT_EQ(0u, OverlayText("Octree  ").find("Octree  "));
}

TEST_F(WindowTest, CameraGlidesTowardsThePannedTarget)
{
    Display();
    Special(GLUT_KEY_RIGHT, 0, 0);
    Special(GLUT_KEY_UP, 0, 0);
    Special(GLUT_KEY_UP, 0, 0);
    EXPECT_EQ(1.0f, g_viewX);
    EXPECT_EQ(2.0f, g_viewY);
    Display();
    EXPECT_FLOAT_EQ(0.1f, g_camX);
    EXPECT_FLOAT_EQ(0.2f, g_camY);
    Display();
    EXPECT_FLOAT_EQ(0.19f, g_camX);
    Special(GLUT_KEY_LEFT, 0, 0);
    Special(GLUT_KEY_DOWN, 0, 0);
    Special(GLUT_KEY_F1, 0, 0);
    EXPECT_EQ(0.0f, g_viewX);
    EXPECT_EQ(1.0f, g_viewY);
}

TEST_F(WindowTest, KeysAreCapturedBeforeTheirAction)
{
    testing::internal::CaptureStdout();
    Keyboard('r', 0, 0); // starts the capture: not itself logged
    Keyboard('p', 0, 0);
    Keyboard('1', 0, 0);
    Keyboard('x', 0, 0); // unbound, logged all the same
    Keyboard('K', 0, 0);
    Keyboard('r', 0, 0); // logged, then stops the capture
    EXPECT_EQ("Capturing user interaction\nRecording armed\nFinished writing capture\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ("key 112\nkey 49\nkey 120\nkey 75\nkey 114\n", ReadFile(CAPTURE_LOG_PATH));
    EXPECT_FALSE(g_paused);
    EXPECT_TRUE(g_replayRecord);
    EXPECT_EQ(1u, g_nodes.size());
}

TEST_F(WindowTest, DisplayIsCapturedAsDraw)
{
    testing::internal::CaptureStdout();
    Keyboard('r', 0, 0);
    Display();
    Display();
    Keyboard('r', 0, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("draw\ndraw\nkey 114\n", ReadFile(CAPTURE_LOG_PATH));
}

TEST_F(WindowTest, DragsPanResizeAndZoom)
{
    testing::internal::CaptureStdout();
    Keyboard('r', 0, 0);
    Mouse(GLUT_LEFT_BUTTON, GLUT_DOWN, 100, 100);
    Motion(110, 90); // right and up: the target moves right and up, 1 unit per pixel at zoom 500
    Motion(100, 100); // the warp's own event at the anchor: nothing
    Mouse(GLUT_LEFT_BUTTON, GLUT_UP, 100, 100);
    Mouse(GLUT_MIDDLE_BUTTON, GLUT_DOWN, 50, 50);
    Motion(50, 55); // down shrinks the culling box
    Mouse(GLUT_RIGHT_BUTTON, GLUT_DOWN, 50, 50);
    Motion(50, 45); // middle and right: box grows, zoom in
    Mouse(GLUT_MIDDLE_BUTTON, GLUT_UP, 50, 50);
    Mouse(GLUT_LEFT_BUTTON, GLUT_DOWN, 50, 50);
    Motion(60, 60); // left and right: the pan uses the zoom from before the change
    Mouse(3, GLUT_DOWN, 7, 8); // wheel up: zooms in by a fifth; no button is held
    Mouse(3, GLUT_UP, 7, 8);
    EXPECT_EQ(5, g_mouseButtons);
    EXPECT_EQ(7, g_mouseX);
    EXPECT_FLOAT_EQ(404.0f, g_viewZoom);
    Mouse(4, GLUT_DOWN, 7, 8); // wheel down: back out
    Mouse(4, GLUT_UP, 7, 8);
    EXPECT_EQ(5, g_mouseButtons);
    Keyboard('r', 0, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("pos 10 10 500 100\npos 10 10 500 95\npos 10 10 495 100\npos 19.9 0.1 505 100\n"
              "pos 19.9 0.1 404 100\npos 19.9 0.1 505 100\nkey 114\n",
              ReadFile(CAPTURE_LOG_PATH));
    EXPECT_FLOAT_EQ(19.9f, g_viewX);
    EXPECT_FLOAT_EQ(505.0f, g_viewZoom);
}

TEST_P(FrameWindowTest, IdleShufflesOnlyWhenRunning)
{
    srandom(2);
    Populate(50, 100.0f);
    Vec3 before = g_nodes[0]->m_pos;
    g_shuffleTime = -5;
    g_readout.clear();
    testing::internal::CaptureStdout();
    Idle();
    EXPECT_EQ(-5, g_shuffleTime);
    g_paused = false;
    Idle();
    std::string readout = testing::internal::GetCapturedStdout();
    EXPECT_GE(g_shuffleTime, 0);
    EXPECT_NE(before, g_nodes[0]->m_pos);
    // The readout once, or twice when the hundredth changed between the calls.
    ASSERT_TRUE(readout.size() == 11u || readout.size() == 22u) << readout;
    EXPECT_EQ('\r', readout[10]);
    EXPECT_EQ(readout.substr(readout.size() - 11), g_readout);
    double seconds = atof(readout.substr(0, 10).c_str());
    EXPECT_GE(seconds, 0.0);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_EQ(0u, OverlayText("Shuffle time: ").find("Shuffle time: "));
}

// Mean column of the culling box's blue in a 640 x 480 image; -1 without any.
static double BlueColumn(const std::vector<unsigned char>& image)
{
    double sum = 0;
    int count = 0;
    for (size_t i = 0; i + 2 < image.size(); i += 3)
    {
        if (image[i] == 0 && image[i + 1] == 0 && image[i + 2] == 255)
        {
            sum += (double)(i / 3 % 640);
            ++count;
        }
    }
    return count > 1000 ? sum / count : -1;
}

static int Lit(const std::vector<unsigned char>& image)
{
    int lit = 0;
    for (size_t i = 0; i + 2 < image.size(); i += 3)
        lit += image[i] + image[i + 1] + image[i + 2] > 0;
    return lit;
}

// Armed before the replay: a "rec" before the first draw records the frame
// that was on screen when the replay began; a flash and later "rec"s record
// what they show.
TEST_F(WindowTest, ReplayArmedBeforehandRecordsTheFrameOnScreen)
{
    Keyboard('K', 0, 0);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    std::vector<unsigned char> before = m_screen;
    std::string log = m_recordDir.m_path + "replay.log";
    std::ofstream(log) << "rec 2\ndraw\npos 40 0 500 100\nkey 32\nbogus 5\ndraw\ndraw\nrec 3\nkey 338\nkey 369\n";
    g_replayPath = log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Keyboard('R', 0, 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Replaying log\nDone\n", out);
    EXPECT_NE(std::string::npos, err.find("UNKNOWN COMMAND 'bogus'\nUNKNOWN COMMAND '5'\n"));
    EXPECT_FALSE(g_recording);
    EXPECT_TRUE(g_useOctree);
    EXPECT_EQ(40.0f, g_viewX);
    EXPECT_EQ("2 0\n3 1\n6 2\n", ReadFile(m_recordDir.m_path + "2d-control"));
    ASSERT_NO_FATAL_FAILURE(Grab());

    // Image 0: the frame on screen when the replay began. Image 1: the flash
    // of the space key, the frame before it tinted green. Image 2: the last
    // frame drawn, still on screen, the culling box moved right.
    EXPECT_TRUE(RecordedImage(0) == before);
    std::vector<unsigned char> flash = RecordedImage(1);
    ASSERT_FALSE(flash.empty());
    const unsigned char* centre = &flash[(240 * 640 + 320) * 3];
    EXPECT_EQ(0, centre[0]);
    EXPECT_EQ(128, centre[1]);
    EXPECT_EQ(0, centre[2]);
    std::vector<unsigned char> last = RecordedImage(2);
    EXPECT_TRUE(last == m_screen);
    EXPECT_GT(BlueColumn(last), BlueColumn(before) + 5);
}

// Armed by the log itself: every image is the frame on screen at its "rec",
// not a black read of the front buffer, nor the copy an earlier "rec" made.
TEST_F(WindowTest, RecordingArmedByTheLogRecordsTheFrameOnScreenAtEachRec)
{
    Display(); // on screen when the replay begins; nothing armed, so no copy
    std::string log = m_recordDir.m_path + "armed.log";
    std::ofstream(log) << "key 75\nrec 1\n"               // image 0: before any draw of the replay
                          "draw\nrec 2\nrec 1\n"          // images 1 and 2: one frame twice
                          "pos 150 0 500 100\ndraw\nrec 1\n" // image 3: the box to the right
                          "pos -150 80 500 60\ndraw\ndraw\nrec 1\n"; // image 4: to the left
    g_replayPath = log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Keyboard('R', 0, 0);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_replayRecord);
    EXPECT_EQ("1 0\n3 1\n4 2\n5 3\n6 4\n", ReadFile(m_recordDir.m_path + "2d-control"));
    EXPECT_EQ(std::string::npos, err.find("WritePng")) << err;
    ASSERT_NO_FATAL_FAILURE(Grab());

    std::vector<std::vector<unsigned char>> images;
    for (int i = 0; i < 5; ++i)
    {
        images.push_back(RecordedImage(i));
        ASSERT_FALSE(images[i].empty()) << "image " << i;
        EXPECT_GT(Lit(images[i]), 2000) << "image " << i << " is black";
    }
    EXPECT_TRUE(images[1] == images[2]); // no draw between the two "rec"s
    EXPECT_TRUE(images[4] == m_screen);  // nothing drawn since the last "rec"
    EXPECT_NEAR(320.0, BlueColumn(images[0]), 2.0);
    EXPECT_NEAR(320.0, BlueColumn(images[1]), 2.0);
    EXPECT_GT(BlueColumn(images[3]), 350.0);
    EXPECT_LT(BlueColumn(images[4]), 290.0);
}

TEST_F(WindowTest, ReplayOfAMissingLogDoesNothing)
{
    g_replayPath = g_testRecordDir + "no-such-log";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Keyboard('R', 0, 0);
    EXPECT_EQ("Replaying log\nDone\n", testing::internal::GetCapturedStdout());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("no-such-log"));
    EXPECT_EQ(0, g_frameIndex);
}

TEST_F(WindowTest, ReplayOfTheLogBeingCapturedEnds)
{
    alarm(60); // a replay that feeds on its own output would otherwise hang the suite
    testing::internal::CaptureStdout();
    Keyboard('r', 0, 0);
    Display();
    Display();
    Keyboard('x', 0, 0);
    g_replayPath = CAPTURE_LOG_PATH;
    Keyboard('R', 0, 0);
    Keyboard('r', 0, 0);
    alarm(0);
    EXPECT_EQ("Capturing user interaction\nReplaying log\nDone\nFinished writing capture\n",
              testing::internal::GetCapturedStdout());
    // What was captured, the replay's own draws and keys once, the stop key.
    EXPECT_EQ("draw\ndraw\nkey 120\nkey 82\n"
              "draw\ndraw\nkey 120\n"
              "key 114\n",
              ReadFile(CAPTURE_LOG_PATH));
}

// Drags hold the zoom and the culling box at their small positive minimums:
// past them the view used to mirror (panning reversed) and the box turned
// negative while still drawn.
TEST_F(WindowTest, DragsStopAtTheMinimumZoomAndBox)
{
    Mouse(GLUT_MIDDLE_BUTTON, GLUT_DOWN, 100, 100);
    Motion(100, 350); // 250 pixels down: 250 units off a box of 100
    Mouse(GLUT_MIDDLE_BUTTON, GLUT_UP, 100, 100);
    EXPECT_EQ(MIN_CULL_SIZE, g_cullSize);
    Mouse(GLUT_RIGHT_BUTTON, GLUT_DOWN, 100, 400);
    Motion(100, 0); // 400 up from 500 ...
    Motion(100, 200); // ... and 200 more
    Mouse(GLUT_RIGHT_BUTTON, GLUT_UP, 100, 400);
    EXPECT_EQ(MIN_VIEW_ZOOM, g_viewZoom);
    Mouse(GLUT_LEFT_BUTTON, GLUT_DOWN, 100, 100);
    Motion(150, 50); // right and up: the view still moves right and up
    Mouse(GLUT_LEFT_BUTTON, GLUT_UP, 100, 100);
    EXPECT_GT(g_viewX, 0.0f);
    EXPECT_GT(g_viewY, 0.0f);
    Mouse(3, GLUT_DOWN, 100, 100); // the wheel stops there too
    EXPECT_EQ(MIN_VIEW_ZOOM, g_viewZoom);
    // Growing again works from the minimum.
    Mouse(GLUT_MIDDLE_BUTTON, GLUT_DOWN, 100, 100);
    Motion(100, 90);
    EXPECT_EQ(MIN_CULL_SIZE + 10, g_cullSize);
    Mouse(GLUT_MIDDLE_BUTTON, GLUT_UP, 100, 100);

    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    // Zoomed in all the way, 1 unit of half-height, the box of 11 units
    // covers the whole window: no edge of it is in view.
    EXPECT_EQ(0, Classes()["blue"]);
}

// "h" and F1 show and hide the help panel; hidden, the frame is as before.
TEST_F(WindowTest, HelpPanelTogglesWithHAndF1)
{
    // The frame-rate text (bottom left) and its tick (left edge) change from
    // frame to frame, and so do the readout's timings (the top rows: on a
    // loaded machine "0.00ms" becomes "0.01ms"); everything else must not.
    auto sameOutsideFrameRate = [](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
        for (int y = 100; y < 480; ++y)
            for (int x = 10; x < 640; ++x)
            {
                if (y >= 430 && x < 220)
                    continue;
                size_t i = ((size_t)y * 640 + x) * 3;
                if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2])
                    return false;
            }
        return true;
    };
    auto light = [](Rgb c) { return c.r > 180 && c.r == c.g && c.g == c.b && c.r < 255; };
    auto lightInPanel = [&]() {
        int count = 0;
        for (int y = 120; y < 400; ++y)
            for (int x = 20; x < 400; ++x)
                count += light(Pixel(x, y));
        return count;
    };
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    std::vector<unsigned char> before = m_screen;
    EXPECT_LT(lightInPanel(), 100);

    Keyboard('h', 0, 0);
    EXPECT_TRUE(g_showHelp);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_GT(lightInPanel(), 50000);
    EXPECT_FALSE(sameOutsideFrameRate(before, m_screen));
    std::vector<unsigned char> shown = m_screen;

    Keyboard('h', 0, 0);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_TRUE(sameOutsideFrameRate(before, m_screen)) << "the hidden panel left a trace";

    Special(GLUT_KEY_F1, 0, 0);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_TRUE(sameOutsideFrameRate(shown, m_screen)) << "F1 does not show the same panel";
    Special(GLUT_KEY_F1, 0, 0);
    EXPECT_FALSE(g_showHelp);
}

// Started without a log, R still prints "Replaying log" and "Done", the hint
// on standard error beside them, and replays nothing: armed recording
// records no frame and stays off.
TEST_F(WindowTest, ReplayWithoutALogSaysHowToGiveOne)
{
    Keyboard('K', 0, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Keyboard('R', 0, 0);
    EXPECT_EQ("Replaying log\nDone\n", testing::internal::GetCapturedStdout());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("octree-test /tmp/2d-log")) << err;
    EXPECT_FALSE(g_recording);
    EXPECT_EQ(0, g_frameIndex);
}

// At 640 x 480 with 111 000 nodes every figure has its label and none runs
// into the next in the stroke font the overlay is drawn in (the working set
// once ran into its share: "Working set: 111000/111000100%"), and the widest
// row still ends inside the window.
TEST_F(WindowTest, OverlayFiguresStayApartWithTheLargestWorld)
{
    srandom(3);
    Populate(100000, 100000.0f);
    Populate(10000, 10000.0f);
    Populate(1000, 1000.0f);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_EQ("Working set: 111000/111000 (100%)", OverlayText("Working"));
    EXPECT_EQ(0u, OverlayText("Exact test: ").find("Exact test: "));
    auto width = [](const char* text) {
        int w = 0;
        for (const char* c = text; *c; ++c)
            w += (int)glutStrokeWidth(GLUT_STROKE_ROMAN, (unsigned char)*c) + 10;
        return w;
    };
    int right = OverlayRight(640, 480);
    for (int i = 0; i < g_overlay.m_count; ++i)
    {
        const auto& text = g_overlay.m_texts[i];
        EXPECT_LE(60 + text.m_x + width(text.m_text), right + 120) << text.m_text << " leaves the window";
        if (i > 0 && g_overlay.m_texts[i - 1].m_row == text.m_row)
        {
            const auto& before = g_overlay.m_texts[i - 1];
            EXPECT_GE(text.m_x, before.m_x + width(before.m_text) + 100) << before.m_text << " | " << text.m_text;
        }
    }
}

// b shows the panel below the culling box and hides it again; the stated
// figures of a frame with the panel are those of the same frame without it.
TEST_F(WindowTest, PanelKeyShowsThePanelAndLeavesTheStatedFigures)
{
    srandom(1);
    Populate(1000, 1000.0f);
    g_useOctree = true;
    Display();
    Display(); // the tree split by the first walk
    const std::string working = OverlayText("Working"), visible = OverlayText("Visible");
    // The octree's colour in the panel's table (PanelDraw.cpp).
    auto gold = [this] {
        int count = 0;
        for (int y = 296; y < 438; ++y)
            for (int x = 8; x < 632; ++x)
            {
                Rgb p = Pixel(x, y);
                count += p.r == 255 && p.g == 217 && p.b == 51;
            }
        return count;
    };
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_EQ(0, gold());

    Keyboard('b', 0, 0);
    ASSERT_TRUE(g_showPanel);
    for (int frame = 0; frame < 3; ++frame)
    {
        Display();
        EXPECT_EQ(working, OverlayText("Working")) << frame;
        EXPECT_EQ(visible, OverlayText("Visible")) << frame;
    }
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_GT(gold(), 100);
    EXPECT_EQ(3, g_panel.m_drawn);
    EXPECT_GE(g_panel.m_measured, 1);
    for (const PanelContender& c : g_panel.m_contenders)
    {
        EXPECT_EQ(g_visible.size(), (size_t)c.m_visible) << c.m_name;
        EXPECT_FALSE(c.m_mismatch) << c.m_name;
    }

    Keyboard('b', 0, 0);
    EXPECT_FALSE(g_showPanel);
    Display();
    ASSERT_NO_FATAL_FAILURE(Grab());
    EXPECT_EQ(0, gold());
    EXPECT_EQ(working, OverlayText("Working"));
}
