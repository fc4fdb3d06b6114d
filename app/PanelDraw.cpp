// The benchmark panel on screen: a table of the medians and a chart of the
// last PANEL_HISTORY passes, in window pixels over the bottom of the view,
// between the frame rate and the culling box.
#include "app/App.h"

#include "app/AppState.h"
#include "app/Panel.h"

#include <GL/freeglut.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{

void* const FONT = GLUT_BITMAP_8_BY_13;
const int LINE = 13;       // pixels between baselines
const int MARGIN = 8;      // pixels inside the panel's frame
const int LEFT = 8;        // the panel's left edge, window pixels
const int BOTTOM = 42;     // its bottom: above the frame rate
const int HEIGHT = 142;    // to below the start view's culling box
const int TABLE_WIDTH = 330;
const int WIDTH = 624;     // the width of a 640-pixel window, less the margins

// One colour a contender, in the table and the chart; none of them the
// culling box's blue or the cells' red and green.
const float COLOURS[PANEL_CONTENDERS][3] = {
    {1.0f, 0.85f, 0.2f}, // octree: gold
    {0.6f, 0.6f, 0.6f},  // brute force: grey
    {1.0f, 0.5f, 1.0f},  // compact scan: pink
    {0.3f, 0.9f, 1.0f},  // tuned grid: sky
    {0.6f, 1.0f, 0.5f},  // R-tree: pale green
};

void Text(int x, int y, const char* text)
{
    glRasterPos2i(x, y);
    glutBitmapString(FONT, (const unsigned char*)text);
}

void Frame(int x0, int y0, int x1, int y1)
{
    glBegin(GL_LINE_LOOP);
    glVertex2f(x0 + 0.5f, y0 + 0.5f);
    glVertex2f(x1 - 0.5f, y0 + 0.5f);
    glVertex2f(x1 - 0.5f, y1 - 0.5f);
    glVertex2f(x0 + 0.5f, y1 - 0.5f);
    glEnd();
}

// "1234.5" for microseconds, "-" for none.
void Micros(char* out, size_t size, bool has, float micros)
{
    if (!has)
        snprintf(out, size, "%8s", "-");
    else if (micros < 10)
        snprintf(out, size, "%8.3f", micros);
    else
        snprintf(out, size, "%8.1f", micros);
}

void DrawTable(const Panel& panel, int x, int y)
{
    char line[96];
    int shown = std::min(panel.m_measured, PANEL_WINDOW);
    glColor3f(1, 1, 1);
    snprintf(line, sizeof line, "Benchmark panel: %d nodes", panel.m_nodes);
    Text(x, y, line);
    // Frames drawn for each measured one: the panel holds itself to a share
    // of the time (Panel.h).
    int every = panel.m_measured ? (int)std::lround((double)panel.m_drawn / panel.m_measured) : 1;
    if (every > 1)
        snprintf(line, sizeof line, "median of %d; 1 frame in %d measured", shown, every);
    else
        snprintf(line, sizeof line, "median of %d frames, no drawing", shown);
    Text(x, y -= LINE, line);
    Text(x, y -= LINE + 3, "               pass us  move us visible");
    bool moving = panel.m_moves > 0;
    for (int i = 0; i < PANEL_CONTENDERS; ++i)
    {
        const PanelContender& c = panel.m_contenders[i];
        y -= LINE;
        glColor3fv(COLOURS[i]);
        Text(x, y, c.m_name);
        if (!c.m_active)
        {
            snprintf(line, sizeof line, "only up to %d nodes", PANEL_RTREE_MAX_NODES);
            Text(x + 15 * 8, y, i == PANEL_RTREE ? line : "-");
            continue;
        }
        char pass[16], move[16];
        Micros(pass, sizeof pass, true, c.m_pass.Median(PANEL_WINDOW));
        Micros(move, sizeof move, moving && i != PANEL_BRUTE && c.m_move.m_count > 0,
               c.m_move.Median(PANEL_WINDOW));
        snprintf(line, sizeof line, "%s %s", pass, move);
        Text(x + 14 * 8, y, line);
        if (c.m_mismatch)
            glColor3f(1, 0.15f, 0.15f);
        snprintf(line, sizeof line, "%7d", c.m_visible);
        Text(x + 32 * 8, y, line);
    }
    glColor3f(1, 1, 1);
    double share = panel.m_nodes ? 100.0 * panel.m_workingSet / panel.m_nodes : 0;
    snprintf(line, sizeof line, "octree working set %d (%.3f %%)", panel.m_workingSet, share);
    Text(x, y - LINE - 3, line);
}

// The decades the chart spans: from the one below its smallest value to the
// one above its largest, at least two.
void ChartRange(const Panel& panel, int& low, int& high)
{
    float least = 1e30f, most = 0;
    for (const PanelContender& c : panel.m_contenders)
    {
        for (int age = 0; age < c.m_pass.m_count; ++age)
        {
            float v = std::max(c.m_pass.Back(age), 0.01f);
            least = std::min(least, v);
            most = std::max(most, v);
        }
    }
    if (most <= 0)
        least = most = 1;
    low = (int)std::floor(std::log10(least));
    high = std::max((int)std::ceil(std::log10(most)), low + 2);
}

void DrawChart(const Panel& panel, int x0, int y0, int x1, int y1)
{
    int low, high;
    ChartRange(panel, low, high);
    const int labels = 40; // pixels of decade labels on the left
    int px0 = x0 + labels, py0 = y0 + LINE, px1 = x1, py1 = y1 - LINE;
    glColor3f(1, 1, 1);
    Text(px0, y1 - LINE + 3, "pass, us (log), last 300 frames");
    for (int d = low; d <= high; ++d)
    {
        float y = py0 + (float)(d - low) / (high - low) * (py1 - py0);
        char label[16];
        if (d >= 3)
            snprintf(label, sizeof label, "%dk", (int)std::lround(std::pow(10.0, d - 3)));
        else if (d >= 0)
            snprintf(label, sizeof label, "%d", (int)std::lround(std::pow(10.0, d)));
        else
            snprintf(label, sizeof label, "%g", std::pow(10.0, d));
        glColor3f(0.8f, 0.8f, 0.8f);
        Text(x0, (int)y - 4, label);
        glColor3f(0.3f, 0.3f, 0.3f);
        glBegin(GL_LINES);
        glVertex2f((float)px0, y);
        glVertex2f((float)px1, y);
        glEnd();
    }
    float step = (float)(px1 - px0) / (PANEL_HISTORY - 1);
    glLineWidth(1.5f);
    for (int i = 0; i < PANEL_CONTENDERS; ++i)
    {
        const PanelSeries& s = panel.m_contenders[i].m_pass;
        glColor3fv(COLOURS[i]);
        glBegin(GL_LINE_STRIP);
        for (int age = s.m_count - 1; age >= 0; --age)
        {
            float v = std::log10(std::max(s.Back(age), 0.01f));
            float t = std::clamp((v - low) / (high - low), 0.0f, 1.0f);
            glVertex2f(px1 - age * step, py0 + t * (py1 - py0));
        }
        glEnd();
    }
    glLineWidth(1);
}

} // namespace

static void PanelRect(int& x0, int& y0, int& x1, int& y1);

void DrawPanel(const Panel& panel)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, g_winWidth, 0, g_winHeight, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    int x0, y0, x1, y1;
    PanelRect(x0, y0, x1, y1);
    // Opaque: the frames between two measured ones show a copy of it.
    glColor3f(0, 0, 0);
    glRecti(x0, y0, x1, y1);
    glColor3f(0.5f, 0.5f, 0.5f);
    glLineWidth(1);
    Frame(x0, y0, x1, y1);
    DrawTable(panel, x0 + MARGIN, y1 - MARGIN - LINE + 3);
    if (x1 - (x0 + TABLE_WIDTH) > 120)
        DrawChart(panel, x0 + TABLE_WIDTH, y0 + MARGIN, x1 - MARGIN, y1 - MARGIN);
}

// The panel as last drawn, in a texture: it changes only when a frame is
// measured, and a software renderer draws bitmap text slowly enough (some
// 0.4 ms a frame here) to weigh on the frames between.
struct PanelCopy
{
    GLuint m_texture = 0;
    int m_x = 0, m_y = 0, m_width = 0, m_height = 0; // window pixels it covers
    int m_measured = -1;                             // the panel's m_measured when it was taken
};
PanelCopy s_copy;

// The panel's rectangle in window pixels.
static void PanelRect(int& x0, int& y0, int& x1, int& y1)
{
    x0 = LEFT, y0 = BOTTOM, x1 = std::min(LEFT + WIDTH, g_winWidth - LEFT), y1 = BOTTOM + HEIGHT;
}

static void TakeCopy(const Panel& panel)
{
    int x0, y0, x1, y1;
    PanelRect(x0, y0, x1, y1);
    if (x1 <= x0 || y1 > g_winHeight)
        return;
    if (!s_copy.m_texture)
        glGenTextures(1, &s_copy.m_texture);
    glBindTexture(GL_TEXTURE_2D, s_copy.m_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glReadBuffer(GL_BACK);
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, x0, y0, x1 - x0, y1 - y0, 0);
    s_copy = PanelCopy{s_copy.m_texture, x0, y0, x1 - x0, y1 - y0, panel.m_measured};
}

// True when the copy shows the panel as it would be drawn now.
static bool CopyCurrent(const Panel& panel)
{
    int x0, y0, x1, y1;
    PanelRect(x0, y0, x1, y1);
    return s_copy.m_texture && s_copy.m_measured == panel.m_measured && s_copy.m_x == x0 && s_copy.m_y == y0 &&
           s_copy.m_width == x1 - x0 && s_copy.m_height == y1 - y0;
}

static void DrawCopy()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, g_winWidth, 0, g_winHeight, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glBindTexture(GL_TEXTURE_2D, s_copy.m_texture);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnable(GL_TEXTURE_2D);
    int x0 = s_copy.m_x, y0 = s_copy.m_y, x1 = x0 + s_copy.m_width, y1 = y0 + s_copy.m_height;
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2i(x0, y0);
    glTexCoord2f(1, 0);
    glVertex2i(x1, y0);
    glTexCoord2f(1, 1);
    glVertex2i(x1, y1);
    glTexCoord2f(0, 1);
    glVertex2i(x0, y1);
    glEnd();
    glDisable(GL_TEXTURE_2D);
}

void PanelFrame(const Vec3& boxMin, const Vec3& boxMax)
{
    Panel& panel = g_panel;
    ++panel.m_drawn;
    if (PanelDue(panel, PanelClock()))
    {
        // The frame's drawing is finished first: a renderer still drawing on
        // other threads would take memory and processors from the passes.
        glFinish();
        PanelMeasure(panel, g_nodes, g_terrain, boxMin, boxMax, stderr);
        // The first full window is said once on standard output, so that a
        // script can read the figures without a screenshot.
        if (!panel.m_summarised && panel.m_measured >= PANEL_WINDOW)
        {
            panel.m_summarised = true;
            printf("%s\n", PanelSummary(panel).c_str());
            fflush(stdout);
        }
    }
    if (CopyCurrent(panel))
    {
        DrawCopy();
        return;
    }
    DrawPanel(panel);
    TakeCopy(panel);
}
