// octree-probe: the octree's figures checked through its public interface
// alone, by code that shares nothing with octree_bench but the workload.
//
// The world is the application's (PopulateNodes from the start of random()'s
// unseeded sequence), moved by the application's batch (ShuffleNodes) and
// culled by the application's pass (CullingPass: the splitting walk, then
// the exact test). Beside it the probe keeps two indexes of its own over
// copies of the same boxes: a compact array scanned whole, and a uniform grid
// tuned as a careful user would (entries inline per cell, a slot table per
// node, the query box widened by the largest radius). The grid replays the
// same moves: random()'s state is saved before the batch and the same draws
// are made again. Every frame, the three visible counts must agree.
//
// Per frame it times the octree's batch and pass, then, in an order that
// rotates, the scan and the grid's moves and query. It prints the medians and the ratios
// the goals name: pass / scan and frame / grid.
//
//   octree-probe [--nodes N] [--frames F] [--box start|tenth] [--cell S]
//
// Under callgrind (valgrind --tool=callgrind --collect-atstart=no), only the
// octree's timed sections after the warm-up frames are collected when the probe is built with
// valgrind's headers: instruction counts of the batch and the pass alone.

#include "app/Culling.h"
#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define PROBE_COLLECT()                                                                                      \
    do                                                                                                       \
    {                                                                                                        \
        if (frame >= warmup)                                                                                 \
            CALLGRIND_TOGGLE_COLLECT;                                                                        \
    } while (0)
#else
#define PROBE_COLLECT() ((void)frame)
#endif

using namespace octree_engine;

namespace
{

double NowNs()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Box4
{
    float x, y, z, r;
};

// The exact test of TestNodes (NodeInBox), on a copy.
inline bool Meets(const Box4& b, const Vec3& lo, const Vec3& hi)
{
    // Without a branch per comparison, as a scan over a compact array is written.
    return (b.x + b.r >= lo.x) & (b.x - b.r <= hi.x) & (b.y + b.r >= lo.y) & (b.y - b.r <= hi.y) &
           (b.z + b.r >= lo.z) & (b.z - b.r <= hi.z);
}

size_t ScanAll(const std::vector<Box4>& boxes, const Vec3& lo, const Vec3& hi)
{
    size_t count = 0;
    for (const Box4& b : boxes)
        count += Meets(b, lo, hi);
    return count;
}

// A uniform grid over the xy plane, binned by centre.
struct Grid
{
    struct Entry
    {
        Box4 m_box;
        uint32_t m_id;
    };
    float m_minX = 0, m_minY = 0, m_cell = 1;
    int m_side = 1;
    float m_maxRadius = 0;
    std::vector<std::vector<Entry>> m_cells;
    std::vector<uint32_t> m_cellOf, m_slotOf;

    int CellOf(float x, float y) const
    {
        int cx = (int)std::floor((x - m_minX) / m_cell), cy = (int)std::floor((y - m_minY) / m_cell);
        cx = std::min(std::max(cx, 0), m_side - 1);
        cy = std::min(std::max(cy, 0), m_side - 1);
        return cy * m_side + cx;
    }
    void Build(const std::vector<Box4>& boxes, float cellSize)
    {
        float lo = 1e30f, hi = -1e30f;
        for (const Box4& b : boxes)
        {
            lo = std::min(lo, std::min(b.x, b.y));
            hi = std::max(hi, std::max(b.x, b.y));
        }
        m_minX = m_minY = lo;
        m_cell = cellSize;
        m_side = std::max(1, (int)std::ceil((hi - lo) / cellSize));
        m_cells.assign((size_t)m_side * m_side, {});
        m_cellOf.resize(boxes.size());
        m_slotOf.resize(boxes.size());
        for (uint32_t id = 0; id < boxes.size(); ++id)
            Insert(id, boxes[id]);
    }
    void Insert(uint32_t id, const Box4& b)
    {
        m_maxRadius = std::max(m_maxRadius, b.r);
        int c = CellOf(b.x, b.y);
        m_cellOf[id] = (uint32_t)c;
        m_slotOf[id] = (uint32_t)m_cells[c].size();
        m_cells[c].push_back(Entry{b, id});
    }
    void Remove(uint32_t id)
    {
        std::vector<Entry>& cell = m_cells[m_cellOf[id]];
        uint32_t slot = m_slotOf[id];
        cell[slot] = cell.back();
        m_slotOf[cell[slot].m_id] = slot;
        cell.pop_back();
    }
    size_t Query(const Vec3& lo, const Vec3& hi) const
    {
        int x0 = CellOf(lo.x - m_maxRadius, lo.y - m_maxRadius), x1 = CellOf(hi.x + m_maxRadius, hi.y + m_maxRadius);
        size_t count = 0;
        for (int cy = x0 / m_side; cy <= x1 / m_side; ++cy)
        {
            for (int cx = x0 % m_side; cx <= x1 % m_side; ++cx)
            {
                for (const Entry& e : m_cells[(size_t)cy * m_side + cx])
                    count += Meets(e.m_box, lo, hi);
            }
        }
        return count;
    }
};

// random()'s state, to draw a batch a second time. glibc keeps the position
// in the state array in its own variables and writes it into the array's
// first word when another array is installed, so a snapshot installs a
// scratch array first.
char g_randomState[128];
char g_scratchState[128];
struct RandomState
{
    char m_bytes[128];
};
RandomState SaveRandom()
{
    setstate(g_scratchState);
    RandomState s;
    std::memcpy(s.m_bytes, g_randomState, sizeof s.m_bytes);
    setstate(g_randomState);
    return s;
}
void RestoreRandom(const RandomState& s)
{
    setstate(g_scratchState);
    std::memcpy(g_randomState, s.m_bytes, sizeof s.m_bytes);
    setstate(g_randomState);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int count = 100000, frames = 100, warmup = 10;
    bool tenth = false;
    float cellSize = 0;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--nodes" && i + 1 < argc)
            count = atoi(argv[++i]);
        else if (a == "--frames" && i + 1 < argc)
            frames = atoi(argv[++i]);
        else if (a == "--box" && i + 1 < argc)
            tenth = std::string(argv[++i]) == "tenth";
        else if (a == "--cell" && i + 1 < argc)
            cellSize = (float)atof(argv[++i]);
        else
        {
            fprintf(stderr, "usage: octree-probe [--nodes N] [--frames F] [--box start|tenth] [--cell S]\n");
            return 2;
        }
    }
    if (count < 1 || frames < 1)
        return 2;

    // The unseeded sequence (seed 1, the default 128-byte state) in an array
    // the probe can copy.
    initstate(1, g_scratchState, sizeof g_scratchState);
    initstate(1, g_randomState, sizeof g_randomState);
    GeoImage* terrain = MakeTerrain();
    Octree root(nullptr);
    std::vector<Node*> nodes;
    PopulateNodes(root, nodes, terrain, 0, 0, count, (float)count);
    std::vector<Box4> boxes;
    for (const Node* n : nodes)
        boxes.push_back(Box4{n->m_pos.x, n->m_pos.y, n->m_pos.z, n->GetRadius(true)});
    Grid grid;
    // About 8 nodes a cell by default: the density a tuned grid is built for.
    // About 8 nodes a cell by default (the world is count x count units):
    // the density a tuned grid is built for.
    grid.Build(boxes, cellSize > 0 ? cellSize : std::sqrt(8.0f * (float)count));

    Vec3 lo, hi;
    CullBox(0, 0, tenth ? 0.1369306f * (float)count : 100.0f, 640, 480, lo, hi);
    std::vector<Node*> candidates, visible;
    std::vector<double> moves, passes, scans, gridMoves, gridQueries;
    size_t mismatches = 0;
    std::vector<Box4> scanBoxes = boxes;
    for (int frame = 0; frame < warmup + frames; ++frame)
    {
        RandomState before = SaveRandom();
        // The octree's batch and pass, as the application runs them.
        double t0 = NowNs();
        PROBE_COLLECT();
        int32_t micros;
        ShuffleNodes(root, nodes, micros);
        PROBE_COLLECT();
        double t1 = NowNs();
        PROBE_COLLECT();
        CullingPass(true, root, nodes, lo, hi, candidates, visible, nullptr);
        PROBE_COLLECT();
        double t2 = NowNs();

        RandomState after = SaveRandom();
        // The scan's array follows the nodes (untimed): a compact array is
        // updated as nodes move, which the scan's own time does not include.
        for (size_t id = 0; id < nodes.size(); ++id)
        {
            const Node* n = nodes[id];
            scanBoxes[id] = Box4{n->m_pos.x, n->m_pos.y, n->m_pos.z, n->GetRadius(true)};
        }
        // Scan and grid in turns, so neither always runs on the other's caches.
        double scanNs = 0, gridMoveNs = 0, gridQueryNs = 0;
        size_t scanVisible = 0, gridVisible = 0;
        for (int turn = 0; turn < 2; ++turn)
        {
            if ((turn + frame) % 2 == 0)
            {
                double s0 = NowNs();
                // The same batch on the grid, drawn again from the same
                // state of random() and in the same order; each move reads
                // the node's radius as the application's move does.
                RestoreRandom(before);
                for (int move = 0; move < SHUFFLE_MOVES; ++move)
                {
                    uint32_t id = (uint32_t)((unsigned long)random() % nodes.size());
                    float r = nodes[id]->GetRadius(true);
                    float dx = (float)((double)random() * r * (1.0 / 2147483648.0)) - r / 2;
                    float dy = (float)((double)random() * r * (1.0 / 2147483648.0)) - r / 2;
                    grid.Remove(id);
                    boxes[id].x = boxes[id].x + dx;
                    boxes[id].y = boxes[id].y + dy;
                    grid.Insert(id, boxes[id]);
                }
                RestoreRandom(after);
                double s1 = NowNs();
                gridVisible = grid.Query(lo, hi);
                double s2 = NowNs();
                gridMoveNs = s1 - s0;
                gridQueryNs = s2 - s1;
            }
            else
            {
                double s0 = NowNs();
                scanVisible = ScanAll(scanBoxes, lo, hi);
                scanNs = NowNs() - s0;
            }
        }
        if (scanVisible != visible.size() || gridVisible != visible.size())
            ++mismatches;
        if (frame >= warmup)
        {
            moves.push_back((t1 - t0) / SHUFFLE_MOVES);
            passes.push_back((t2 - t1) / 1000);
            scans.push_back(scanNs / 1000);
            gridMoves.push_back(gridMoveNs / SHUFFLE_MOVES);
            gridQueries.push_back(gridQueryNs / 1000);
        }
    }
    double octreeFrame = Median(moves) * SHUFFLE_MOVES / 1000 + Median(passes);
    double gridFrame = Median(gridMoves) * SHUFFLE_MOVES / 1000 + Median(gridQueries);
    printf("octree-probe: %d nodes, %s box, %d frames (medians; visible counts of octree, scan and grid %s)\n", count,
           tenth ? "tenth" : "start", frames, mismatches ? "DIFFER" : "agree every frame");
    printf("  octree: move %.0f ns, pass %.1f us, frame %.1f us\n", Median(moves), Median(passes), octreeFrame);
    printf("  scan: %.1f us; grid (cell %.0f): move %.0f ns, query %.1f us, frame %.1f us\n", Median(scans),
           grid.m_cell, Median(gridMoves), Median(gridQueries), gridFrame);
    printf("  pass / scan %.3f; frame / grid %.2f\n", Median(passes) / Median(scans), octreeFrame / gridFrame);
    DeleteWorkloadNodes(root, nodes);
    delete terrain;
    return mismatches ? 1 : 0;
}
