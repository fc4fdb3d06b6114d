#pragma once
// The benchmark panel: what the index itself costs, beside its peers, on the
// world and the culling box of the window, without drawing.
//
// The overlay's figures time the culling pass with its drawing. The panel
// times, on the same nodes and the same box and with nothing drawn:
//   octree        an octree of its own holding a copy of every node (same
//                 place, same radius), moved to where the world's nodes went
//                 (RelocateNode) and walked as the window walks the world's
//                 tree (QueryBox, then the exact test of its candidates). Its
//                 own tree, so that the panel's walk neither changes the
//                 world's tree nor finds its boxes freshly computed by the
//                 frame's walk;
//   brute force   the application's exact test of every node (TestNodes);
//   compact scan, tuned grid, R-tree   the peers of app/Peers.h, the R-tree
//                 only up to PANEL_RTREE_MAX_NODES nodes.
// Every measured frame the peers are brought to the world's state: a node
// whose place or radius differs from the copy's is one move, whatever moved
// it (the idle batches, "s"), and each index's update for it is timed as that
// index's move. A world that grew is taken in again, untimed.
//
// Each contender's visible count is compared with brute force's every
// measured frame; a difference is flagged and printed once per contender.
//
// The panel holds itself to a share of the program's time: a frame is
// measured only when the time since the last measured frame ended is at
// least PANEL_SHARE_INVERSE - 1 times what that frame cost (at most
// PANEL_MAX_WAIT), so the panel takes about 1 / PANEL_SHARE_INVERSE of the
// time. Small worlds are measured every frame; a paused world (frames only
// on input) always. The moves of the frames between are taken in at the
// next measured frame; the octree's pass is still timed as the walk after
// one batch of moves (MoveIndexes in Panel.cpp).
//
// Nothing here needs a window.

#include <octree-engine/common/Vec3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace octree_engine
{
class GeoImage;
class Node;
}
using namespace octree_engine;

enum PanelContenderKind
{
    PANEL_OCTREE = 0,
    PANEL_BRUTE = 1,
    PANEL_COMPACT = 2,
    PANEL_TUNED = 3,
    PANEL_RTREE = 4,
};
const int PANEL_CONTENDERS = 5;

const int PANEL_HISTORY = 300;           // frames the chart shows
const int PANEL_WINDOW = 60;             // frames a median is taken over
const int PANEL_RTREE_MAX_NODES = 20000; // above: its moves alone would cost more than the frame
const int PANEL_SHARE_INVERSE = 5;       // the panel takes at most a fifth of the time
const double PANEL_MAX_WAIT = 1000000; // microseconds: a frame a second is measured whatever it costs
const float PANEL_TUNED_CELL = 8;        // the tuned grid's nodes a cell, as octree_bench's default

// The last PANEL_HISTORY values of one figure, oldest first by age.
struct PanelSeries
{
    float m_values[PANEL_HISTORY] = {};
    int m_count = 0; // values held, at most PANEL_HISTORY
    int m_next = 0;  // slot of the next value

    void Add(float value);
    void Clear() { m_count = m_next = 0; }
    // The value `age` frames back (0: the latest); age < m_count.
    float Back(int age) const;
    // Median of the latest min(m_count, last) values; 0 when empty.
    float Median(int last) const;
};

struct PanelContender
{
    const char* m_name;   // as shown and printed
    bool m_active;        // measured in the last measured frame
    PanelSeries m_pass;   // microseconds a pass, one value a measured frame
    PanelSeries m_move;   // microseconds a move, one value a measured frame with moves
    int m_visible;        // the last pass's visible count
    bool m_mismatch;      // the last pass's count differs from brute force's
    bool m_reported;      // a mismatch has been printed
};

struct PanelPeers; // the indexes and the octree copy (Panel.cpp)

struct Panel
{
    PanelContender m_contenders[PANEL_CONTENDERS];
    int m_measured = 0;      // frames measured since the panel was last shown
    int m_drawn = 0;         // frames drawn since then
    int m_nodes = 0;         // world size at the last measured frame
    int m_moves = 0;         // nodes the last measured frame found moved
    int m_workingSet = 0;    // the octree's candidates in the last pass
    bool m_summarised = false; // the first full window has been printed
    double m_lastEnd = 0;    // PanelClock() when the last measured frame ended
    double m_lastCost = 0;   // microseconds the last measured frame took
    std::unique_ptr<PanelPeers> m_peers;

    Panel();
    ~Panel();
};

// Microseconds of a monotonic clock (finer than the program's clock: a pass
// of a small world takes a few).
double PanelClock();

// Forgets the figures (the indexes stay): the panel starts counting anew.
void PanelRestart(Panel& panel);

// True when a frame drawn at `now` (PanelClock) is to be measured.
bool PanelDue(const Panel& panel, double now);

// One measured frame: brings the indexes to the world's state (timing each
// index's moves), runs every contender's pass over the box, cross-checks the
// visible counts with brute force's (a difference printed once per contender
// on `diagnostics`, which may be null) and records the figures.
void PanelMeasure(Panel& panel, const std::vector<Node*>& nodes, GeoImage* terrain, const Vec3& boxMin,
                  const Vec3& boxMax, FILE* diagnostics);

// Sets m_mismatch of every active contender from its count against brute
// force's, and prints the first mismatch of each on `diagnostics`.
void PanelCheck(Panel& panel, FILE* diagnostics);

// One line of the medians, e.g.
//   Benchmark panel: 10000 nodes, median of 60 frames (64 drawn): octree 61.4 us/pass
//   0.150 us/move, brute-force 88.1 us/pass, ...; visible 10, working set 150
std::string PanelSummary(const Panel& panel);

// Frees the indexes and the octree copy.
void PanelFree(Panel& panel);
