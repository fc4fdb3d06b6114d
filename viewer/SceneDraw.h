#pragma once
// Drawing: the records of a scene in view, sent to GL in large batches; the
// picked record over them; the dumped camera's frustum.
#include "viewer/SceneCull.h"

#include <cstdint>
#include <vector>

// What the last frame drew.
struct SceneFrame
{
    unsigned long long m_inView = 0;   // records of the shown kinds in the view
    unsigned long long m_drawn = 0;    // of them, drawn
    unsigned long long m_vertices = 0; // vertices sent
    double m_fragments = 0;            // estimated line fragments of the records in view
    bool m_partial = false;            // m_drawn < m_inView
    bool m_quick = false;              // drawn as while the view moves, not as the reader draws
    unsigned long long m_runs = 0;     // of one line width, in a still frame
    bool m_abandoned = false;          // a still frame left for waiting input: not to be shown
    bool m_budgetLimited = false;      // a quick frame that stopped at its budget, records left out
    double m_seconds = 0;              // culling and sending, not waiting for the image
};

// A still frame asks m_inputWaiting every this many records.
const unsigned SCENE_INPUT_RECORDS = 1024;

// What a frame draws, as the viewer decides it.
struct SceneDrawOptions
{
    bool m_shown[DUMP_KINDS] = {true, true, true, true, true, true};
    // The quick frame of a moving view: the largest records on screen, as
    // many as fit in m_budget seconds, simplified. Otherwise every record in
    // view exactly as the reader draws it.
    bool m_quick = false;
    double m_budget = 0.04;
    // Seconds the renderer really takes for a second of the quick frame's
    // estimate of its work, on this machine and at its load (NextCostScale):
    // the estimate's constants come from a slow, busy machine, and a faster
    // one fits more records in the same budget.
    double m_costScale = 1;
    // Asked during a still frame; true abandons it (SceneFrame::m_abandoned).
    // Null: never asked.
    bool (*m_inputWaiting)() = nullptr;
    // The highlighted record, drawn orange over everything; -1: none.
    int m_pickedKind = -1;
    uint32_t m_pickedIndex = 0;
};

// The cost scale after a quick frame that stopped at its budget and took
// seconds from its start to its image on screen: the scale that would have
// made it take the budget, reached half-way (geometrically, so that one odd
// frame moves it little), within [COST_SCALE_MIN, COST_SCALE_MAX].
const double COST_SCALE_MIN = 1.0 / 256, COST_SCALE_MAX = 16;
double NextCostScale(double scale, double seconds, double budget);

// Draws the scene in the current projection and view (the matrices loaded
// in GL, the camera they come from), then the frustum. Needs
// PrepareSceneGl once in the context.
void DrawScene(const Scene& scene, const SceneCamera& camera, const SceneDrawOptions& options, SceneFrame* frame);

// Sends records whole, exactly as a still frame draws them (the same
// vertices, matrices and line widths), in the order given, record i in the
// colour colors[3i .. 3i+2], flat, with nothing else changed: for picking.
void DrawRecordsExact(const Scene& scene, const std::vector<ScenePicked>& records, const std::vector<float>& colors);

// Loads the depth range of a scene's records beneath (Scene::
// m_categoryBeneath) or of the others. A scene without records beneath
// keeps the whole range.
void SetSceneDepthRange(const Scene& scene, bool beneath);

// Compiles the frustum of the dumped camera into a display list, once.
void PrepareSceneGl();

// Writes "GLError 0xCODE at PLACE:SITE" on standard error when OpenGL has an
// error pending; reads only the first one.
void ReportGlError(const char* place, int site);

// --- Shapes as the reader draws them, for drawing and picking ---------------

// A unit wire sphere of GLUT's construction (its axis along z): the vertices
// (north pole, rings from the north, south pole) and the lines as index
// pairs, the meridians from the north pole first, then the rings, each
// segment in GLUT's direction.
struct Tessellation
{
    int m_slices = 0, m_stacks = 0;
    std::vector<float> m_vertices; // 3 per vertex
    std::vector<uint32_t> m_lines; // 2 per segment
};

// The sphere kinds' own tessellation (coarse false), or the coarse one for
// spheres small on screen.
const Tessellation& SphereAt(int kind, bool coarse);

// The box's twelve edges as GL_LINES pairs over its corners (bit 0: x of B,
// bit 1: y of B, bit 2: z of B), as the reader draws them: the loop at A's
// z, the loop at B's z, then the four edges from A's z to B's.
extern const uint32_t BOX_LINES[24];
