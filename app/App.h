#pragma once
// The window side of octree-test: the GLUT callbacks and what they draw.
//
// main registers the callbacks in this order: Display, Reshape, Keyboard,
// Special, Mouse, Motion, then the readout timer and the idle callback
// (UpdateIdle). Replay calls Display and Keyboard itself.
//
// Idle is registered only while the nodes move (Keyboard re-registers it after
// every key): paused, the program waits for events, using next to no
// processor time, and the elapsed-time readout ticks on a timer instead.
//
// Everything here needs a current GLUT window; the logic that does not lives
// in AppState.h, Workload.h, Culling.h, ReplayLog.h and Clock.h.

#include <string>

// Milliseconds between readout ticks: the readout's resolution, a hundredth
// of a second, so that it reads on a terminal as it did from every idle call.
const unsigned READOUT_TICK_MS = 10;

namespace octree_engine
{
class Node;
struct Vec3;
}
using namespace octree_engine;

// --- Callbacks, in the order a frame happens ---------------------------------

void Idle();                       // one shuffle batch unless paused; elapsed-time readout
void UpdateIdle();                 // Idle registered while not paused, none while paused
void ReadoutTick(int);             // the readout, then itself again in READOUT_TICK_MS
void Display();                    // glide, cull, draw, overlay, swap
void Reshape(int width, int height);
void Keyboard(unsigned char key, int x, int y);
void Special(int key, int x, int y); // arrow keys pan by one unit; F1 toggles the help
void Mouse(int button, int state, int x, int y); // buttons held for drags; the wheel zooms
void Motion(int x, int y);         // drags pan, resize the culling box, zoom

// --- Operations the callbacks share --------------------------------------------

// Brightens the whole back buffer by (r, g, b) and shows it at once.
void Flash(float r, float g, float b);

// Swaps buffers; while recording is armed or on, first keeps a copy of the
// frame being shown (the front buffer may not read back on every renderer),
// otherwise marks the screen as having no copy.
void ShowFrame();

// Records the frame on screen as one image standing for `frames` movie frames.
// When that frame has no copy (shown before recording was armed, and nothing
// drawn since), draws the world anew first and records that.
void RecordFrames(int frames);

// Replays the log at `path` synchronously: draws, keys, view changes and, when
// armed, recorded frames. Prints "Replaying log" and "Done".
void ReplayLog(std::string path);

// --- Drawing -------------------------------------------------------------------

struct Panel;
// The benchmark panel's part of a frame, after the stated figures are taken:
// measures the contenders over the box when due (Panel.h), then draws.
void PanelFrame(const Vec3& boxMin, const Vec3& boxMax);
void DrawPanel(const Panel& panel); // table and chart over the bottom of the window

void DrawNodeMark(const Node* node);     // square, two diamonds and a dot, current colour
void DrawBox(const Vec3& min, const Vec3& max); // wire box
void DrawString(float x, const char* text, bool mono);
void DrawOutlinedString(float x, const char* text, bool mono); // white on black; leaves white, width 2
