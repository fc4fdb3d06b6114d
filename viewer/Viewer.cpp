#include "viewer/Viewer.h"

#include "RecordDir.h"
#include "viewer/CompareView.h"
#include "viewer/Overlay.h"
#include "viewer/ThreadsAtExit.h"
#include <octree-engine/Version.h>
#include "support/LeakCheck.h"
#include "support/PngWriter.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

using namespace octree_engine;

int g_winWidth = 640, g_winHeight = 480;
float g_fov = 60;
float g_near = 0.1f, g_far = 1000000;

Vec3 g_eye(0, 0, 0);
Vec3 g_lookAt(0, 0, -1);
Vec3 g_up(0, 1, 0);
Vec3 g_lastDirection(0, 0, -1);

int g_mouseX = 0, g_mouseY = 0;
unsigned g_mouseButtons = 0;
float g_step = VIEW_STEP_START;

bool g_showHelp = false;
bool g_showLegend = false;

bool g_paused = true;
float g_time = 0;

std::string g_recordName = "vis";
std::string g_pickLine;
bool g_recording = false;
int g_frameIndex = 0;
unsigned char* g_pixels = nullptr;

float g_sceneExtent = 0;
bool g_sceneBounded = false;
Vec3 g_sceneMin, g_sceneMax;

static_assert(VIEW_KEY_F1 == GLUT_KEY_F1 && VIEW_KEY_HOME == GLUT_KEY_HOME, "GLUT's key codes");

const char* const VIEWER_HELP[] = {
    "a / z         step forward / back (0.1 units at first)",
    "+ / -         double / halve the step of a, z and the drags",
    "left drag     look around (one window height turns 45 degrees)",
    "middle drag   pan",
    "right drag    fly forward or back, turn sideways",
    "wheel         narrow / widen the field of view",
    "f             frame what is shown: step back until it all fits",
    "1 ... 6       hide / show abb, rej, node, ptl, tiny, bound",
    "left click    inspect the record under the pointer (printed)",
    "Home          back to the start view (the dumped camera's)",
    "p             start / stop circling the scene",
    "r             start / stop recording every frame as PNG",
    "l             show / hide the colour legend",
    "d             comparing: the differences alone / everything",
    "c             comparing: one category after another",
    "F5            read the dump(s) again, keeping the view",
    "h, F1         show / hide this help",
    "q, Esc        quit",
    nullptr,
};

// Quick frames shown since the window opened (or the state was reset).
static unsigned long g_quickShown = 0;

void ResetViewerState()
{
    g_winWidth = 640, g_winHeight = 480;
    g_fov = 60;
    g_near = 0.1f, g_far = 1000000;
    g_eye = Vec3(0, 0, 0);
    g_lookAt = Vec3(0, 0, -1);
    g_up = Vec3(0, 1, 0);
    g_lastDirection = Vec3(0, 0, -1);
    g_mouseX = g_mouseY = 0;
    g_mouseButtons = 0;
    g_step = VIEW_STEP_START;
    g_showHelp = false;
    g_showLegend = false;
    g_paused = true;
    g_time = 0;
    g_recordName = "vis";
    g_recording = false;
    g_frameIndex = 0;
    free(g_pixels);
    g_pixels = nullptr;
    for (bool& shown : g_kindShown)
        shown = true;
    g_moving = false;
    g_movingBudget = VIEW_MOVING_BUDGET;
    g_costScale = 1;
    g_quickShown = 0;
    g_inputWaiting = nullptr;
    g_pickLine.clear();
    ClearScene();
    g_sceneExtent = 0;
    g_sceneBounded = false;
    g_sceneMin = g_sceneMax = Vec3(0, 0, 0);
}

// --- Overlays: drawn over the scene in window pixels, y up -------------------

namespace
{

OverlayContext Context()
{
    OverlayContext context;
    context.m_width = g_winWidth;
    context.m_height = g_winHeight;
    context.m_statusHeight = StatusLinesHeight();
    return context;
}

// A light panel the text stays readable on, whatever the scene behind it.
void DrawHelp()
{
    int lines = 0, widest = 0;
    for (const char* const* line = VIEWER_HELP; *line; ++line, ++lines)
        widest = std::max(widest, OverlayTextWidth(*line));
    char step[64];
    snprintf(step, sizeof step, "step now: %g units", g_step);
    int height = (lines + 3) * OVERLAY_LINE + OVERLAY_MARGIN;
    int x0 = OVERLAY_MARGIN, y1 = g_winHeight - OVERLAY_MARGIN, y0 = y1 - height;
    Panel(x0, y0, x0 + widest + 2 * OVERLAY_MARGIN, y1);
    int y = y1 - OVERLAY_LINE;
    OverlayText(x0 + OVERLAY_MARGIN, y, "Keys and mouse");
    y -= OVERLAY_LINE / 2;
    for (const char* const* line = VIEWER_HELP; *line; ++line)
        OverlayText(x0 + OVERLAY_MARGIN, y -= OVERLAY_LINE, *line);
    OverlayText(x0 + OVERLAY_MARGIN, y - OVERLAY_LINE * 3 / 2, step);
}

struct LegendEntry
{
    const char* m_label;
    float m_color[3];
    float m_width;
};

// The colours and widths the scene builder gives each kind.
const LegendEntry LEGEND[] = {
    {"1 abb   accepted box", {0, 1, 0}, 2},
    {"2 rej   rejected box", {1, 0, 0}, 2},
    {"3 node  sphere", {0, 0, 0}, 2},
    {"4 ptl   sphere", {0.5f, 0, 0.5f}, 1},
    {"5 tiny  sphere", {0, 0.5f, 0.5f}, 1},
    {"6 bound sphere", {0.3f, 0.3f, 0.3f}, 1},
    {"the dumped camera's frustum", {0, 0, 1}, 4},
};

const char* const HIDDEN_MARK = "  (hidden)";

// bottom: pixels left free below the legend for the status lines.
void DrawLegend(int bottom)
{
    const int sample = 24; // length of the line drawn in each colour
    int widest = 0;
    int count = sizeof LEGEND / sizeof LEGEND[0];
    for (int i = 0; i < count; ++i)
    {
        bool hidden = i < VIEW_KINDS && !g_kindShown[i];
        int width = OverlayTextWidth(LEGEND[i].m_label);
        if (hidden) width += OverlayTextWidth(HIDDEN_MARK);
        widest = std::max(widest, width);
    }
    int x1 = g_winWidth - OVERLAY_MARGIN, x0 = x1 - widest - sample - 3 * OVERLAY_MARGIN;
    int y0 = OVERLAY_MARGIN + bottom, y1 = y0 + count * OVERLAY_LINE + OVERLAY_MARGIN;
    Panel(x0, y0, x1, y1);
    int y = y1 - OVERLAY_LINE;
    for (int i = 0; i < count; ++i)
    {
        const LegendEntry& e = LEGEND[i];
        // A hidden kind: its sample left out, its label grey and marked.
        bool hidden = i < VIEW_KINDS && !g_kindShown[i];
        if (!hidden)
        {
            glColor4f(e.m_color[0], e.m_color[1], e.m_color[2], 1);
            glLineWidth(e.m_width);
            glBegin(GL_LINES);
            glVertex2f((float)(x0 + OVERLAY_MARGIN), y + 4.5f);
            glVertex2f((float)(x0 + OVERLAY_MARGIN + sample), y + 4.5f);
            glEnd();
        }
        float ink = hidden ? 0.55f : 0;
        glColor4f(ink, ink, ink, 1);
        std::string label = std::string(e.m_label) + (hidden ? HIDDEN_MARK : "");
        OverlayText(x0 + 2 * OVERLAY_MARGIN + sample, y, label);
        y -= OVERLAY_LINE;
    }
    glLineWidth(1);
}

// The partial frame's notice; empty when the last frame drew everything.
std::string MovingNotice()
{
    if (!g_lastFrame.m_partial) return std::string();
    char text[128];
    snprintf(text, sizeof text, "Moving: %llu of %llu records drawn, the largest", g_lastFrame.m_drawn,
             g_lastFrame.m_inView);
    return text;
}

// Whether anything overlays the scene: the panels that are on, a partial
// frame's notice, the picked record's line.
bool AnyOverlay()
{
    return g_showHelp || g_showLegend || g_lastFrame.m_partial || !g_pickLine.empty();
}

void DrawOverlays()
{
    if (!AnyOverlay()) return;
    OverlayContext context = Context();
    BeginOverlay(context);
    if (g_showLegend && !CompareActive()) DrawLegend(context.m_statusHeight);
    if (g_showHelp) DrawHelp();
    // The status lines, wrapped at the window's edge.
    int y = OVERLAY_MARGIN;
    if (!g_pickLine.empty()) y = StatusPanel(context, y, g_pickLine);
    if (g_lastFrame.m_partial) StatusPanel(context, y, MovingNotice());
}

} // namespace

int StatusLinesHeight()
{
    OverlayContext context;
    context.m_width = g_winWidth;
    context.m_height = g_winHeight;
    int height = 0;
    if (!g_pickLine.empty()) height += StatusPanelHeight(context, g_pickLine);
    if (g_lastFrame.m_partial) height += StatusPanelHeight(context, MovingNotice());
    return height;
}

void LoadSceneMatrices()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    double aspect = g_winHeight > 0 ? (double)g_winWidth / g_winHeight : 1.0;
    gluPerspective(g_fov, aspect, g_near, g_far);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    Vec3 target = g_eye + ViewDirection();
    gluLookAt(g_eye.x, g_eye.y, g_eye.z, target.x, target.y, target.z, 0, 1, 0);
}

void BeginFrame()
{
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    LoadSceneMatrices();

    glEnable(GL_DEPTH_TEST);
    glEnable(GL_FOG);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogf(GL_FOG_START, 100);
    glFogf(GL_FOG_END, 10000);
    // Far records fade into the background, not into black, which is the
    // colour of node spheres.
    const GLfloat background[4] = {1, 1, 1, 1};
    glFogfv(GL_FOG_COLOR, background);
}

void DrawFrame()
{
    BeginFrame();
    DrawScene();
    DrawCompareScene();
    DrawOverlays();
    DrawCompareOverlay(Context(), g_kindShown, g_showLegend);
}

// Reads the frame just drawn into g_pixels, bottom row first, rows tightly
// packed. It reads the back buffer before the swap: after the swap the back
// buffer is undefined, and the front buffer of a window that is not on a
// real screen (Xvfb) reads back black.
static bool ReadFrame()
{
    if (g_winWidth <= 0 || g_winHeight <= 0) return false;
    size_t size = (size_t)g_winWidth * (size_t)g_winHeight * 3;
    unsigned char* pixels = (unsigned char*)realloc(g_pixels, size);
    if (!pixels) return false;
    g_pixels = pixels;
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, g_winWidth, g_winHeight, GL_RGB, GL_UNSIGNED_BYTE, g_pixels);
    return true;
}

void TakeQuickFrameTime(double seconds)
{
    if (!g_lastFrame.m_quick) return;
    if (g_lastFrame.m_budgetLimited && g_quickShown > 0)
        g_costScale = NextCostScale(g_costScale, seconds, g_movingBudget);
    ++g_quickShown;
}

void Display()
{
    double start = SceneNow();
    DrawFrame();
    if (g_lastFrame.m_abandoned)
    {
        // The window keeps the last frame; the input is read, then a frame
        // follows it.
        glutPostRedisplay();
        return;
    }
    bool captured = g_recording && ReadFrame();
    glutSwapBuffers();
    ReportGlError("display", 262);
    // The swap hands the image to the window only once it is rasterised, so
    // this is the frame's whole time, the renderer's threads included.
    TakeQuickFrameTime(SceneNow() - start);

    if (g_recording)
    {
        fprintf(stderr, "Recording: %d\r", g_frameIndex);
        std::string path = RecordPath(RECORD_DIR, g_recordName, g_frameIndex);
        ++g_frameIndex;
        // WritePng has said why an image could not be written; the same
        // would happen to every following frame (a missing directory, a full
        // disk), so the recording stops there. The numbering goes on, so a
        // new recording overwrites nothing.
        if (captured && !WritePng(path.c_str(), g_winWidth, g_winHeight, g_pixels))
        {
            g_recording = false;
            fprintf(stderr, "Recording stopped: %s could not be written\n", path.c_str());
            UpdateIdle();
        }
    }
}

void UpdateIdle()
{
    // Paused and not recording, nothing changes between events: no idle
    // callback, so the main loop sleeps in its wait for the next event.
    glutIdleFunc(g_paused && !g_recording ? nullptr : Idle);
}

void Reshape(int w, int h)
{
    g_winWidth = w;
    g_winHeight = h;
    glViewport(0, 0, w, h);
    glutPostRedisplay();
}

namespace
{

double g_lastInput = 0; // when g_moving was last set, seconds
bool g_dragged = false; // the held left button has moved the view

double Seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Clears g_moving once the input has been still for VIEW_SETTLE_MS, and
// brings the whole, exact scene when the last frame was a quick one.
void Settle(int)
{
    if (!g_moving) return;
    double quiet = Seconds() - g_lastInput;
    if (quiet * 1000 < VIEW_SETTLE_MS)
    {
        glutTimerFunc((unsigned)(VIEW_SETTLE_MS - quiet * 1000) + 1, Settle, 0);
        return;
    }
    g_moving = false;
    if (g_lastFrame.m_quick) glutPostRedisplay();
}

void StartMoving()
{
    if (!g_moving) glutTimerFunc(VIEW_SETTLE_MS, Settle, 0);
    g_moving = true;
    g_lastInput = Seconds();
}

} // namespace

void ViewChanged()
{
    StartMoving();
    glutPostRedisplay();
}

namespace
{

const unsigned RELOAD_POLL_MS = 50;

// Looks at the reload every RELOAD_POLL_MS until it is over; a new scene
// brings its bounds and the picked record's line with it.
void PollReloadTimer(int)
{
    ReloadOutcome outcome = PollReload(&g_scene, &g_picked);
    if (outcome == RELOAD_NONE) return;
    if (outcome == RELOAD_RUNNING)
    {
        glutTimerFunc(RELOAD_POLL_MS, PollReloadTimer, 0);
        return;
    }
    if (outcome == RELOAD_TAKEN)
    {
        TakeSceneBounds(g_scene);
        std::string text = g_picked.m_kind >= 0 ? ComparePickText(g_scene, g_picked.m_kind, g_picked.m_index) : "";
        g_pickLine = text.substr(0, text.find('\n'));
        g_lastFrame = SceneFrame();
    }
    // A quick frame at once, the whole scene after it.
    ViewChanged();
}

} // namespace

void Keyboard(unsigned char key, int, int)
{
    if (CompareKey(key, &g_scene))
    {
        // A record now hidden is no longer picked.
        if (g_picked.m_kind >= 0 && !CategoryShown(g_scene, g_picked.m_kind, g_picked.m_index))
        {
            ClearPick();
            g_pickLine.clear();
        }
        ViewChanged();
        return;
    }
    if (ApplyKey(key)) ExitViewer(0);
    UpdateIdle();
    ViewChanged();
}

void Special(int key, int, int)
{
    if (key == GLUT_KEY_F5)
    {
        if (StartReload()) glutTimerFunc(RELOAD_POLL_MS, PollReloadTimer, 0);
        // The readout at once, in a quick frame.
        ViewChanged();
        return;
    }
    ApplySpecialKey(key);
    ViewChanged();
}

void Mouse(int button, int state, int x, int y)
{
    bool pressed = state == GLUT_DOWN;
    if (button == GLUT_LEFT_BUTTON && pressed) g_dragged = false;
    bool changed = ApplyMouse(button, pressed, x, y);
    // The pointer stays hidden while it steers the view.
    glutSetCursor(g_mouseButtons ? GLUT_CURSOR_NONE : GLUT_CURSOR_CROSSHAIR);
    if (button == GLUT_LEFT_BUTTON && !pressed && !g_dragged)
    {
        // A click: the record under the pointer, on standard output and on screen.
        std::string line = PickRecord(x, y);
        printf("%s\n", line.c_str());
        fflush(stdout);
        // In a comparison the first line names the category; the record of
        // the earlier dump follows on a line of its own.
        g_pickLine = line.compare(0, 7, "Nothing") != 0 ? line.substr(0, line.find('\n')) : std::string();
        changed = true;
    }
    if (changed) ViewChanged();
}

void Motion(int x, int y)
{
    if (!ApplyDrag(x, y)) return;
    if (g_mouseButtons & 1u) g_dragged = true;
    glutWarpPointer(g_mouseX, g_mouseY);
    ViewChanged();
}

void Idle()
{
    if (g_recording) glutPostRedisplay();
    if (g_paused) return;
    FlyStep();
    ViewChanged();
}

namespace
{

// The dump named on the command line, read on a thread of its own from the
// program's start while GLUT opens the display and the window: on a
// software renderer that takes a tenth of a second and more, about what a
// dump of 100 000 records takes to read. It reads into a scene of its own,
// handed to g_scene once the thread is joined. Allocated once and never
// freed, so that no destructor runs at exit while the thread may still be
// reading.
struct EarlyLoad
{
    std::string m_path;
    Scene m_scene;
    SceneLoad m_load;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
EarlyLoad* g_early = nullptr;

// How long the exit waits for a cancelled reading to end, and then for the
// ended threads to leave the kernel's list (viewer/ThreadsAtExit.h).
const double EARLY_LOAD_STOP_SECONDS = 1.0;
const double EXIT_THREADS_SECONDS = 2.0;

// Ends the early reading. Registered with atexit, so it runs even when GLUT
// exits on its own (no display). The reading asks the cancel flag between
// reads and ends at once; a thread that does not end meanwhile is blocked
// in a call the flag cannot reach (an open() of a FIFO that no writer has
// opened yet) and is left behind, not joined: the process ends all the
// same, and the thread touches nothing but its own EarlyLoad.
void StopEarlyLoad()
{
    if (!g_early || !g_early->m_thread.joinable()) return;
    g_early->m_cancel = true;
    double start = Seconds();
    while (!g_early->m_done && Seconds() - start < EARLY_LOAD_STOP_SECONDS)
    {
        timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    if (g_early->m_done)
        g_early->m_thread.join();
    else
        g_early->m_thread.detach();
    // GLUT's own exit (no display) comes here before the leak check.
    WaitForEndedThreads(EXIT_THREADS_SECONDS);
}

// The window is open: GL's threads run until glutExit.
bool g_glutStarted = false;

// Every thread but this one ended, or blocked for good: the readings
// stopped, the window and the GL context closed (the software renderer's
// threads end with them), and their ends seen by the kernel.
void EndThreads()
{
    StopEarlyLoad();
    StopCompareReadings();
    if (g_glutStarted) glutExit();
    g_glutStarted = false;
    WaitForEndedThreads(EXIT_THREADS_SECONDS);
}

// The argument glutInit will leave as the dump's: the first one that is not
// one of GLUT's options (-display and -geometry take a value). Null when it
// starts with '-'.
const char* DumpArgument(int argc, char** argv)
{
    static const char* const FLAGS[] = {"-direct", "-indirect", "-iconic", "-gldebug", "-sync"};
    for (int i = 1; i < argc; ++i)
    {
        const char* a = argv[i];
        if (strcmp(a, "-display") == 0 || strcmp(a, "-geometry") == 0)
        {
            ++i;
            continue;
        }
        bool flag = false;
        for (const char* f : FLAGS)
            flag |= strcmp(a, f) == 0;
        if (!flag) return a[0] == '-' ? nullptr : a;
    }
    return nullptr;
}

} // namespace

static void PrintUsage(FILE* out)
{
    fprintf(out, "usage: visdump-viewer [GLUT options] [--compare OTHER] DUMP [NAME]\n"
           "       visdump-viewer --compare-only OTHER DUMP\n"
           "Shows the visibility dump DUMP in 3D; recorded frames are named NAME-0000.png, ... (NAME: vis).\n"
           "With --compare, DUMP against the earlier OTHER: unchanged records faint, changed, only before and\n"
           "only after in colours of their own. --compare-only prints the comparison without a window\n"
           "(status 0: the same records, 1: they differ, 2: trouble).\n"
           "\n");
    for (const char* const* line = VIEWER_HELP; *line; ++line)
        fprintf(out, "  %s\n", *line);
}

int ViewerMain(int argc, char** argv)
{
    // 0. --help and --version need no display: answered before GLUT starts.
    for (int i = 1; i < argc; ++i)
    {
        if (strcmp(argv[i], "--help") == 0)
        {
            PrintUsage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0)
        {
            printf("visdump-viewer (octree-engine) %s\n", OCTREE_ENGINE_VERSION_STRING);
            return 0;
        }
    }

    // 1. The dump starts loading at once (see EarlyLoad).
    if (const char* dump = DumpArgument(argc, argv))
    {
        g_early = new EarlyLoad;
        g_early->m_path = dump;
        atexit(StopEarlyLoad);
        ReaderStarts();
        g_early->m_thread = std::thread(
            []
            {
                LoadScene(g_early->m_path.c_str(), &g_early->m_scene, &g_early->m_load, &g_early->m_cancel);
                g_early->m_done = true;
                ReaderEnds();
            });
    }

    // 2. The window. The default size comes before glutInit, which takes
    // GLUT's own options (-geometry WxH+X+Y among them) out of argv and
    // overrides it.
    glutInitWindowSize(640, 480);
    glutInit(&argc, argv);
    // The display's GLX set-up may load the driver already, and the usage
    // errors below end the program before any window.
    KeepGlDriverForLeakCheck();
    // A command line without a dump ends with status 1, as the viewer has
    // always ended (the usage beside it); an option GLUT did not take is a
    // usage error (status 2, as in every program here).
    if (argc < 2)
    {
        PrintUsage(stderr);
        return 1;
    }
    if (argv[1][0] == '-' && argv[1][1] != '\0')
    {
        fprintf(stderr, "visdump-viewer: unknown option %s (visdump-viewer --help shows the usage)\n", argv[1]);
        return 2;
    }
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
    glutCreateWindow("Visibility dump viewer");
    g_glutStarted = true;
    // Closed by the window manager: the main loop returns, and the exit
    // ends the threads as q does.
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
    glutSetCursor(GLUT_CURSOR_CROSSHAIR);
    KeepGlDriverForLeakCheck();

    // 3. The scene: what the early reading read, unless GLUT's parsing of
    // the command line named another dump; then compiled once into the
    // window's context.
    bool loaded;
    if (g_early && g_early->m_path == argv[1])
    {
        g_early->m_thread.join();
        std::swap(g_scene, g_early->m_scene);
        loaded = FinishScene(g_early->m_load);
    }
    else
    {
        StopEarlyLoad();
        loaded = BuildScene(argv[1]);
    }
    if (!loaded || !FinishCompare(argv[1], &g_scene))
    {
        EndThreads();
        return 1;
    }
    if (CompareActive())
    {
        TakeSceneBounds(g_scene);
        // The difference at a glance: the legend with its counts is on.
        g_showLegend = true;
    }

    // 4. The name of recorded images.
    if (argc > 2) g_recordName = argv[2];

    // 5. Callbacks and the main loop, which never returns.
    glutDisplayFunc(Display);
    glutReshapeFunc(Reshape);
    glutMouseFunc(Mouse);
    glutMotionFunc(Motion);
    glutKeyboardFunc(Keyboard);
    glutSpecialFunc(Special);
    UpdateIdle();
    g_inputWaiting = [] { return ReloadFinished() || WindowInputWaiting(g_mouseButtons != 0); };
    // The first frame comes as fast as a moving one, the whole scene right
    // after it.
    StartMoving();
    glutMainLoop();
    // The main loop has closed the window already.
    g_glutStarted = false;
    EndThreads();
    return 0;
}

void ExitViewer(int status)
{
    EndThreads();
    exit(status);
}
