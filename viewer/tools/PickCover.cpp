// Measures, in-process, in a 640 x 480 window, the two figures a person
// sees of the viewer's exactness and of its quick frame:
//
//   pick   every 5th drawn pixel of the whole scene clicked: the share of
//          clicks that print the record drawn at that pixel. The record drawn
//          there is read from a second picture of the whole scene, every
//          record drawn in the dump's order over the whole window in a
//          colour that numbers it. Beside it, how many right clicks show a
//          pixel in the real picture that is not the record's kind's
//          colour faded by the fog towards white (the frustum's translucent
//          sides tint what lies behind them). "Nothing" on a drawn pixel
//          counts as wrong; pixels of the frustum alone are not clicked.
//   cover  the quick frame of a moving view within its budget against the
//          whole scene: the share of the whole scene's drawn pixels that the
//          quick frame draws too, and that it draws in their colour (within
//          a pixel); the pixels it draws that the whole scene leaves white,
//          and the quick frame's time with the image finished (glFinish).
//          Once with the cost estimate as it stands, once after quick frames
//          have settled the cost scale as the program does while moving.
//
// Views: the start, two flown in (20 and 120 units forward, turned a
// little), and the start with a 100 degree field of view.
//
//     visdump-pick-cover pick|cover DUMP [DIR]     (needs a display: xvfb-run -a)
//
// With DIR, cover also writes each view's pictures there: VIEW-whole.png
// and VIEW-HOW.png (HOW: estimate, calibrated).
#include "viewer/Viewer.h"
#include "support/PngWriter.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char* g_imageDir = nullptr; // cover's pictures go here; null: none

// The picture, bottom row first as GL reads it, as DIR/VIEW-HOW.png.
void Save(const std::vector<unsigned char>& pixels, const char* view, const char* how)
{
    if (!g_imageDir) return;
    std::vector<unsigned char> top((size_t)g_winWidth * g_winHeight * 3);
    size_t row = (size_t)g_winWidth * 3;
    for (int y = 0; y < g_winHeight; ++y)
        memcpy(&top[(size_t)y * row], &pixels[(size_t)(g_winHeight - 1 - y) * row], row);
    std::string path = std::string(g_imageDir) + "/" + view + "-" + how + ".png";
    WritePng(path.c_str(), g_winWidth, g_winHeight, top.data());
}

struct ViewSpec
{
    const char* m_name;
    Vec3 m_eye, m_lookAt;
    float m_fov;
};

const ViewSpec VIEWS[] = {
    {"start", Vec3(0, 0, 0), Vec3(0, 0, -1), 60},
    {"flown-in-20", Vec3(2, 1, -20), Vec3(2.2f, 1, -21), 60},
    {"flown-in-120", Vec3(-5, 3, -120), Vec3(-5.3f, 3, -121), 60},
    {"fov-100", Vec3(0, 0, 0), Vec3(0, 0, -1), 100},
};

std::vector<unsigned char> ReadBack()
{
    std::vector<unsigned char> pixels((size_t)g_winWidth * g_winHeight * 3);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, g_winWidth, g_winHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

bool Drawn(const unsigned char* p)
{
    return p[0] != 255 || p[1] != 255 || p[2] != 255;
}

void SetView(const ViewSpec& v)
{
    g_eye = v.m_eye;
    g_lookAt = v.m_lookAt;
    g_fov = v.m_fov;
}

// Draws the whole scene, overlays off, nothing picked.
std::vector<unsigned char> Whole()
{
    g_moving = false;
    ClearPick();
    g_pickLine.clear();
    BeginFrame();
    DrawScene();
    glFinish();
    return ReadBack();
}

// The pixel colour p is the record colour c faded towards white by fog:
// 1 - p = f (1 - c) for one f in [0, 1], within rounding.
bool Fades(const unsigned char* p, const float* c)
{
    double f = -1;
    for (int i = 0; i < 3; ++i)
    {
        double a = 1 - p[i] / 255.0, b = 1 - c[i];
        if (b > 0.05)
        {
            double g = a / b;
            if (f < 0) f = g;
            else if (std::fabs(f - g) > 0.03) return false;
        }
        else if (a > 0.03)
            return false;
    }
    return true;
}

int Pick(const char* path)
{
    for (const ViewSpec& v : VIEWS)
    {
        SetView(v);
        std::vector<unsigned char> real = Whole();
        // Which record is drawn at each pixel: every record in the dump's
        // order, each in a colour that numbers it, over the whole window.
        std::vector<ScenePicked> all;
        std::vector<uint32_t> numbers;
        for (int k = 0; k < DUMP_KINDS; ++k)
            for (uint32_t i = 0; i < g_scene.m_kinds[k].Size(); ++i)
                all.push_back(ScenePicked{k, i});
        std::sort(all.begin(), all.end(), [](const ScenePicked& a, const ScenePicked& b)
                  { return g_scene.m_kinds[a.m_kind].m_number[a.m_index] < g_scene.m_kinds[b.m_kind].m_number[b.m_index]; });
        size_t records = all.size();
        std::vector<float> colors(records * 3);
        for (size_t i = 0; i < records; ++i)
        {
            uint32_t id = (uint32_t)i + 1;
            colors[i * 3] = (float)(id & 0xFF) / 255.0f;
            colors[i * 3 + 1] = (float)((id >> 8) & 0xFF) / 255.0f;
            colors[i * 3 + 2] = (float)((id >> 16) & 0xFF) / 255.0f;
        }
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        LoadSceneMatrices();
        glEnable(GL_DEPTH_TEST);
        glDisable(GL_FOG);
        glDisable(GL_DITHER);
        DrawRecordsExact(g_scene, all, colors);
        glFinish();
        std::vector<unsigned char> ids = ReadBack();
        glEnable(GL_DITHER);
        std::vector<int> owner((size_t)g_winWidth * g_winHeight, -1);
        for (size_t p = 0; p < owner.size(); ++p)
        {
            const unsigned char* c = &ids[p * 3];
            uint32_t id = c[0] | (uint32_t)c[1] << 8 | (uint32_t)c[2] << 16;
            if (id > 0 && id <= records) owner[p] = (int)id - 1;
        }

        unsigned long clicks = 0, right = 0, nothing = 0, colorWrong = 0, drawn = 0;
        for (int y = 0; y < g_winHeight; ++y)
            for (int x = 0; x < g_winWidth; ++x)
            {
                size_t p = (size_t)y * g_winWidth + x;
                if (!Drawn(&real[p * 3])) continue;
                if (owner[p] < 0) continue; // the frustum
                if (drawn++ % 5 != 0) continue;
                ++clicks;
                LoadSceneMatrices();
                std::string line = PickRecord(x, g_winHeight - 1 - y);
                if (g_picked.m_kind < 0)
                {
                    ++nothing;
                    continue;
                }
                const ScenePicked& expected = all[owner[p]];
                bool same = expected.m_kind == g_picked.m_kind && expected.m_index == g_picked.m_index;
                bool color = Fades(&real[p * 3], KIND_STYLES[g_picked.m_kind].m_color);
                right += same;
                colorWrong += same && !color;
            }
        printf("%s %s records %zu clicks %lu right %lu (%.2f %%) nothing %lu; of the right, colour not the kind's %lu\n", path, v.m_name,
               records, clicks, right, clicks ? 100.0 * right / clicks : 0, nothing, colorWrong);
        fflush(stdout);
    }
    return 0;
}

// Whether the quick frame has a pixel of the whole scene's colour at p, or
// within one pixel of it (a record moved on the processor lands a rounding
// step away), each channel within COLOUR_SLACK: the picture shown there, not
// just something drawn.
const int COLOUR_SLACK = 24;
bool ShownNear(const std::vector<unsigned char>& quick, const unsigned char* want, int x, int y)
{
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
        {
            int qx = x + dx, qy = y + dy;
            if (qx < 0 || qy < 0 || qx >= g_winWidth || qy >= g_winHeight) continue;
            const unsigned char* q = &quick[((size_t)qy * g_winWidth + qx) * 3];
            bool same = true;
            for (int c = 0; c < 3; ++c)
                same &= std::abs((int)q[c] - (int)want[c]) <= COLOUR_SLACK;
            if (same) return true;
        }
    return false;
}

// One quick frame of the view, finished, timed; what it shows of whole.
void QuickFrame(const char* path, const ViewSpec& v, const std::vector<unsigned char>& whole, const char* how)
{
    double start = glutGet(GLUT_ELAPSED_TIME) / 1000.0;
    BeginFrame();
    DrawScene();
    glFinish();
    double seconds = glutGet(GLUT_ELAPSED_TIME) / 1000.0 - start;
    SceneFrame frame = g_lastFrame;
    std::vector<unsigned char> quick = ReadBack();
    Save(quick, v.m_name, how);
    unsigned long both = 0, wholeDrawn = 0, extra = 0, shown = 0;
    for (int y = 0; y < g_winHeight; ++y)
        for (int x = 0; x < g_winWidth; ++x)
        {
            size_t p = ((size_t)y * g_winWidth + x) * 3;
            bool w = Drawn(&whole[p]), q = Drawn(&quick[p]);
            wholeDrawn += w;
            both += w && q;
            extra += q && !w;
            shown += w && ShownNear(quick, &whole[p], x, y);
        }
    printf("%s %s %s (scale %.3f): quick frame %.3f s, %llu of %llu records drawn; covers %.1f %% of the whole "
           "scene's %lu drawn pixels, %.1f %% in their colour; %lu pixels drawn where the whole scene is white\n",
           path, v.m_name, how, g_costScale, seconds, frame.m_drawn, frame.m_inView,
           wholeDrawn ? 100.0 * both / wholeDrawn : 0, wholeDrawn, wholeDrawn ? 100.0 * shown / wholeDrawn : 0, extra);
    fflush(stdout);
}

// Quick frames drawn one after another, as while the view moves, before the
// measured one: each moves the cost scale as the program's Display does.
const int CALIBRATION_FRAMES = 12;

int Cover(const char* path)
{
    const ViewSpec* views[] = {&VIEWS[0], &VIEWS[1], &VIEWS[2]};
    for (const ViewSpec* v : views)
    {
        SetView(*v);
        std::vector<unsigned char> whole = Whole();
        Save(whole, v->m_name, "whole");
        g_moving = true;
        // The estimate as it stands (scale 1), then as the program settles it
        // on this machine.
        g_costScale = 1;
        QuickFrame(path, *v, whole, "estimate");
        for (int i = 0; i < CALIBRATION_FRAMES; ++i)
        {
            double start = SceneNow();
            BeginFrame();
            DrawScene();
            glFinish();
            TakeQuickFrameTime(SceneNow() - start);
        }
        QuickFrame(path, *v, whole, "calibrated");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    glutInitWindowSize(640, 480);
    glutInit(&argc, argv);
    bool cover = argc >= 3 && strcmp(argv[1], "cover") == 0;
    if (!(argc == 3 && strcmp(argv[1], "pick") == 0) && !(cover && argc <= 4))
    {
        fprintf(stderr, "usage: visdump-pick-cover pick DUMP | cover DUMP [DIR]\n");
        return 2;
    }
    if (argc == 4) g_imageDir = argv[3];
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
    glutCreateWindow("pick cover");
    ResetViewerState();
    glViewport(0, 0, 640, 480);
    if (!BuildScene(argv[2])) return 1;
    return strcmp(argv[1], "pick") == 0 ? Pick(argv[2]) : Cover(argv[2]);
}
