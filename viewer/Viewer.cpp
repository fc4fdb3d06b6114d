#include "viewer/Viewer.h"

#include "RecordDir.h"
#include "common/LeakCheck.h"
#include "common/PngWriter.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <cstdio>
#include <cstdlib>

int g_winWidth = 640, g_winHeight = 480;
float g_fov = 60;
float g_near = 0.1f, g_far = 1000000;

Vec3 g_eye(0, 0, 0);
Vec3 g_lookAt(0, 0, -1);
Vec3 g_up(0, 1, 0);
Vec3 g_lastDirection(0, 0, -1);

int g_mouseX = 0, g_mouseY = 0;
unsigned g_mouseButtons = 0;

bool g_paused = true;
float g_time = 0;

std::string g_recordName = "vis";
bool g_recording = false;
int g_frameIndex = 0;
unsigned char* g_pixels = nullptr;

unsigned g_sceneList = 0;
float g_sceneExtent = 0;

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
    g_paused = true;
    g_time = 0;
    g_recordName = "vis";
    g_recording = false;
    g_frameIndex = 0;
    free(g_pixels);
    g_pixels = nullptr;
    g_sceneList = 0;
    g_sceneExtent = 0;
}

void DrawFrame()
{
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    double aspect = g_winHeight > 0 ? (double)g_winWidth / g_winHeight : 1.0;
    gluPerspective(g_fov, aspect, g_near, g_far);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    Vec3 target = g_eye + ViewDirection();
    gluLookAt(g_eye.x, g_eye.y, g_eye.z, target.x, target.y, target.z, 0, 1, 0);

    glEnable(GL_DEPTH_TEST);
    glEnable(GL_FOG);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogf(GL_FOG_START, 100);
    glFogf(GL_FOG_END, 10000);

    glCallList(g_sceneList);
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

void Display()
{
    DrawFrame();
    bool captured = g_recording && ReadFrame();
    glutSwapBuffers();
    ReportGlError("display", 262);

    if (g_recording)
    {
        fprintf(stderr, "Recording: %d\r", g_frameIndex);
        std::string path = RecordPath(RECORD_DIR, g_recordName, g_frameIndex);
        ++g_frameIndex;
        // A failed conversion is reported by WritePng; the numbering goes
        // on, so the next image does not overwrite anything.
        if (captured) WritePng(path.c_str(), g_winWidth, g_winHeight, g_pixels);
    }
}

void Reshape(int w, int h)
{
    g_winWidth = w;
    g_winHeight = h;
    glViewport(0, 0, w, h);
    glutPostRedisplay();
}

void Keyboard(unsigned char key, int, int)
{
    if (ApplyKey(key)) exit(0);
    glutPostRedisplay();
}

void Mouse(int button, int state, int x, int y)
{
    if (ApplyMouse(button, state == GLUT_DOWN, x, y)) glutPostRedisplay();
}

void Motion(int x, int y)
{
    if (!ApplyDrag(x, y)) return;
    glutWarpPointer(g_mouseX, g_mouseY);
    glutPostRedisplay();
}

void Idle()
{
    if (g_recording) glutPostRedisplay();
    if (g_paused) return;
    FlyStep();
    glutPostRedisplay();
}

int ViewerMain(int argc, char** argv)
{
    // 1. The window; GLUT takes its own options out of argv here.
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutCreateWindow("Visibility dump viewer");
    glutSetCursor(GLUT_CURSOR_NONE);
    KeepGlDriverForLeakCheck();

    // 2. The scene, compiled once into the window's context.
    if (argc < 2) return 1;
    if (!BuildScene(argv[1])) return 1;

    // 3. The name of recorded images.
    if (argc > 2) g_recordName = argv[2];

    // 4. Callbacks and the main loop, which never returns.
    glutDisplayFunc(Display);
    glutReshapeFunc(Reshape);
    glutMouseFunc(Mouse);
    glutMotionFunc(Motion);
    glutKeyboardFunc(Keyboard);
    glutIdleFunc(Idle);
    glutMainLoop();
    return 0;
}
