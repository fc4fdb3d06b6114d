/*
 * Draws text and framed panels in window pixels over a finished scene. BeginOverlay comes first:
 * it replaces both GL matrices and leaves depth and fog off, so a caller that needs the scene's
 * state afterwards must load it again. The panel functions wrap their text to the window, size a
 * box from the widest line and the line count, draw it with Panel and then write the lines from
 * the top down. Measuring, wrapping and drawing all go through Shown, so the arrow has the same
 * width in each.
 */
#include "viewer/Overlay.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>

namespace
{
void* const FONT = GLUT_BITMAP_9_BY_15;
const char ARROW[] = "\u2192";

std::string Shown(const std::string& text)
{
    std::string shown = text;
    // Each pass turns the arrow's three bytes into two characters that cannot form another arrow,
    // so the search from the start ends.
    for (size_t at; (at = shown.find(ARROW)) != std::string::npos;)
        shown.replace(at, sizeof ARROW - 1, "->");
    return shown;
}

// The widest line of lines, in pixels.
int Widest(const std::vector<std::string>& lines)
{
    int widest = 0;
    for (const std::string& line : lines)
        widest = std::max(widest, OverlayTextWidth(line));
    return widest;
}
} // namespace

void BeginOverlay(const OverlayContext& context)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, context.m_width, 0, context.m_height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_FOG);
}

void Panel(int x0, int y0, int x1, int y1)
{
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4f(1, 1, 1, 0.85f);
    glRecti(x0, y0, x1, y1);
    glDisable(GL_BLEND);
    // The black set here stays current, and the text drawn after the panel takes it through
    // glRasterPos.
    glColor4f(0, 0, 0, 1);
    glLineWidth(1);
    glBegin(GL_LINE_LOOP);
    // Half a pixel inward puts the one-pixel frame on pixel centres, inside the filled rectangle.
    glVertex2f(x0 + 0.5f, y0 + 0.5f);
    glVertex2f(x1 - 0.5f, y0 + 0.5f);
    glVertex2f(x1 - 0.5f, y1 - 0.5f);
    glVertex2f(x0 + 0.5f, y1 - 0.5f);
    glEnd();
}

void OverlayText(int x, int y, const std::string& text)
{
    glRasterPos2i(x, y);
    glutBitmapString(FONT, (const unsigned char*)Shown(text).c_str());
}

int OverlayTextWidth(const std::string& text)
{
    return glutBitmapLength(FONT, (const unsigned char*)Shown(text).c_str());
}

std::vector<std::string> WrapText(const std::string& text, int columns)
{
    // With zero columns a cut would remove nothing and the loop below would not end.
    columns = std::max(columns, 1);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;)
    {
        size_t end = text.find('\n', start);
        std::string paragraph = Shown(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // Breaks at the last space that fits, or cuts a word too long.
        while ((int)paragraph.size() > columns)
        {
            // A space at index columns still counts, as the line before it is exactly full: "ab
            // cd" at 2 columns gives "ab" and "cd". A space at index 0 would give an empty line,
            // so the word is cut instead.
            size_t space = paragraph.rfind(' ', (size_t)columns);
            size_t cut = space == std::string::npos || space == 0 ? (size_t)columns : space;
            lines.push_back(paragraph.substr(0, cut));
            size_t next = cut;
            while (next < paragraph.size() && paragraph[next] == ' ')
                ++next;
            paragraph.erase(0, next);
        }
        lines.push_back(paragraph);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

int OverlayColumns(int width)
{
    // A 640 pixel window gives (640 - 40) / 9 = 66 characters.
    return (width - 4 * OVERLAY_MARGIN) / OVERLAY_CHAR;
}

int StatusPanelHeight(const OverlayContext& context, const std::string& text)
{
    // The 8 is StatusPanel's 6 of padding plus its gap of 2; change them together.
    return (int)WrapText(text, OverlayColumns(context.m_width)).size() * OVERLAY_LINE + 8;
}

int StatusPanel(const OverlayContext& context, int y, const std::string& text)
{
    std::vector<std::string> lines = WrapText(text, OverlayColumns(context.m_width));
    int x0 = OVERLAY_MARGIN, y1 = y + (int)lines.size() * OVERLAY_LINE + 6;
    Panel(x0, y, x0 + Widest(lines) + 2 * OVERLAY_MARGIN, y1);
    // The last of n baselines lands at y + 6, which leaves room for descenders.
    int baseline = y1 - OVERLAY_LINE;
    for (const std::string& line : lines)
    {
        OverlayText(x0 + OVERLAY_MARGIN, baseline, line);
        baseline -= OVERLAY_LINE;
    }
    return y1 + 2;
}

void TopPanel(const OverlayContext& context, const std::string& text)
{
    std::vector<std::string> lines = WrapText(text, OverlayColumns(context.m_width));
    int x1 = context.m_width - OVERLAY_MARGIN, x0 = std::max(OVERLAY_MARGIN, x1 - Widest(lines) - 2 * OVERLAY_MARGIN);
    int y1 = context.m_height - OVERLAY_MARGIN, y0 = y1 - (int)lines.size() * OVERLAY_LINE - 6;
    Panel(x0, y0, x1, y1);
    int y = y1 - OVERLAY_LINE;
    for (const std::string& line : lines)
    {
        OverlayText(x0 + OVERLAY_MARGIN, y, line);
        y -= OVERLAY_LINE;
    }
}
