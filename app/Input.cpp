#include "app/App.h"

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/ReplayLog.h"

#include <GL/glut.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

void Flash(float r, float g, float b)
{
    g_forceRedraw = true;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-1, 1, -1, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glColor3f(r, g, b);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    glBegin(GL_QUADS);
    glVertex2f(-1, -1);
    glVertex2f(-1, 1);
    glVertex2f(1, 1);
    glVertex2f(1, -1);
    glEnd();
    glDisable(GL_BLEND);
    ShowFrame();
}

// The flash first, recorded while recording, so the user (and the movie) see
// the key even when its action takes long.
static void FlashKey(float r, float g, float b)
{
    Flash(r, g, b);
    if (g_recording)
        RecordFrames(1);
}

void Keyboard(unsigned char key, int, int)
{
    CaptureKey(g_captureLog.m_file, key);
    switch (key)
    {
    case 27:
    case 'q':
        RemoveAllAndExit();
        break;
    case ' ':
        FlashKey(0, 0.5f, 0);
        g_useOctree = !g_useOctree;
        break;
    case ')':
        FlashKey(0.5f, 0.5f, 0);
        Populate(100000, KeySpread(100000, 100000.0f));
        break;
    case '0':
        FlashKey(0.5f, 0, 0);
        Populate(10000, KeySpread(10000, 10000.0f));
        break;
    case '9':
        FlashKey(0, 0, 0.5f);
        Populate(1000, KeySpread(1000, 1000.0f));
        break;
    case '1':
        Populate(1, KeySpread(1, 1.0f));
        break;
    case 's':
        Shuffle(g_visible);
        break;
    case 'p':
        g_paused = !g_paused;
        break;
    case 'm':
        g_startTime = NowMicros();
        break;
    case 'r':
        ToggleCapture();
        break;
    case 'R':
        ReplayLog(g_replayPath);
        break;
    case 'K':
        g_replayRecord = !g_replayRecord;
        // Nothing on screen may show it: the recorded frames must not.
        std::cout << (g_replayRecord ? "Recording armed" : "Recording disarmed") << std::endl;
        break;
    case 'h':
        g_showHelp = !g_showHelp;
        break;
    case 'b':
        TogglePanel();
        break;
    default:
        break;
    }
    UpdateIdle();
    glutPostRedisplay();
}

void Special(int key, int, int)
{
    switch (key)
    {
    case GLUT_KEY_LEFT:
        g_viewX -= 1.0f;
        break;
    case GLUT_KEY_RIGHT:
        g_viewX += 1.0f;
        break;
    case GLUT_KEY_UP:
        g_viewY += 1.0f;
        break;
    case GLUT_KEY_DOWN:
        g_viewY -= 1.0f;
        break;
    case GLUT_KEY_F1:
        g_showHelp = !g_showHelp;
        break;
    default:
        break;
    }
    glutPostRedisplay();
}

// One wheel step zooms by this factor (in) or its inverse (out), about the
// view centre: some 20 steps from the start zoom to the closest.
static const float WHEEL_ZOOM = 0.8f;

void Mouse(int button, int state, int x, int y)
{
    g_mouseX = x;
    g_mouseY = y;
    // GLUT reports the wheel as buttons 3 (up: in) and 4 (down: out), a press
    // and a release per step; the press zooms.
    if ((button == 3 || button == 4) && state == GLUT_DOWN)
    {
        g_viewZoom *= button == 3 ? WHEEL_ZOOM : 1 / WHEEL_ZOOM;
        ClampView();
        CapturePos(g_captureLog.m_file, g_viewX, g_viewY, g_viewZoom, g_cullSize);
        glutPostRedisplay();
        return;
    }
    if (button < 0 || button > 2)
        return;
    if (state == GLUT_DOWN)
        g_mouseButtons |= 1 << button;
    else if (state == GLUT_UP)
        g_mouseButtons &= ~(1 << button);
}

void Motion(int x, int y)
{
    int ax = g_mouseX, ay = g_mouseY;
    // The warp below comes back as a motion event at the anchor itself.
    if (x == ax && y == ay)
        return;
    if (g_mouseButtons & 1)
    {
        g_viewX += (float)(x - ax) * g_viewZoom / 500;
        g_viewY += (float)(ay - y) * g_viewZoom / 500;
    }
    if (g_mouseButtons & 2)
        g_cullSize -= (float)(y - ay);
    if (g_mouseButtons & 4)
        g_viewZoom += (float)(y - ay);
    ClampView();
    glutWarpPointer(ax, ay);
    CapturePos(g_captureLog.m_file, g_viewX, g_viewY, g_viewZoom, g_cullSize);
    glutPostRedisplay();
}

void RecordFrames(int frames)
{
    // The copy ShowFrame kept is the frame on screen. There is none when that
    // frame was shown before recording was armed (a log that arms it with "K"
    // and records before its next draw) or the window has changed size since:
    // then the world is drawn anew, so the image still shows the screen at
    // this "rec". The front buffer is never read: it may read back black.
    if (g_pixelsWidth != g_winWidth || g_pixelsHeight != g_winHeight)
        Display();
    RecordKeptFrame(frames);
}

static void ReplayDraw()
{
    Display();
}

static void ReplayKey(unsigned char key)
{
    Keyboard(key, 0, 0);
}

void ReplayLog(std::string path)
{
    std::cout << "Replaying log" << std::endl;
    if (path.empty())
    {
        // The stated lines stay around the hint, and nothing is replayed.
        std::cerr << "No log to replay: give one when starting the program, e.g. octree-test "
                  << CAPTURE_LOG_PATH << " (r captures to it)" << std::endl;
        std::cout << "Done" << std::endl;
        return;
    }
    std::ifstream log(path);
    if (!log)
        std::cerr << path << ": " << strerror(errno) << std::endl;
    g_forceRedraw = true;
    g_recording = g_replayRecord;
    g_controlLost = false;
    if (log)
    {
        const ReplayActions actions = {ReplayDraw,   ReplayKey, RecordFrames,   stderr,
                                       path.c_str(), StoreView, &g_replayRecord};
        // Only what the log holds now: replaying the log being captured
        // appends to it with every draw and key, and would never end.
        ReplayCommands(log, actions, StreamEnd(log));
    }
    std::cout << "Done" << std::endl;
    g_recording = false;
}
