#pragma once
// visdump-viewer: shows a visibility dump (viewer/VisDump.h) in 3D with a
// free-flying camera, an optional fly-around, and frame recording.
//
// One process, one window, one GLUT thread; all state is global and listed
// here grouped by purpose. BuildScene reads the whole dump once, before the
// main loop, into compact arrays by kind; every frame culls them to the view,
// draws each record at its size on screen (a point when under about two
// pixels across, a coarse sphere when small) and sends them in large batches.
// While the view moves (g_moving) a frame draws the largest records first,
// within a vertex budget, and says so on screen; the whole scene follows
// when the input stops.
//
// The camera maths (Apply* and FlyStep) and the recording path work on the
// globals without touching GLUT or OpenGL, so tests drive them without a
// window; the GLUT callbacks are thin wrappers that add the redisplay, the
// pointer warp and the exit.
//
// Two overlays can be drawn over the scene in window pixels: the help (every
// key and mouse action) and the legend of colours; both start hidden, so the
// first frame is the scene alone.
//
// The view direction is never degenerate: whenever g_lookAt - g_eye has no
// length or points along g_up (no right axis exists), the camera keeps the
// last good direction (g_lastDirection) instead of dividing by zero.

#include "viewer/SceneDraw.h"
#include "viewer/ScenePick.h"
#include "viewer/VisDump.h"

#include <octree-engine/common/Vec3.h>

#include <atomic>
#include <string>

using namespace octree_engine;

// --- Window and projection ---------------------------------------------------
extern int g_winWidth, g_winHeight; // pixels; 640 x 480 until Reshape says otherwise
extern float g_fov;                 // vertical field of view, degrees; the wheel moves it within [5, 175]
extern float g_near, g_far;         // 0.1, 1e6

// --- Camera --------------------------------------------------------------------
extern Vec3 g_eye;           // (0, 0, 0): where the dumped camera stood
extern Vec3 g_lookAt;        // (0, 0, -1)
extern Vec3 g_up;            // (0, 1, 0), restored after every drag step
extern Vec3 g_lastDirection; // unit, never along g_up; (0, 0, -1)

// --- Input ---------------------------------------------------------------------
extern int g_mouseX, g_mouseY;  // pointer at the last button event: the drag anchor
extern unsigned g_mouseButtons; // bit 0 left, 1 middle, 2 right, set while held
// Units per a/z press: VIEW_STEP_START, doubled by +, halved by -, within
// [VIEW_STEP_MIN, VIEW_STEP_MAX]. Drags move g_step / 10 per pixel (pan) and
// g_step / 5 per pixel (fly).
extern float g_step;

const float VIEW_STEP_START = 0.1f;
const float VIEW_STEP_MIN = VIEW_STEP_START / (1 << 20);
const float VIEW_STEP_MAX = VIEW_STEP_START * (1 << 20);

// --- Overlays --------------------------------------------------------------------
extern bool g_showHelp;   // the list of keys and mouse actions over the scene; false
extern bool g_showLegend; // the colours of the record kinds and the frustum; false

// --- Animation -----------------------------------------------------------------
extern bool g_paused; // true: no fly-around
extern float g_time;  // +1 per fly-around step

// --- Recording -----------------------------------------------------------------
extern std::string g_recordName; // "vis", or the second argument
extern std::string g_pickLine;   // what the last click picked, shown at the lower left; empty: none
extern bool g_recording;         // every displayed frame is recorded
extern int g_frameIndex;         // number of the next image
extern unsigned char* g_pixels;  // read-back buffer, realloc'ed to the window; lives to the end

// --- Scene -----------------------------------------------------------------------
extern float g_sceneExtent;         // fly-around radius, from the boxes below 1000
extern bool g_sceneBounded;         // some record drew something; false until then
extern Vec3 g_sceneMin, g_sceneMax; // box around every vertex the records drew, in the dump's frame
                                    // (spheres by their bounding cubes; the frustum left out)

// Record kinds, in the reader's order: abb, rej, node, ptl, tiny, bound.
const int VIEW_KINDS = 6;
extern bool g_kindShown[VIEW_KINDS];    // keys 1 to 6; all true at first
extern bool g_kindBounded[VIEW_KINDS];  // the kind drew something
extern Vec3 g_kindMin[VIEW_KINDS], g_kindMax[VIEW_KINDS]; // its part of g_sceneMin, g_sceneMax

// --- Frames while moving ----------------------------------------------------------
// Set by every change of view (ViewChanged), and for the first frame, cleared
// VIEW_SETTLE_MS after the last one: a frame drawn meanwhile (and not
// recorded) draws only the largest records on screen, whole size classes of
// them, as many as fit in what culling leaves of g_movingBudget seconds, by
// an estimate of the software renderer's work (vertices and line
// fragments), batched and moved on the processor, those under about two
// pixels across as points and small spheres coarse. A still frame draws
// every record in view as the reader draws it, the picture pixel for pixel.
extern bool g_moving;
const double VIEW_MOVING_BUDGET = 0.04;
extern double g_movingBudget;
// The quick frame's cost scale (SceneDrawOptions::m_costScale), 1 at first;
// Display measures each quick frame from its start to its image swapped and
// hands the time to TakeQuickFrameTime.
extern double g_costScale;
// After the frame in g_lastFrame took seconds to be on screen: a quick
// frame that stopped at its budget moves g_costScale (NextCostScale), the
// very first quick frame since the state was reset excepted: it carries the
// driver's first-use costs.
void TakeQuickFrameTime(double seconds);
const int VIEW_SETTLE_MS = 300;

// Asked every VIEW_INPUT_RECORDS records while a still frame, not recorded,
// is sent: true when a key press, a mouse button or a drag waits to be
// read. The frame is then abandoned, not shown, so that the input is read at
// once instead of after a whole scene that is about to change; Display
// draws again after it. Null: never asked.
extern bool (*g_inputWaiting)();
const unsigned VIEW_INPUT_RECORDS = SCENE_INPUT_RECORDS;
// The program's: looks into the window system's queue of the current GL
// context's display, and reads nothing from it. Pointer motion counts while
// dragging.
bool WindowInputWaiting(bool dragging);

// What the last frame drew.
extern SceneFrame g_lastFrame;

// --- Inspecting -------------------------------------------------------------------
// A left click picks the record drawn nearest the pointer within this many pixels.
const double VIEW_PICK_PIXELS = SCENE_PICK_PIXELS;

// Puts every global above back to its start value (g_pixels is freed).
void ResetViewerState();

// Reads the dump at path (plain or gzip-compressed) into the scene, replacing
// any earlier one, raises g_sceneExtent and sets the bounds; prints
// "Processed N commands" and the counts line. Needs a current GL context.
// False, with "Could not open PATH: REASON" or "Could not read PATH: REASON"
// on standard error, when the file cannot be opened or read.
bool BuildScene(const char* path);

// The scene the window shows, and its picked record.
extern Scene g_scene;
extern ScenePicked g_picked;

// The camera and window as the scene's layers read them.
SceneCamera ViewerCamera();

// BuildScene in two halves, so that the reading (LoadScene into g_scene)
// can run on a thread of its own while the main thread opens the window:
// FinishScene prints what BuildScene prints, takes the scene's bounds into
// the globals and does the GL part. Nothing else may touch the scene
// between the two.
bool FinishScene(const SceneLoad& load);
// Takes a scene's extent and its kinds' bounds into the globals above.
void TakeSceneBounds(const Scene& scene);

// Forgets the scene's records and the pick.
void ClearScene();

// Draws the records of the shown kinds, the picked one and the dumped
// frustum in the current projection and view; fills g_lastFrame.
void DrawScene();

// The record drawn nearest to the window pixel (x, y) (y down, as GLUT gives
// it) within VIEW_PICK_PIXELS, of the shown kinds, in the camera's view
// (whatever matrices the last frame's overlays left loaded); of
// two as near, the nearer to the eye. It becomes the highlighted record.
// Returns "Record N, byte B: " and the record as a dump line, or "Nothing
// within 4 pixels of (x, y)" (and nothing is highlighted).
std::string PickRecord(int x, int y);
// Record index (in dump order among its kind's records) of kind as the scene
// keeps it, in the form PickRecord prints; empty when there is no such record.
std::string SceneRecordText(int kind, size_t index);
void ClearPick();


// --- Camera maths: globals only, no window needed ------------------------------

// Unit vector from g_eye towards g_lookAt, or g_lastDirection when that has no
// length or runs along g_up; a good direction becomes the new g_lastDirection.
Vec3 ViewDirection();

// Re-normalises the view (g_lookAt at distance 1 from g_eye), then acts on a
// key: a (forward g_step), z (back g_step), both moving the look-at point
// with the eye, 1 to 6 (hide or show a kind), + and - (double, halve g_step),
// f (FrameScene), h (help), l (legend), p (pause), r (record). Other keys,
// upper case included, do nothing more. True for q and Esc: the caller ends
// the program.
bool ApplyKey(unsigned char key);

// GLUT's codes of the special keys the viewer uses (GLUT_KEY_F1,
// GLUT_KEY_HOME), here so that the camera maths need no GLUT header.
const int VIEW_KEY_F1 = 0x0001;
const int VIEW_KEY_HOME = 0x006A;

// The same for GLUT's special keys: Home (ResetView) and F1 (help). Other
// special keys only re-normalise.
void ApplySpecialKey(int key);

// Back to the start view: the eye at the origin looking along -z, the field
// of view 60 degrees. The step, the overlays, the animation and recording
// stay as they are.
void ResetView();

// Moves the eye back along the view direction, the least distance that
// brings every corner of the bounds of the shown kinds inside the view (the field of view
// g_fov, the window's aspect, in front of the near plane). The direction is
// kept; a view that already holds the bounds, or a scene that drew nothing,
// does not move.
void FrameScene();

// A button event at (x, y): moves the anchor; buttons 0-2 set or clear their
// bit; a press of 3 (wheel up) narrows g_fov by 5, of 4 widens it by 5. True
// when the view may have changed (any event of a button above 2).
bool ApplyMouse(int button, bool pressed, int x, int y);

// One drag step to (x, y) against the anchor, with the held buttons: left
// looks around (a step of one window height turns by 45 degrees), middle
// pans 0.01 per pixel, right flies 0.02 per pixel of vertical motion and
// turns sideways. False, with nothing changed, when (x, y) is the anchor.
bool ApplyDrag(int x, int y);

// One fly-around step: g_time += 1; the eye is pulled towards twice a point
// on a closed curve within g_sceneExtent of the origin, the look-at point
// towards the origin.
void FlyStep();

// --- Recording ---------------------------------------------------------------------

// dir + "%s-%04d.png" with name and index; no length limit.
std::string RecordPath(const char* dir, const std::string& name, int index);

// --- Frame and GLUT callbacks ----------------------------------------------------------

// Loads the projection from g_fov and the window's shape, and the view from
// the camera: the matrices the scene is drawn with.
void LoadSceneMatrices();

// Clears, sets the projection from g_fov and the view from the camera, turns
// on depth and fog (fading to the white background).
void BeginFrame();

// The height in pixels of the status lines at the window's bottom (the
// picked record's line, a partial frame's notice): a panel at the bottom
// sits above them.
int StatusLinesHeight();

// BeginFrame, DrawScene, then the overlays that are on; no swap. Tests read
// the back buffer after it.
void DrawFrame();

// Every key and mouse action, one per line, for --help and the help overlay;
// ends with a null pointer.
extern const char* const VIEWER_HELP[];

// The one path of every change of view (keys, drags, the wheel, a click's
// highlight, a fly-around step): a quick frame at once (g_moving), the
// whole scene when the input has been still for VIEW_SETTLE_MS.
void ViewChanged();

void Display();
void Reshape(int w, int h);
void Keyboard(unsigned char key, int x, int y);
void Special(int key, int x, int y);
void Mouse(int button, int state, int x, int y);
void Motion(int x, int y);
void Idle();
// Installs Idle while something animates (the fly-around, a recording) and
// removes it otherwise, so that a still view waits for events instead of
// spinning.
void UpdateIdle();

// Ends the program with status once its threads and GL's have ended (or
// are blocked for good; viewer/ThreadsAtExit.h): q, Esc.
void ExitViewer(int status);

// The program: GLUT set-up, the scene, the main loop. Returns 0 after
// printing the usage for --help (no window is opened), 1 when there is no
// dump path or the dump cannot be opened or read; otherwise never returns.
int ViewerMain(int argc, char** argv);
