#include "app/Panel.h"

#include "app/Culling.h"
#include "app/Peers.h"
#include "app/Workload.h"
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <algorithm>
#include <chrono>
#include <iterator>

using namespace octree_engine;

// --- Figures -------------------------------------------------------------------

void PanelSeries::Add(float value)
{
    m_values[m_next] = value;
    m_next = (m_next + 1) % PANEL_HISTORY;
    m_count = std::min(m_count + 1, PANEL_HISTORY);
}

float PanelSeries::Back(int age) const
{
    return m_values[((m_next - 1 - age) % PANEL_HISTORY + PANEL_HISTORY) % PANEL_HISTORY];
}

float PanelSeries::Median(int last) const
{
    int n = std::min(m_count, last);
    if (n <= 0)
        return 0;
    float values[PANEL_HISTORY];
    for (int age = 0; age < n; ++age)
        values[age] = Back(age);
    std::sort(values, values + n);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double PanelClock()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- The indexes -----------------------------------------------------------------

// A node whose copy differs, and where the copy was.
struct PanelMove
{
    uint32_t m_id;
    CompactScan::Entry m_old;
};

struct PanelPeers
{
    const std::vector<Node*>* m_world = nullptr; // the list the indexes were built over
    size_t m_size = 0;                           // its size then
    Octree m_root{nullptr};                      // the octree copy
    std::vector<Node*> m_copies;                 // by index in the world's list; owned
    CompactScan m_scan;                          // also the record of where every node was
    TunedGrid m_tuned;
    RTree m_rtree;
    bool m_hasRTree = false;
    GeoImage* m_terrain = nullptr; // the image the copies are built on
    std::vector<PanelMove> m_moved;
    std::vector<Node*> m_candidates, m_visible;
    std::vector<CandidateRun> m_runs;
    std::vector<RValue> m_hits;

    ~PanelPeers() { DeleteWorkloadNodes(m_root, m_copies); }
};

// A copy of a workload node: the same place, the same children at the same
// places (so the same radius), in the copy's tree. Draws no random number.
static Node* CopyNode(const Node* node, GeoImage* terrain)
{
    Node* copy = new Node(terrain);
    copy->SetPosition(node->m_pos);
    for (const auto& entry : node->m_childmap)
    {
        Node* child = new Node(terrain);
        copy->AddChild(entry.first, child);
        child->SetPosition(entry.second->m_pos);
    }
    return copy;
}

// Replaces the copy of node `id` by a new one, for a node whose radius
// changed: the copy's children are what give it its radius.
static void RenewCopy(PanelPeers& peers, size_t id, const Node* node, GeoImage* terrain)
{
    std::vector<Node*> old(1, peers.m_copies[id]);
    DeleteWorkloadNodes(peers.m_root, old);
    peers.m_copies[id] = CopyNode(node, terrain);
    peers.m_root.Insert(peers.m_copies[id]);
}

// Takes in a world that is new or grew: copies of the new nodes (the old
// copies are moved where their nodes are), the peers built anew. Untimed.
static void TakeInWorld(PanelPeers& peers, const std::vector<Node*>& nodes, GeoImage* terrain)
{
    if (peers.m_world != &nodes || nodes.size() < peers.m_size)
    {
        DeleteWorkloadNodes(peers.m_root, peers.m_copies);
        peers.m_size = 0;
    }
    for (size_t id = 0; id < peers.m_size; ++id)
    {
        if (peers.m_copies[id]->GetRadius(true) != nodes[id]->GetRadius(true))
            RenewCopy(peers, id, nodes[id], terrain);
        else if (peers.m_copies[id]->m_pos != nodes[id]->m_pos)
            RelocateNode(peers.m_root, peers.m_copies[id], nodes[id]->m_pos);
    }
    for (size_t id = peers.m_size; id < nodes.size(); ++id)
    {
        peers.m_copies.push_back(CopyNode(nodes[id], terrain));
        peers.m_root.Insert(peers.m_copies.back());
    }
    peers.m_scan.Build(nodes);
    peers.m_tuned.Build(nodes, PANEL_TUNED_CELL);
    peers.m_hasRTree = nodes.size() <= (size_t)PANEL_RTREE_MAX_NODES;
    std::vector<RValue> values;
    if (peers.m_hasRTree)
    {
        for (Node* n : nodes)
            values.emplace_back(NodeBox(n->m_pos, n->GetRadius(true)), n);
    }
    peers.m_rtree = RTree(values.begin(), values.end());
    peers.m_world = &nodes;
    peers.m_size = nodes.size();
    peers.m_terrain = terrain;
}

// The nodes whose place or radius differs from the compact scan's record.
static void FindMoves(PanelPeers& peers, const std::vector<Node*>& nodes)
{
    peers.m_moved.clear();
    const CompactScan::Entry* entries = peers.m_scan.m_entries.data();
    for (uint32_t id = 0; id < (uint32_t)nodes.size(); ++id)
    {
        const Vec3& p = nodes[id]->m_pos;
        float r = nodes[id]->GetRadius(true);
        const CompactScan::Entry& e = entries[id];
        if (e.x != p.x || e.y != p.y || e.z != p.z || e.r != r)
            peers.m_moved.push_back(PanelMove{id, e});
    }
}

// Runs `work` once; its duration in microseconds.
template <class F> static double Timed(F&& work)
{
    double t0 = PanelClock();
    work();
    return PanelClock() - t0;
}

// Each index's update for the moved nodes, timed: microseconds per contender
// (brute force has no index and no entry), and the moves each figure covers.
//
// The octree defers work to its next walk (cells over-full after many moves
// split then, stale boxes are recomputed), so a walk after the moves of many
// frames costs more than one after a frame's. Its copy therefore takes the
// moves of all but the last SHUFFLE_MOVES nodes untimed and is walked once,
// untimed; the last ones are timed, and the timed pass that follows is the
// walk after one batch of moves on a tree walked the frame before, as in a
// frame of the program in octree mode and of octree-bench (whose tree the
// frame's other work has just read, too). The other indexes do no deferred
// work: all their updates are timed.
static void MoveOctree(PanelPeers& peers, const std::vector<Node*>& nodes, const Vec3& min, const Vec3& max,
                       double micros[PANEL_CONTENDERS], int moves[PANEL_CONTENDERS])
{
    const std::vector<PanelMove>& moved = peers.m_moved;
    size_t settled = moved.size() > (size_t)SHUFFLE_MOVES ? moved.size() - SHUFFLE_MOVES : 0;
    // A node whose radius changed (a child added or moved) gets a new copy.
    for (const PanelMove& m : moved)
    {
        if (peers.m_copies[m.m_id]->GetRadius(true) != nodes[m.m_id]->GetRadius(true))
            RenewCopy(peers, m.m_id, nodes[m.m_id], peers.m_terrain);
    }
    for (size_t i = 0; i < settled; ++i)
        RelocateNode(peers.m_root, peers.m_copies[moved[i].m_id], nodes[moved[i].m_id]->m_pos);
    peers.m_candidates.clear();
    QueryBox(&peers.m_root, min, max, peers.m_candidates, nullptr);
    micros[PANEL_OCTREE] = Timed([&] {
        for (size_t i = settled; i < moved.size(); ++i)
            RelocateNode(peers.m_root, peers.m_copies[moved[i].m_id], nodes[moved[i].m_id]->m_pos);
    });
    moves[PANEL_OCTREE] = (int)(moved.size() - settled);
}

static void MovePeers(PanelPeers& peers, const std::vector<Node*>& nodes, double micros[PANEL_CONTENDERS],
                      int moves[PANEL_CONTENDERS])
{
    const std::vector<PanelMove>& moved = peers.m_moved;
    micros[PANEL_COMPACT] = Timed([&] {
        for (const PanelMove& m : moved)
            peers.m_scan.Set(m.m_id, nodes[m.m_id]->m_pos, nodes[m.m_id]->GetRadius(true));
    });
    micros[PANEL_TUNED] = Timed([&] {
        for (const PanelMove& m : moved)
        {
            peers.m_tuned.Remove(m.m_id);
            peers.m_tuned.Insert(m.m_id);
        }
    });
    // The R-tree's update is its costliest (remove and insert, a few
    // hundred ns each, tens of us in a debug build): after the moves of many
    // frames it is packed anew with all but the last batch's nodes where they
    // are and those where they were, untimed, and the last batch is timed.
    size_t packed = moved.size() > (size_t)SHUFFLE_MOVES ? moved.size() - SHUFFLE_MOVES : 0;
    if (peers.m_hasRTree && packed > 0)
    {
        std::vector<RValue> values;
        values.reserve(nodes.size());
        for (Node* n : nodes)
            values.emplace_back(NodeBox(n->m_pos, n->GetRadius(true)), n);
        for (size_t i = packed; i < moved.size(); ++i)
        {
            const CompactScan::Entry& old = moved[i].m_old;
            values[moved[i].m_id].first = NodeBox(Vec3(old.x, old.y, old.z), old.r);
        }
        peers.m_rtree = RTree(values.begin(), values.end());
    }
    micros[PANEL_RTREE] = !peers.m_hasRTree ? 0 : Timed([&] {
        for (size_t i = packed; i < moved.size(); ++i)
        {
            const PanelMove& m = moved[i];
            Node* n = nodes[m.m_id];
            peers.m_rtree.remove(RValue(NodeBox(Vec3(m.m_old.x, m.m_old.y, m.m_old.z), m.m_old.r), n));
            peers.m_rtree.insert(RValue(NodeBox(n->m_pos, n->GetRadius(true)), n));
        }
    });
    micros[PANEL_BRUTE] = 0;
    moves[PANEL_BRUTE] = 0;
    moves[PANEL_COMPACT] = moves[PANEL_TUNED] = (int)moved.size();
    moves[PANEL_RTREE] = (int)(moved.size() - packed);
}

// One contender's pass over the box, timed; its visible count in `visible`.
static double Pass(PanelPeers& peers, int kind, const std::vector<Node*>& nodes, const Vec3& min, const Vec3& max,
                   int& visible, int& workingSet)
{
    double t0 = PanelClock();
    switch (kind)
    {
    case PANEL_OCTREE:
        peers.m_candidates.clear();
        peers.m_visible.clear();
        peers.m_runs.clear();
        QueryBox(&peers.m_root, min, max, peers.m_candidates, peers.m_runs, nullptr);
        visible = TestCandidates(peers.m_candidates, peers.m_runs, min, max, peers.m_visible);
        break;
    case PANEL_BRUTE:
        peers.m_visible.clear();
        visible = TestNodes(nodes, min, max, peers.m_visible, nullptr);
        break;
    case PANEL_COMPACT:
        visible = (int)peers.m_scan.Scan(min, max);
        break;
    case PANEL_TUNED:
        peers.m_visible.clear();
        visible = peers.m_tuned.Query(min, max, peers.m_visible);
        break;
    case PANEL_RTREE:
        peers.m_hits.clear();
        peers.m_rtree.query(bgi::intersects(QueryRBox(min, max)), std::back_inserter(peers.m_hits));
        visible = (int)peers.m_hits.size();
        break;
    }
    double micros = PanelClock() - t0;
    if (kind == PANEL_OCTREE)
        workingSet = (int)peers.m_candidates.size();
    return micros;
}

// --- The panel -------------------------------------------------------------------

Panel::Panel()
{
    static const char* const names[PANEL_CONTENDERS] = {"octree", "brute-force", "compact-scan", "tuned-grid",
                                                        "R-tree"};
    for (int i = 0; i < PANEL_CONTENDERS; ++i)
    {
        m_contenders[i].m_name = names[i];
        m_contenders[i].m_active = false;
        m_contenders[i].m_visible = 0;
        m_contenders[i].m_mismatch = false;
        m_contenders[i].m_reported = false;
    }
}

Panel::~Panel() = default;

void PanelRestart(Panel& panel)
{
    for (PanelContender& c : panel.m_contenders)
    {
        c.m_pass.Clear();
        c.m_move.Clear();
        c.m_active = false;
        c.m_mismatch = false;
    }
    panel.m_measured = panel.m_drawn = panel.m_moves = panel.m_workingSet = 0;
    panel.m_summarised = false;
    panel.m_lastEnd = panel.m_lastCost = 0;
}

bool PanelDue(const Panel& panel, double now)
{
    double wait = std::min((PANEL_SHARE_INVERSE - 1) * panel.m_lastCost, PANEL_MAX_WAIT);
    return panel.m_measured == 0 || now - panel.m_lastEnd >= wait;
}

void PanelCheck(Panel& panel, FILE* diagnostics)
{
    const PanelContender& brute = panel.m_contenders[PANEL_BRUTE];
    for (PanelContender& c : panel.m_contenders)
    {
        c.m_mismatch = c.m_active && c.m_visible != brute.m_visible;
        if (!c.m_mismatch || c.m_reported)
            continue;
        c.m_reported = true;
        if (diagnostics)
            fprintf(diagnostics,
                    "Benchmark panel: %s found %d visible where brute force found %d, %d nodes (said once)\n",
                    c.m_name, c.m_visible, brute.m_visible, panel.m_nodes);
    }
}

void PanelMeasure(Panel& panel, const std::vector<Node*>& nodes, GeoImage* terrain, const Vec3& boxMin,
                  const Vec3& boxMax, FILE* diagnostics)
{
    double start = PanelClock();
    if (!panel.m_peers)
        panel.m_peers.reset(new PanelPeers);
    PanelPeers& peers = *panel.m_peers;
    // A world taken in anew has no moves to time; nor the first frame after
    // the panel was hidden, whose differences gathered over many frames.
    bool timeMoves = peers.m_world == &nodes && peers.m_size == nodes.size() && panel.m_measured > 0;
    if (!timeMoves)
        TakeInWorld(peers, nodes, terrain);
    FindMoves(peers, nodes);
    double moveMicros[PANEL_CONTENDERS];
    int moves[PANEL_CONTENDERS];
    panel.m_nodes = (int)nodes.size();
    panel.m_moves = timeMoves ? (int)peers.m_moved.size() : 0;
    auto record = [&](int kind) {
        PanelContender& c = panel.m_contenders[kind];
        c.m_active = kind != PANEL_RTREE || peers.m_hasRTree;
        if (!c.m_active)
            return;
        c.m_pass.Add((float)Pass(peers, kind, nodes, boxMin, boxMax, c.m_visible, panel.m_workingSet));
        if (timeMoves && moves[kind] > 0)
            c.m_move.Add((float)(moveMicros[kind] / moves[kind]));
    };
    // The octree's pass right after its moves, as in a frame of the program
    // and of octree-bench; the others take turns in an order that rotates
    // every measured frame, so the caches one leaves behind favour none.
    MoveOctree(peers, nodes, boxMin, boxMax, moveMicros, moves);
    record(PANEL_OCTREE);
    MovePeers(peers, nodes, moveMicros, moves);
    const int others = PANEL_CONTENDERS - 1;
    for (int turn = 0; turn < others; ++turn)
        record(1 + (turn + panel.m_measured) % others);
    PanelCheck(panel, diagnostics);
    ++panel.m_measured;
    panel.m_lastEnd = PanelClock();
    panel.m_lastCost = panel.m_lastEnd - start;
}

std::string PanelSummary(const Panel& panel)
{
    char text[256];
    int n = std::min(panel.m_measured, PANEL_WINDOW);
    snprintf(text, sizeof text, "Benchmark panel: %d nodes, median of %d frames (%d drawn):", panel.m_nodes, n,
             panel.m_drawn);
    std::string line = text;
    const char* separator = " ";
    for (const PanelContender& c : panel.m_contenders)
    {
        if (!c.m_active)
            continue;
        snprintf(text, sizeof text, "%s%s %.1f us/pass", separator, c.m_name, c.m_pass.Median(PANEL_WINDOW));
        line += text;
        if (c.m_move.m_count > 0)
        {
            snprintf(text, sizeof text, " %.3f us/move", c.m_move.Median(PANEL_WINDOW));
            line += text;
        }
        if (c.m_mismatch)
            line += " MISMATCH";
        separator = ", ";
    }
    snprintf(text, sizeof text, "; visible %d, working set %d", panel.m_contenders[PANEL_BRUTE].m_visible,
             panel.m_workingSet);
    return line + text;
}

void PanelFree(Panel& panel)
{
    panel.m_peers.reset();
}
