#pragma once
// The application state of octree-test and the operations on it that need no
// window.
//
// Every variable is process-wide, owned here, and built before main in this
// order: the capture log (closed), the world root cell, the node list, the
// visible list, the start time, the replay path, the last readout; exit destroys them in reverse,
// so a capture still running is closed and flushed last. The rest are plain
// values with the start values listed in AppState.cpp.
//
// Ownership: g_nodes owns the top-level workload nodes (each owns nothing of
// its child, which DeleteWorkloadNodes frees with it); g_visible and the octree
// cells only refer to them. g_terrain and g_pixels live until the process ends.

#include "app/Culling.h"
#include "app/Panel.h"
#include <octree-engine/octree/Octree.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace octree_engine
{
class GeoImage;
class Node;
}
using namespace octree_engine;

// The capture log: open while a capture runs. Destroying it closes the file.
struct CaptureLog
{
    FILE* m_file = nullptr;
    ~CaptureLog();
};

extern CaptureLog g_captureLog;
extern Octree g_root;                 // the world; every top-level node is inserted here
extern std::vector<Node*> g_nodes;    // every workload node, creation order; owned
extern std::vector<Node*> g_visible;  // visible in the last culling pass; not owned
extern int32_t g_startTime;           // origin of the elapsed-time readout (NowMicros)
extern std::string g_replayPath;      // the log "R" replays; empty: none
extern std::string g_readout;         // the elapsed-time readout last written (WriteReadout)

extern GeoImage* g_terrain;           // the image every node is built on; never freed
extern int g_winWidth, g_winHeight;   // window size in pixels; 1 x 1 before the first reshape
extern float g_viewX, g_viewY;        // target view centre, also the culling box centre
extern float g_viewZoom;              // target half-height of the view
extern float g_cullSize;              // half-height of the culling box
extern float g_camX, g_camY, g_camZoom; // the camera gliding towards the target
extern bool g_displayed;              // the first display has run (seeds g_camZoom, g_fps)
extern bool g_paused;                 // idle does not move nodes
extern bool g_useOctree;              // octree culling (true) or brute force
extern bool g_forceRedraw;            // one more redisplay after the next display
extern bool g_recording;              // flashes are recorded (only during a replay armed when it began)
extern bool g_replayRecord;           // armed: "rec" records, now or in the next replay
extern bool g_controlLost;            // the control file failed and said so; cleared when a replay begins
extern bool g_showHelp;               // the help panel is drawn over the frame (hidden at first)
extern int32_t g_shuffleTime;         // duration of the last shuffle, microseconds
extern float g_fps;                   // smoothed frame rate
extern int g_mouseX, g_mouseY;        // anchor: window position of the last button event
extern int g_mouseButtons;            // bit b set while button b (0 left, 1 middle, 2 right) is held
extern int g_frameIndex;              // number of the next recorded image
extern int g_frameTotal;              // movie frames requested from the recorder so far
extern Overlay g_overlay;             // the statistics texts of the last display, as drawn
extern bool g_showPanel;              // the benchmark panel runs and is drawn (hidden at first)
extern Panel g_panel;                 // its contenders and figures
extern float g_density;               // --density: nodes per 1000 x 1000 units the keys add at; 0: the keys' own

// A copy of the frame on screen, kept at every buffer swap while recording is
// armed or on, so that the recorder never has to read the front buffer, which
// may read back black:
// g_pixelsWidth x g_pixelsHeight pixels, RGB, rows bottom first, tightly
// packed, in realloc storage that is reused while the size stays. Width 0: the
// frame on screen has no copy (it was shown while nothing was armed).
extern unsigned char* g_pixels;
extern size_t g_pixelsCapacity;
extern int g_pixelsWidth, g_pixelsHeight;

// The smallest view half-height and culling-box half-height, in world units.
// A drag past them would turn the view inside out (a negative zoom mirrors it
// and reverses panning) or make an empty box that is still drawn.
const float MIN_VIEW_ZOOM = 1.0f;
const float MIN_CULL_SIZE = 1.0f;

// Holds g_viewZoom and g_cullSize at their minimums.
void ClampView();

// A replayed "pos": the first `count` of view x, view y, zoom and cull size
// into g_viewX, g_viewY, g_viewZoom and g_cullSize, then ClampView.
void StoreView(const float values[4], int count);

// --- Workload on the world ----------------------------------------------------

void SetupTerrain();                          // g_terrain = MakeTerrain()
void Populate(int count, float spread);       // PopulateNodes around the view target
// The side of the square a populate key scatters `count` nodes over: its own
// `spread`, or with g_density set, the side that gives that density.
float KeySpread(int count, float spread);
void Shuffle(const std::vector<Node*>& list); // ShuffleNodes; sets g_shuffleTime unless list is empty
void RemoveAllAndExit();                      // frees the panel, removes and deletes every node, exit(0)

// Shows the benchmark panel (starting its figures anew) or hides it, saying
// its medians on standard output.
void TogglePanel();

// --- Capture and recording ------------------------------------------------------

// Starts a capture to CAPTURE_LOG_PATH, or stops the running one, with its
// status line on standard output.
void ToggleCapture();

// Grows the kept-frame buffer to hold width x height RGB pixels and returns it;
// null (with a message) when the size is absurd or memory runs out.
unsigned char* FrameBuffer(int width, int height);

// The recorder's bookkeeping and output for one image standing for `frames`
// movie frames: adds to g_frameTotal (saturating), appends the control line,
// prints the progress readout (a control file that cannot be written is said
// once, until g_controlLost is cleared), writes g_pixels as RECORD_DIR "2d-%04d.png"
// (when no frame is kept, or the conversion fails, one line on standard error
// says so and there is no image) and advances g_frameIndex.
void RecordKeptFrame(int frames);

// The recording directory (RECORD_DIR), linked in by each program.
const char* RecordDirectory();

// Appends "total index\n" to the file `path` (created when missing, never
// through a symbolic link). False when it cannot be opened or written.
bool AppendControlLine(const std::string& path, int total, int index);

// `total` + `frames`, held at the int range instead of overflowing.
int AddFrameCount(int total, int frames);

// dir + "2d-%04d.png".
std::string FramePath(const char* dir, int index);
