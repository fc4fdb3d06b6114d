#pragma once
// Culling: the pass the octree benchmark measures, and the figures it shows.
//
// A culling box is tested either through the octree (the library's QueryBox:
// a walk over the cells that asks every visited cell for its bounds with
// splitting allowed, so over-full cells split during the walk, and collects
// the nodes of the cells that meet the box) followed by the exact test of
// those candidates (TestCandidates: NodeInBox on each, read from the cells'
// copies of the boxes), or by the exact test of every node through the node
// (TestNodes, brute force). Both tests count touching as overlapping and
// give the same answer for a node.
//
// Drawing is separate: the walk and the test report each cell and node they
// decide on through an optional CullDraw; the window passes its GL routines,
// headless callers pass null and get the same walk, the same splits and the
// same figures.
//
// Nothing here needs a window.

#include <octree-engine/common/Vec3.h>
#include <octree-engine/octree/Query.h>

#include <cstdint>
#include <vector>

namespace octree_engine
{
class Node;
class Octree;
}
using namespace octree_engine;

// Per-decision drawing hooks. Either may be null.
struct CullDraw
{
    // A cell the walk visited with its (freshly split, recomputed) box;
    // `searched` is false when the box missed the culling box.
    void (*m_cell)(const Vec3& min, const Vec3& max, bool searched);
    // A node the exact test decided on.
    void (*m_node)(const Node* node, bool visible);
};

// The culling box of a view: centred on (viewX, viewY), half-height cullSize,
// half-width cullSize * width / height (the window's aspect), z from -10000 to
// 10000. A height below 1 counts as 1.
void CullBox(float viewX, float viewY, float cullSize, int width, int height, Vec3& boxMin, Vec3& boxMax);

// True when the boxes overlap or touch on every axis.
bool BoxesOverlap(const Vec3& aMin, const Vec3& aMax, const Vec3& bMin, const Vec3& bMax);

// The walk's visitor that hands each visited cell to draw->m_cell; `draw`
// (which may be null) must outlive the walk.
QueryVisitor CullVisitor(const CullDraw* draw);

// Exact test of every node of `list` in order: its cube of half-side
// GetRadius(true) about m_pos against the box. Visible nodes are appended to
// `visible`; returns how many were.
int TestNodes(const std::vector<Node*>& list, Vec3 boxMin, Vec3 boxMax, std::vector<Node*>& visible,
              const CullDraw* draw);

// Figures of one culling pass. Durations in microseconds (the shared clock),
// each bracketing one part of the pass including its drawing.
struct CullStats
{
    bool m_octree;       // octree walk (true) or brute force
    int32_t m_octreeTime; // the walk; 0 in brute force
    int32_t m_testTime;   // the exact test
    int m_workingSet;    // nodes handed to the exact test
    int m_visible;       // nodes the exact test found visible
    int m_total;         // nodes in the world
};

// One culling pass over the world (`root` holding every node of `nodes`):
// empties `visible` and fills it with the visible nodes; `candidates` is
// scratch storage reused between passes.
CullStats CullingPass(bool useOctree, Octree& root, const std::vector<Node*>& nodes, const Vec3& boxMin,
                      const Vec3& boxMax, std::vector<Node*>& candidates, std::vector<Node*>& visible,
                      const CullDraw* draw);

// --- Overlay figures -------------------------------------------------------

// The overlay's coordinate system is 2400 units high; this is its right edge,
// (5 * ((2400 * width) / height)) / 3 - 120 in integer arithmetic (5213 for
// 640 x 480). A height below 1 counts as 1.
int OverlayRight(int width, int height);

// One text of the statistics overlay: x in overlay units, row 0 to 2 from the
// top line down.
struct OverlayText
{
    int m_x;
    int m_row;
    char m_text[64];
};

struct Overlay
{
    OverlayText m_texts[8];
    int m_count;
};

// The statistics texts of one pass, each figure with its label, in three
// rows of columns at 0, 2R/5 and 3R/4 (R = `right`), each row's texts in
// order of x:
//   "Octree  1.50ms" or "Brute-force"  "Working set: 3/1000 (0%)"
//   "Visible: 0"                        "Exact test: 0.02ms"  "Total=1.52ms"
//   "Shuffle time: 12.35ms"             "Cull Efficiency: 0.000%"
// The share of the world appears only when the world is not empty, the cull
// efficiency only for a working set above 0, the shuffle time only while not
// paused.
void BuildOverlay(const CullStats& stats, bool paused, int32_t shuffleTime, int right, Overlay& out);

// Moves texts right so that none runs into the one before it in its row: a
// text starts at least `gap` units after the end of its left neighbour, whose
// width `width` gives in overlay units.
void SpaceOverlay(Overlay& overlay, int (*width)(const char* text), int gap);

// The smoothed frame rate after a frame that took `micros` (at least 1 is
// used): 1000000 / micros on the first frame, then an exponential average
// fps = 0.7 * fps + 300000 / micros.
float UpdateFps(float fps, bool first, uint32_t micros);
