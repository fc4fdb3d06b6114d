#include "app/App.h"

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Culling.h"
#include "app/ReplayLog.h"
#include <octree-engine/scene/Node.h>

#include <GL/glut.h>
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

void Idle()
{
    if (!g_paused)
    {
        Shuffle(g_nodes);
        glutPostRedisplay();
    }
    printf("%10.2f\r", ElapsedSeconds(g_startTime, NowMicros()));
    fflush(stdout);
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
