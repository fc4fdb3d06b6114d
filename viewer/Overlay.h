#pragma once
// Text and panels over the scene, in window pixels with y up: the help,
// the legends, the status lines and the messages. GLUT's 9 x 15 bitmap font.

#include <string>
#include <vector>

// What an overlay needs of the window: its size, and the height the status
// lines at its bottom take (a panel at the bottom sits above them).
struct OverlayContext
{
    int m_width = 640, m_height = 480;
    int m_statusHeight = 0;
};

const int OVERLAY_LINE = 17;   // pixels between text baselines
const int OVERLAY_MARGIN = 10; // pixels from the window's edge to a panel, and inside it
const int OVERLAY_CHAR = 9;    // the font's width of every character

// Loads a window-sized orthographic projection, y up, and turns off depth
// and fog.
void BeginOverlay(const OverlayContext& context);

// A light panel the text stays readable on: white at 85 % over the scene,
// a black frame.
void Panel(int x0, int y0, int x1, int y1);

// Text with its baseline at (x, y); the arrow of a comparison's lines
// ("node\u2192ptl"), UTF-8 on standard output, is drawn as "->" in the
// font's Latin-1.
void OverlayText(int x, int y, const std::string& text);
int OverlayTextWidth(const std::string& text);

// The text broken into lines of at most columns characters: at each '\n',
// and at the last space that keeps a line within columns (the space
// dropped); a word longer than a line is cut where the line ends. The arrow
// counts as the two characters it is drawn as. Never empty; columns < 1
// counts as 1.
std::vector<std::string> WrapText(const std::string& text, int columns);

// The characters a panel's line holds in a window width pixels wide: the
// margins outside and inside the panel left out.
int OverlayColumns(int width);

// Lines of text on a panel at the lower left, its bottom at y, wrapped to
// the window: returns the y of the next panel above it.
int StatusPanel(const OverlayContext& context, int y, const std::string& text);
// The pixels StatusPanel takes for the text, the gap above it included.
int StatusPanelHeight(const OverlayContext& context, const std::string& text);

// Lines of text on a panel at the top right, wrapped to the window.
void TopPanel(const OverlayContext& context, const std::string& text);
