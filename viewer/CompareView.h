#pragma once
// The window's side of a comparison, and the reload of the dumps in place.
//
//     visdump-viewer [GLUT options] [--compare OTHER] DUMP [NAME]
//
// OTHER is read on a thread of its own from the program's start, beside the
// early reading of DUMP, into a scene of its own; once both are read, the
// two scenes are compared (viewer/Compare.h) and the window's scene, DUMP's,
// is coloured by category: unchanged faint, changed, only before, only
// after and moved each in a colour of its own (a moved record drawn where
// the later dump has it). The records only in OTHER are added to
// the window's scene (after DUMP's own, so that DUMP's records keep their
// indices), and so are drawn, culled, picked and framed as DUMP's are.
// Spheres above the drawing limit, which no scene keeps, are not compared in
// the window (--compare-only compares them).
//
// Keys: d shows the differences alone (hides the unchanged), c cycles the
// categories one by one (all, changed, only before, only after, moved,
// unchanged, all). F5 reads the dump, and OTHER too when comparing, again on a thread
// of its own and swaps the new scene in when it is whole: the camera, the
// hidden kinds, the shown categories and the pick (the same record, by kind
// and numbers, where it still exists) stay. A dump that is gone or
// unreadable leaves the scene as it was and one message says why. A
// reading that read no record, or stopped at a fault (cut short, an
// unreadable number, the end inside a record), is kept aside: the scene
// stays and the window says what the reading read; the next F5 reads again
// and takes that reading whatever it reads.
//
// The viewer passes what this needs (the window's scene and pick, the
// overlay's context) and calls down into it; nothing here reads the
// viewer's state. Everything but the reading runs on the GLUT thread.

#include "viewer/Compare.h"
#include "viewer/Overlay.h"
#include "viewer/Scene.h"

#include <string>

// --- Command line ---------------------------------------------------------------

// Takes "--compare OTHER" out of argv (before GLUT sees it) and keeps OTHER.
// False, with *error set, when --compare has no OTHER after it.
bool TakeCompareArgument(int* argc, char** argv, std::string* error);

// Starts reading OTHER at once, when given; a no-op otherwise.
void StartCompareLoad();

// Once scene holds DUMP (read from dump, which F5 reads again): waits for
// OTHER, prints its counts and the summary line, and makes scene the
// comparison's (the caller takes its new bounds). False, with "Could not
// open OTHER: REASON" (or "Could not read") on standard error, when OTHER
// cannot be read; true at once when not comparing.
bool FinishCompare(const char* dump, Scene* scene);

// --- State --------------------------------------------------------------------------

bool CompareActive();
extern bool g_compareShown[COMPARE_CATEGORIES]; // d and c; all true at first
extern CompareResult g_compareResult;          // by DUMP's records and OTHER's
extern Scene g_compareBefore;                  // OTHER, as read
extern std::string g_comparePath;              // OTHER; empty: no comparison

// The colours of the categories: unchanged (faint), changed, only before,
// only after.
extern const float COMPARE_COLORS[COMPARE_CATEGORIES][3];

// Counts of the categories among the records the window shows, by category.
unsigned long long CompareShownCount(int category);

// --- Input --------------------------------------------------------------------------

// d and c while comparing, on the window's scene; true when the key was
// taken (a picked record may now be hidden: the caller asks CategoryShown).
bool CompareKey(unsigned char key, Scene* scene);

// What a click on a record of the window's scene prints: first line "CATEGORY: Record
// N, byte B: RECORD" of the dump that holds it (DUMP's when both do), then
// "  before: Record M, byte C: RECORD" for a pair or "  not in the later
// dump" / "  not in the earlier dump".
std::string ComparePickText(const Scene& scene, int kind, uint32_t index);

// F5: starts reading the dumps again; false when a reload is already under
// way (it goes on) or there is nothing to read. The caller then asks
// PollReload until it says the reading is over.
bool StartReload();
enum ReloadOutcome
{
    RELOAD_NONE,    // no reload to look at
    RELOAD_RUNNING, // still reading
    RELOAD_KEPT,    // over; the scene stays, g_reloadMessage says why
    RELOAD_TAKEN,   // over; scene holds the new reading, picked the same record where it still is
};
ReloadOutcome PollReload(Scene* scene, ScenePicked* picked);
// The reading is over and PollReload has not yet looked: a still frame
// gives way to it, so that the new scene is not held back behind a whole
// frame of the old one.
bool ReloadFinished();
// Ends the readings under way (cancelled; a reading blocked in opening a
// FIFO is left behind): for the exit.
void StopCompareReadings();
// True while a reload runs.
bool Reloading();
// The last reload's trouble, shown on screen until the next reload; empty: none.
extern std::string g_reloadMessage;

// --- Drawing ------------------------------------------------------------------------

// After the scene, in its matrices: OTHER's frustum, dashed, over DUMP's.
void DrawCompareScene();
// In window pixels, after the other overlays: the comparison's legend (when
// showLegend), the kinds shown as kindShown says, the reload's readout or
// message, wrapped to the window.
void DrawCompareOverlay(const OverlayContext& context, const bool* kindShown, bool showLegend);
