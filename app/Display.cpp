#include "app/App.h"

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Culling.h"
#include "app/Help.h"
#include "app/ReplayLog.h"
#include <octree-engine/scene/Node.h>

#include <GL/freeglut.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace octree_engine;

// Candidates of the octree walk; kept between frames so a frame allocates
// nothing once the world stops growing.
static std::vector<Node*> s_candidates;

static void DrawCell(const Vec3& min, const Vec3& max, bool searched)
{
    if (searched)
    {
        glColor3f(0, 1, 0);
        DrawBox(min, max);
        glColor3f(1, 1, 1);
    }
    else
    {
        glColor3f(1, 0, 0);
        DrawBox(min, max);
    }
}

static void DrawTestedNode(const Node* node, bool visible)
{
    if (visible)
        glColor3f(1, 1, 0);
    else
        glColor3f(0, 0.6f, 0.6f);
    DrawNodeMark(node);
}

static const CullDraw s_cullDraw = {DrawCell, DrawTestedNode};

// Overlay units between two figures of a row: about two characters.
static const int OVERLAY_GAP = 200;

// The advance of DrawString over `text`, in overlay units.
static int StringWidth(const char* text)
{
    int width = 0;
    for (const char* c = text; *c; ++c)
        width += glutStrokeWidth(GLUT_STROKE_ROMAN, (unsigned char)*c) + 10;
    return width;
}

// --- The help panel: window pixels, y up, in the bitmap font the viewer uses --

static void* const HELP_FONT = GLUT_BITMAP_8_BY_13; // small enough to fit 640 x 480 beside the statistics
static const int HELP_LINE = 14;   // pixels between baselines
static const int HELP_MARGIN = 10; // pixels around the text inside the panel
static const int HELP_TOP = 105;   // pixels from the window's top: below the statistics

static void HelpText(int x, int y, const char* text)
{
    glRasterPos2i(x, y);
    glutBitmapString(HELP_FONT, (const unsigned char*)text);
}

// A light panel with a black frame and black text, readable over any frame;
// under the statistics, over the left of the world.
static void DrawHelp()
{
    static const char* const title = "Keys and mouse (h: hide)";
    int lines = 0, widest = glutBitmapLength(HELP_FONT, (const unsigned char*)title);
    for (const char* const* line = OCTREE_TEST_HELP; *line; ++line, ++lines)
        widest = std::max(widest, glutBitmapLength(HELP_FONT, (const unsigned char*)*line));
    for (const char* const* line = OCTREE_TEST_COLOURS; *line; ++line, ++lines)
        widest = std::max(widest, glutBitmapLength(HELP_FONT, (const unsigned char*)*line));
    // The state the keys change and the frame does not show; a long log
    // path keeps its end, the file's name.
    char state[2][96];
    snprintf(state[0], sizeof state[0], "now: capture %s, recording %s", g_captureLog.m_file ? "on" : "off",
             g_replayRecord ? "armed" : "off");
    const std::string& log = g_replayPath;
    if (log.empty())
        snprintf(state[1], sizeof state[1], "R replays: nothing, no log given");
    else if (log.size() <= 48)
        snprintf(state[1], sizeof state[1], "R replays: %s", log.c_str());
    else
        snprintf(state[1], sizeof state[1], "R replays: ...%s", log.c_str() + log.size() - 45);
    for (const char* line : state)
        widest = std::max(widest, glutBitmapLength(HELP_FONT, (const unsigned char*)line));
    lines += 2;

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, g_winWidth, 0, g_winHeight, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    int x0 = HELP_MARGIN, x1 = x0 + widest + 2 * HELP_MARGIN;
    int y1 = g_winHeight - HELP_TOP, y0 = y1 - (lines + 3) * HELP_LINE - HELP_MARGIN;
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4f(1, 1, 1, 0.85f);
    glRecti(x0, y0, x1, y1);
    glDisable(GL_BLEND);
    glColor3f(0, 0, 0);
    glLineWidth(1);
    glBegin(GL_LINE_LOOP);
    glVertex2f(x0 + 0.5f, y0 + 0.5f);
    glVertex2f(x1 - 0.5f, y0 + 0.5f);
    glVertex2f(x1 - 0.5f, y1 - 0.5f);
    glVertex2f(x0 + 0.5f, y1 - 0.5f);
    glEnd();
    int y = y1 - HELP_LINE;
    HelpText(x0 + HELP_MARGIN, y, title);
    y -= HELP_LINE / 2;
    for (const char* const* line = OCTREE_TEST_HELP; *line; ++line)
        HelpText(x0 + HELP_MARGIN, y -= HELP_LINE, *line);
    y -= HELP_LINE / 2;
    for (const char* const* line = OCTREE_TEST_COLOURS; *line; ++line)
        HelpText(x0 + HELP_MARGIN, y -= HELP_LINE, *line);
    y -= HELP_LINE / 2;
    for (const char* line : state)
        HelpText(x0 + HELP_MARGIN, y -= HELP_LINE, line);
}

void Idle()
{
    if (!g_paused)
    {
        Shuffle(g_nodes);
        glutPostRedisplay();
    }
    WriteReadout(stdout, ElapsedSeconds(g_startTime, NowMicros()), g_readout);
}

void UpdateIdle()
{
    glutIdleFunc(g_paused ? nullptr : Idle);
}

void ReadoutTick(int)
{
    WriteReadout(stdout, ElapsedSeconds(g_startTime, NowMicros()), g_readout);
    glutTimerFunc(READOUT_TICK_MS, ReadoutTick, 0);
}

void Reshape(int width, int height)
{
    g_winWidth = width;
    g_winHeight = height;
    glViewport(0, 0, width, height);
    glutPostRedisplay();
}

// The frame is read from the back buffer before the swap: the front buffer of
// a software renderer may read back black, and after the swap the back buffer
// is undefined.
static void KeepFrame()
{
    int width = g_winWidth, height = g_winHeight;
    unsigned char* pixels = FrameBuffer(width, height);
    if (!pixels)
    {
        g_pixelsWidth = g_pixelsHeight = 0;
        return;
    }
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    g_pixelsWidth = width;
    g_pixelsHeight = height;
}

void ShowFrame()
{
    // Only while something can record: a read-back waits for the frame to be
    // finished, and taken for every frame it cost an unarmed replay a tenth
    // more CPU time and up to twice the wall time here. g_recording stays on
    // for a replay that a log disarms.
    if (g_recording || g_replayRecord)
        KeepFrame();
    else
        g_pixelsWidth = g_pixelsHeight = 0;
    glutSwapBuffers();
}

void Display()
{
    int32_t t0 = NowMicros();
    bool first = !g_displayed;
    if (first)
        g_camZoom = g_viewZoom;
    g_displayed = true;
    CaptureDraw(g_captureLog.m_file);

    if (std::fabs(g_camX - g_viewX) > 0.1f || std::fabs(g_camY - g_viewY) > 0.1f ||
        std::fabs(g_camZoom - g_viewZoom) > 0.1f || g_forceRedraw)
        glutPostRedisplay();
    g_camX = 0.9f * g_camX + 0.1f * g_viewX;
    g_camY = 0.9f * g_camY + 0.1f * g_viewY;
    g_camZoom = 0.9f * g_camZoom + 0.1f * g_viewZoom;

    int height = g_winHeight < 1 ? 1 : g_winHeight;
    double hw = (double)g_camZoom * g_winWidth / height;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-hw, hw, -g_camZoom, g_camZoom, -1100, 1100);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(-g_camX, -g_camY, 0);

    glEnable(GL_DEPTH_TEST);
    glEnable(GL_FOG);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogf(GL_FOG_START, 0);
    glFogf(GL_FOG_END, 1024);

    Vec3 boxMin, boxMax;
    CullBox(g_viewX, g_viewY, g_cullSize, g_winWidth, g_winHeight, boxMin, boxMax);

    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    glLineWidth(1);

    CullStats stats =
        CullingPass(g_useOctree, g_root, g_nodes, boxMin, boxMax, s_candidates, g_visible, &s_cullDraw);

    glDisable(GL_FOG);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glColor3f(0, 0, 1);
    glLineWidth(4);
    glBegin(GL_LINE_LOOP);
    glVertex3f(boxMin.x, boxMin.y, 0);
    glVertex3f(boxMin.x, boxMax.y, 0);
    glVertex3f(boxMax.x, boxMax.y, 0);
    glVertex3f(boxMax.x, boxMin.y, 0);
    glEnd();

    int right = OverlayRight(g_winWidth, g_winHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, right, 0, 2400, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glPushMatrix();
    glTranslatef(60, 2220, 0);
    Overlay& overlay = g_overlay;
    BuildOverlay(stats, g_paused, g_shuffleTime, right, overlay);
    SpaceOverlay(overlay, StringWidth, OVERLAY_GAP);
    for (int row = 0; row < 3; ++row)
    {
        if (row > 0)
            glTranslatef(0, -130, 0);
        for (int i = 0; i < overlay.m_count; ++i)
        {
            if (overlay.m_texts[i].m_row == row)
                DrawOutlinedString((float)overlay.m_texts[i].m_x, overlay.m_texts[i].m_text, false);
        }
    }

    glPopMatrix();
    glPushMatrix();
    glTranslatef(60, 60, 0);
    uint32_t dt = (uint32_t)MicrosBetween(t0, NowMicros());
    g_fps = UpdateFps(g_fps, first, dt);
    char rate[32];
    snprintf(rate, sizeof rate, "%7.2f FPS", g_fps);
    DrawOutlinedString(0, rate, true);
    glColor3f(1, 1, 1);
    glLineWidth(1);
    glBegin(GL_LINES);
    glVertex2f(0, g_fps);
    glVertex2f(-60, g_fps);
    glEnd();

    glPopMatrix();
    // After the frame rate's reading: the panel's work is in no stated figure.
    if (g_showPanel)
        PanelFrame(boxMin, boxMax);
    if (g_showHelp)
        DrawHelp();
    ShowFrame();
    g_forceRedraw = false;
}

void DrawNodeMark(const Node* node)
{
    const Vec3& p = node->m_pos;
    float r = node->GetRadius(true);
    glBegin(GL_LINE_LOOP);
    glVertex3f(p.x - r, p.y - r, p.z);
    glVertex3f(p.x - r, p.y + r, p.z);
    glVertex3f(p.x + r, p.y + r, p.z);
    glVertex3f(p.x + r, p.y - r, p.z);
    glEnd();
    for (float z : {p.z - r, p.z + r})
    {
        glBegin(GL_LINE_LOOP);
        glVertex3f(p.x - r, p.y, z);
        glVertex3f(p.x, p.y + r, z);
        glVertex3f(p.x + r, p.y, z);
        glVertex3f(p.x, p.y - r, z);
        glEnd();
    }
    glBegin(GL_POINTS);
    glVertex3f(p.x, p.y, p.z);
    glEnd();
}

void DrawBox(const Vec3& min, const Vec3& max)
{
    for (float z : {min.z, max.z})
    {
        glBegin(GL_LINE_LOOP);
        glVertex3f(min.x, min.y, z);
        glVertex3f(max.x, min.y, z);
        glVertex3f(max.x, max.y, z);
        glVertex3f(min.x, max.y, z);
        glEnd();
    }
    glBegin(GL_LINES);
    glVertex3f(min.x, min.y, min.z);
    glVertex3f(min.x, min.y, max.z);
    glVertex3f(max.x, min.y, min.z);
    glVertex3f(max.x, min.y, max.z);
    glVertex3f(max.x, max.y, min.z);
    glVertex3f(max.x, max.y, max.z);
    glVertex3f(min.x, max.y, min.z);
    glVertex3f(min.x, max.y, max.z);
    glEnd();
}

void DrawString(float x, const char* text, bool mono)
{
    glPushMatrix();
    glTranslatef(x, 0, 0);
    for (const char* c = text; *c; ++c)
    {
        glutStrokeCharacter(mono ? GLUT_STROKE_MONO_ROMAN : GLUT_STROKE_ROMAN, (unsigned char)*c);
        glTranslatef(10, 0, 0);
    }
    glPopMatrix();
}

void DrawOutlinedString(float x, const char* text, bool mono)
{
    glLineWidth(4);
    glColor3f(0, 0, 0);
    DrawString(x, text, mono);
    glLineWidth(2);
    glColor3f(1, 1, 1);
    DrawString(x, text, mono);
}
