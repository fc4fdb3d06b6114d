#pragma once
// The window side of octree-test: the GLUT callbacks and what they draw.
//
// main registers the seven callbacks in this order: Idle, Display, Reshape,
// Keyboard, Special, Mouse, Motion. Replay calls Display and Keyboard itself.
// Everything here needs a current GLUT window; the logic that does not lives
// in AppState.h, Workload.h, Culling.h, ReplayLog.h and Clock.h.

#include <string>

namespace octree_engine
{
class Node;
struct Vec3;
}
using namespace octree_engine;

// --- Callbacks, in the order a frame happens ---------------------------------

void Idle();                       // one shuffle batch unless paused; elapsed-time readout
void Display();                    // glide, cull, draw, overlay, swap
void Reshape(int width, int height);
void Keyboard(unsigned char key, int x, int y);
void Special(int key, int x, int y); // arrow keys pan by one unit
void Mouse(int button, int state, int x, int y);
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

void DrawNodeMark(const Node* node);     // square, two diamonds and a dot, current colour
void DrawBox(const Vec3& min, const Vec3& max); // wire box
void DrawString(float x, const char* text, bool mono);
void DrawOutlinedString(float x, const char* text, bool mono); // white on black; leaves white, width 2
