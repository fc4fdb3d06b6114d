// octree_bench: the octree against what an engine developer would pick
// instead, on the workload of octree-test, measured so that a skeptic can
// check every figure.
//
// - Every contender owns a live world of its own, built from the same random
//   sequence (the same nodes at the same places), and all of them stay in
//   memory together. Every frame the same script of 1000 moves (drawn once
//   with random(), as the application's shuffle draws them) is applied by
//   every contender, then each runs its culling pass. The contenders take
//   turns frame by frame, in an order that rotates every frame, so a slow
//   spell of the machine, and the caches the others leave behind, hit all of
//   them alike.
// - Each batch of moves and each pass is timed on its own, directly (see
//   Clock below); the cost of an empty timed section, calibrated at the start,
//   is subtracted. The `empty` contender is such an empty section run through
//   the same code in the same rotation: its figures show what is left of the
//   timer's cost, near zero.
// - Every frame, the visible set of every contender (as creation indexes, a
//   multiset) is compared with the application's brute force. A mismatch is
//   reported and fails the run (exit status 1).
// - The octree is measured as the application grows it (`octree`: its own
//   walk over the root cell, splitting as it goes, nothing split beforehand)
//   and, labelled as such, split throughout before the first frame
//   (`octree-presplit`).
// - The whole set of groups is run several times (repetitions, outermost), on
//   fresh worlds each time; the report takes the median over repetitions of
//   each repetition's median over frames, with the spread.
//
// Output: a JSON file with every group's per-repetition figures; the tables
// are printed by bench/report.py from it.
#include "app/Peers.h"
#include "Worlds.h"

#include "app/Culling.h"
#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unordered_map>
#include <vector>

using namespace octree_engine;

namespace
{

// --- Clock -------------------------------------------------------------------
//
// A section is timed by the monotonic wall clock (30 ns a reading here, through
// the vDSO), between two readings of the thread's context-switch count and of
// its CPU time. When the thread was switched out meanwhile (the build machine
// is shared), the wall time holds someone else's work and the section's CPU
// time is taken instead. Either way the cost of an empty section on that clock
// (calibrated at the start, the median of many) is subtracted. The thread CPU
// clock is a system call here (about 1.5 us a reading): too coarse for a pass
// of a few microseconds, fine for one the scheduler cut.

uint64_t CpuNow()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t WallNow()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long Switches()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-quantile (0..1) by linear interpolation between order statistics.
double Quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    double at = q * (double)(v.size() - 1);
    size_t lo = (size_t)at;
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - (double)lo);
}

// The cost of an empty section on each clock, in ns: subtracted from every sample.
double g_wallCost = 0, g_cpuCost = 0;
// Sections timed, and those the scheduler cut (timed by CPU time).
uint64_t g_sections = 0, g_switched = 0;

struct Raw
{
    uint64_t m_wall, m_cpu;
    bool m_switched;
};

template <class F> Raw TimeRaw(F&& work)
{
    uint64_t c0 = CpuNow();
    long s0 = Switches();
    uint64_t w0 = WallNow();
    work();
    uint64_t w1 = WallNow();
    long s1 = Switches();
    uint64_t c1 = CpuNow();
    return Raw{w1 - w0, c1 - c0, s1 != s0};
}

// Each empty section follows a walk over a buffer larger than the last cache
// level, as a section in the run follows other contenders' work: the timer's
// own code and data are then as cold as they are there.
void CalibrateTimer()
{
    std::vector<double> wall, cpu;
    std::vector<uint64_t> evict(2 << 20);
    uint64_t sink = 0;
    for (int i = 0; i < 401; ++i)
    {
        for (size_t k = 0; k < evict.size(); k += 8)
            sink += evict[k]++;
        Raw r = TimeRaw([] {});
        if (!r.m_switched) wall.push_back((double)r.m_wall);
        cpu.push_back((double)r.m_cpu);
    }
    g_wallCost = Median(wall);
    g_cpuCost = Median(cpu);
    if (sink == 1) fprintf(stderr, " "); // keeps the walks
}

// Runs `work` once and returns its duration in ns, the timer's cost taken off.
template <class F> double TimeNs(F&& work)
{
    Raw r = TimeRaw(work);
    ++g_sections;
    if (!r.m_switched) return (double)r.m_wall - g_wallCost;
    ++g_switched;
    return (double)r.m_cpu - g_cpuCost;
}

// Bytes the allocator has handed out and not taken back (chunk sizes,
// headers included; mmapped blocks too).
double HeapBytes()
{
    struct mallinfo2 mi = mallinfo2();
    return (double)mi.uordblks + (double)mi.hblkhd;
}

// --- Worlds and moves --------------------------------------------------------

// The culling boxes: the start box (view at the origin, half-height 100, a
// 640 x 480 window) and a box over about a tenth of the world's area.
enum BoxKind
{
    BOX_START = 0,
    BOX_TENTH = 1,
};
const char* const BOX_NAMES[2] = {"start", "tenth"};

void MakeBox(BoxKind kind, int count, Vec3& min, Vec3& max)
{
    float halfHeight = kind == BOX_START ? 100.0f : 0.1369306f * (float)count; // (4/3) (2h)^2 = 0.1 s^2
    CullBox(0, 0, halfHeight, 640, 480, min, max);
}

// A world as octree-test makes it (the flat kind exactly: the populate key's
// nodes, spread equal to the count), from the start of random()'s unseeded
// sequence: every contender's world holds the same nodes at the same places.
struct World
{
    Octree m_root{nullptr};
    std::vector<Node*> m_nodes;
    GeoImage* m_terrain;
    std::unordered_map<const Node*, uint32_t> m_ids; // creation index of each node

    World(WorldKind kind, int count)
    {
        srandom(1);
        m_terrain = MakeTerrain();
        PopulateWorld(kind, m_root, m_nodes, m_terrain, 0, 0, count, (float)count);
        m_ids.reserve(m_nodes.size());
        for (uint32_t i = 0; i < m_nodes.size(); ++i)
            m_ids[m_nodes[i]] = i;
    }
    ~World()
    {
        DeleteWorkloadNodes(m_root, m_nodes);
        delete m_terrain;
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    void Ids(const std::vector<Node*>& visible, std::vector<uint32_t>& out) const
    {
        out.clear();
        for (const Node* n : visible)
            out.push_back(m_ids.at(n));
    }
};

// One move of a frame's script: the node by creation index and the step the
// application's shuffle draws for it (MoveStep from the origin).
struct Move
{
    uint32_t m_index;
    Vec3 m_step;
};

// A batch of SHUFFLE_MOVES moves drawn from random() exactly as ShuffleWorld
// draws them, so that the octree contender moves its nodes as the application
// does, and every other contender the same nodes to the same places.
void DrawMoves(WorldKind kind, const std::vector<float>& radii, std::vector<Move>& script)
{
    script.clear();
    for (int i = 0; i < SHUFFLE_MOVES; ++i)
    {
        uint32_t index = (uint32_t)((unsigned long)random() % radii.size());
        script.push_back(Move{index, MoveStep(kind, Vec3(0, 0, 0), radii[index])});
    }
}

Vec3 Destination(const Node* n, const Move& m)
{
    const Vec3& p = n->m_pos;
    return Vec3(p.x + m.m_step.x, p.y + m.m_step.y, p.z + m.m_step.z);
}

// --- Contenders --------------------------------------------------------------
//
// One plain struct for every contender; its kind picks the index it holds and
// what Moves, Pass and Ids do with it (a switch outside the per-move loop).

enum ContenderKind
{
    C_BRUTE,    // the application's brute force: the exact test of every node
    C_OCTREE,   // the octree as the application uses it (moves by RelocateNode, pass by QueryBox + TestNodes)
    C_PRESPLIT, // the same, split throughout by one walk over everything before the first frame
    C_COMPACT,  // brute force over a compact array (CompactScan)
    C_RTREE,    // Boost's R-tree built by inserts
    C_RTREE_BULK, // Boost's R-tree bulk-loaded (packing construction)
    C_GRID,       // the simple uniform grid
    C_TUNED,      // the tuned grid at a given cell size
    C_EMPTY,      // timed sections with nothing in them: what the timer leaves in a figure
};

struct Contender
{
    ContenderKind m_kind;
    std::string m_name;
    std::unique_ptr<World> m_world;             // null for C_EMPTY
    std::vector<Node*> m_candidates, m_visible; // the last pass's (octree: candidates of the exact test)
    std::vector<CandidateRun> m_runs;           // octree: where each cell's candidates are
    std::unique_ptr<CompactScan> m_scan;        // C_COMPACT
    std::unique_ptr<RTree> m_rtree;             // C_RTREE, C_RTREE_BULK
    std::vector<RValue> m_hits;                 // the R-tree's last result
    std::unique_ptr<UniformGrid> m_grid;        // C_GRID
    std::unique_ptr<TunedGrid> m_tuned;         // C_TUNED

    // Makes the contender's own world (random() from srandom(1), as every
    // world) and its index over it; `nodesPerCell` is the tuned grid's.
    Contender(ContenderKind kind, std::string name, WorldKind world, int count, float nodesPerCell = 8)
        : m_kind(kind), m_name(std::move(name))
    {
        if (kind == C_EMPTY) return;
        m_world.reset(new World(world, count));
        const std::vector<Node*>& nodes = m_world->m_nodes;
        switch (kind)
        {
        case C_PRESPLIT:
        {
            // One walk over everything splits every over-full cell.
            Vec3 min(-1e30f, -1e30f, -1e30f), max(1e30f, 1e30f, 1e30f);
            QueryBox(&m_world->m_root, min, max, m_candidates, nullptr);
            m_candidates.clear();
            break;
        }
        case C_COMPACT:
            m_scan.reset(new CompactScan);
            m_scan->Build(nodes);
            break;
        case C_RTREE:
            m_rtree.reset(new RTree());
            for (Node* n : nodes)
                m_rtree->insert(RValue(NodeBox(n->m_pos, n->GetRadius(true)), n));
            break;
        case C_RTREE_BULK:
        {
            std::vector<RValue> values;
            for (Node* n : nodes)
                values.emplace_back(NodeBox(n->m_pos, n->GetRadius(true)), n);
            m_rtree.reset(new RTree(values.begin(), values.end()));
            break;
        }
        case C_GRID:
            m_grid.reset(new UniformGrid);
            m_grid->Build(nodes, 8);
            break;
        case C_TUNED:
            m_tuned.reset(new TunedGrid);
            m_tuned->Build(nodes, nodesPerCell);
            break;
        default:
            break;
        }
    }

    // False for the empty sections, which find nothing by design.
    bool Checked() const { return m_kind != C_EMPTY; }
    bool IsOctree() const { return m_kind == C_OCTREE || m_kind == C_PRESPLIT; }

    // One batch of moves: every contender moves its node by SetPosition, as
    // the application does, and updates its index around it.
    void Moves(const std::vector<Move>& script)
    {
        std::vector<Node*>* nodes = m_world ? &m_world->m_nodes : nullptr;
        switch (m_kind)
        {
        case C_OCTREE:
        case C_PRESPLIT:
            // As the application's batch (ShuffleNodes) moves them: each node
            // prefetched eight moves ahead, what its move reads four ahead.
            for (size_t i = 0; i < script.size(); ++i)
            {
                if (i + 8 < script.size())
                    __builtin_prefetch((*nodes)[script[i + 8].m_index]);
                if (i + 4 < script.size())
                    PrefetchMove((*nodes)[script[i + 4].m_index]);
                Node* n = (*nodes)[script[i].m_index];
                RelocateNode(m_world->m_root, n, Destination(n, script[i]));
            }
            break;
        case C_BRUTE:
            for (const Move& m : script)
            {
                Node* n = (*nodes)[m.m_index];
                n->SetPosition(Destination(n, m));
            }
            break;
        case C_COMPACT:
            for (const Move& m : script)
            {
                Node* n = (*nodes)[m.m_index];
                n->SetPosition(Destination(n, m));
                m_scan->Set(m.m_index, n->m_pos, n->GetRadius(true));
            }
            break;
        case C_RTREE:
        case C_RTREE_BULK:
            for (const Move& m : script)
            {
                Node* n = (*nodes)[m.m_index];
                m_rtree->remove(RValue(NodeBox(n->m_pos, n->GetRadius(true)), n));
                n->SetPosition(Destination(n, m));
                m_rtree->insert(RValue(NodeBox(n->m_pos, n->GetRadius(true)), n));
            }
            break;
        case C_GRID:
            for (const Move& m : script)
            {
                Node* n = (*nodes)[m.m_index];
                Vec3 old = n->m_pos;
                m_grid->Remove(n, old);
                n->SetPosition(Destination(n, m));
                m_grid->Insert(n);
            }
            break;
        case C_TUNED:
            for (const Move& m : script)
            {
                Node* n = (*nodes)[m.m_index];
                m_tuned->Remove(m.m_index);
                n->SetPosition(Destination(n, m));
                m_tuned->Insert(m.m_index);
            }
            break;
        case C_EMPTY:
            break;
        }
    }

    // One culling pass: the exact visible set, kept for Ids.
    void Pass(const Vec3& min, const Vec3& max)
    {
        switch (m_kind)
        {
        case C_OCTREE:
        case C_PRESPLIT:
            m_candidates.clear();
            m_visible.clear();
            m_runs.clear();
            QueryBox(&m_world->m_root, min, max, m_candidates, m_runs, nullptr);
            TestCandidates(m_candidates, m_runs, min, max, m_visible);
            break;
        case C_BRUTE:
            m_visible.clear();
            TestNodes(m_world->m_nodes, min, max, m_visible, nullptr);
            break;
        case C_COMPACT:
        {
            m_visible.clear();
            size_t count = m_scan->Scan(min, max);
            const uint32_t* hits = m_scan->m_hits.data();
            for (size_t i = 0; i < count; ++i)
                m_visible.push_back(m_world->m_nodes[hits[i]]);
            break;
        }
        case C_RTREE:
        case C_RTREE_BULK:
            m_hits.clear();
            m_rtree->query(bgi::intersects(QueryRBox(min, max)), std::back_inserter(m_hits));
            break;
        case C_GRID:
            m_visible.clear();
            m_grid->Query(min, max, m_visible);
            break;
        case C_TUNED:
            m_visible.clear();
            m_tuned->Query(min, max, m_visible);
            break;
        case C_EMPTY:
            break;
        }
    }

    // The last pass's visible set as creation indexes, in any order.
    void Ids(std::vector<uint32_t>& out) const
    {
        out.clear();
        if (!m_world) return;
        if (m_kind == C_RTREE || m_kind == C_RTREE_BULK)
        {
            for (const RValue& v : m_hits)
                out.push_back(m_world->m_ids.at(v.second));
            return;
        }
        m_world->Ids(m_visible, out);
    }

    // Bytes per node the index holds beyond the world's nodes, measured by
    // taking it apart after the last frame (the octree's nodes are put back,
    // the other indexes are gone); negative for none. The octree's figure is
    // what its cells free when every node is removed, plus its bookkeeping
    // inside each Node.
    double IndexBytesPerNode()
    {
        if (!m_world) return -1;
        std::vector<Node*>& nodes = m_world->m_nodes;
        double before = HeapBytes();
        switch (m_kind)
        {
        case C_OCTREE:
        case C_PRESPLIT:
        {
            // The cells' box copies live in pages of the library's own, which
            // the C heap does not see: counted from the tree's own figure.
            double copies = (double)GetTreeStats(static_cast<const Octree*>(&m_world->m_root)).m_copyBytes;
            for (Node* n : nodes)
                n->m_cell->Remove(n);
            copies -= (double)GetTreeStats(static_cast<const Octree*>(&m_world->m_root)).m_copyBytes;
            double freed = before - HeapBytes() + copies;
            for (Node* n : nodes)
                m_world->m_root.Insert(n);
            // The octree's bookkeeping inside each Node: m_cell and the
            // private m_home, m_cellslot and m_cellcount (scene/Node.h).
            const double inNode = 2 * sizeof(Octree*) + 2 * sizeof(int);
            return freed / (double)nodes.size() + inNode;
        }
        case C_COMPACT:
            m_scan.reset();
            break;
        case C_RTREE:
        case C_RTREE_BULK:
            m_rtree.reset();
            break;
        case C_GRID:
            m_grid.reset();
            break;
        case C_TUNED:
            m_tuned.reset();
            break;
        default:
            break;
        }
        return (before - HeapBytes()) / (double)nodes.size();
    }

    // Cells and the largest cell's node count (octree kinds).
    void Shape(const Octree* cell, int& cells, int& largest) const
    {
        ++cells;
        largest = std::max(largest, (int)cell->m_nodes.size());
        for (const Octree* child : cell->m_children)
            if (child) Shape(child, cells, largest);
    }

    // Cells whose box is stale, and the nodes they hold: what the next
    // pass's recomputation of boxes must read again.
    void Stale(const Octree* cell, int& cells, long& nodes) const
    {
        if (!cell->m_boundsvalid)
        {
            ++cells;
            nodes += (long)cell->m_nodes.size();
        }
        for (const Octree* child : cell->m_children)
            if (child) Stale(child, cells, nodes);
    }
};

// --- Options -----------------------------------------------------------------

struct Options
{
    std::vector<int> counts{1000, 10000, 100000};
    std::vector<int> worlds{WORLD_FLAT, WORLD_CLUSTERED, WORLD_VOLUME};
    int frames = 250;
    int warmup = 10;
    int repetitions = 3;
    int sweepFrames = 60;
    int hugeCount = 1000000; // 0: none
    int hugeFrames = 60;
    std::vector<float> sweepCells{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
    std::string out = "octree.json";
    std::string corrupt; // a contender whose visible sets are altered (tests the cross-check)
};

// The contenders whose visible sets are cross-checked (brute is the reference).
const std::string CHECKED[] = {"brute", "octree", "octree-presplit", "brute-compact", "rtree", "rtree-bulk",
                               "grid",  "tuned"};

void Usage(FILE* f)
{
    fprintf(
        f,
        "usage: octree_bench [options]\n"
        "Runs the octree and its peers frame by frame, interleaved, and writes the figures as JSON.\n"
        "  --quick             reduced sizes: 1000 and 10000 nodes, fewer frames, no million\n"
        "  --counts N,N,...    node counts (default 1000,10000,100000)\n"
        "  --worlds W,W,...    flat, clustered, volume (default all)\n"
        "  --frames N          timed frames per group and repetition at 100 000 nodes and above (default "
        "250;\n"
        "                      twice as many up to 10 000 nodes, four times up to 1000)\n"
        "  --warmup N          untimed frames before them (default 10; still cross-checked)\n"
        "  --repetitions N     repetitions of every group on fresh worlds (default 3)\n"
        "  --sweep-frames N    frames of the tuned grid's cell-size sweep (default 60; 0: no sweep, 8 nodes "
        "a cell)\n"
        "  --huge N            node count of the octree-and-brute-force groups (default 1000000; 0: none)\n"
        "  --huge-frames N     their timed frames (default 60; at most 5 untimed before them)\n"
        "  --out FILE          JSON output (default octree.json)\n"
        "  --corrupt-visible C alter contender C's visible set every frame (the cross-check must fail)\n");
}

bool ParseInt(const char* text, int min, int max, int& out)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    out = (int)v;
    return true;
}

bool ParseList(const std::string& text, std::vector<int>& out, bool worlds)
{
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
    {
        int v;
        if (worlds)
        {
            if ((v = WorldByName(item.c_str())) < 0) return false;
        }
        else if (!ParseInt(item.c_str(), 1, 10000000, v))
            return false;
        out.push_back(v);
    }
    return !out.empty();
}

// 0 to go on; otherwise the exit status (-1: help printed).
int ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        bool ok = true;
        if (a == "--help")
        {
            Usage(stdout);
            return -1;
        }
        else if (a == "--quick")
        {
            o.counts = {1000, 10000};
            o.frames = 60;
            o.warmup = 5;
            o.sweepFrames = 30;
            o.hugeCount = 0;
        }
        else if (a == "--counts" && more)
            ok = ParseList(argv[++i], o.counts, false);
        else if (a == "--worlds" && more)
            ok = ParseList(argv[++i], o.worlds, true);
        else if (a == "--frames" && more)
            ok = ParseInt(argv[++i], 1, 1000000, o.frames);
        else if (a == "--warmup" && more)
            ok = ParseInt(argv[++i], 0, 1000000, o.warmup);
        else if (a == "--repetitions" && more)
            ok = ParseInt(argv[++i], 1, 1000, o.repetitions);
        else if (a == "--sweep-frames" && more)
            ok = ParseInt(argv[++i], 0, 1000000, o.sweepFrames);
        else if (a == "--huge" && more)
            ok = ParseInt(argv[++i], 0, 10000000, o.hugeCount);
        else if (a == "--huge-frames" && more)
            ok = ParseInt(argv[++i], 1, 1000000, o.hugeFrames);
        else if (a == "--out" && more)
            o.out = argv[++i];
        else if (a == "--corrupt-visible" && more)
        {
            o.corrupt = argv[++i];
            ok = std::find(std::begin(CHECKED), std::end(CHECKED), o.corrupt) != std::end(CHECKED);
        }
        else
        {
            fprintf(stderr, "octree_bench: unknown option or missing value: %s\n", argv[i]);
            Usage(stderr);
            return 2;
        }
        if (!ok)
        {
            fprintf(stderr, "octree_bench: bad value for %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    return 0;
}

// --- JSON --------------------------------------------------------------------

std::string Num(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Median and quartiles of a series of samples.
std::string Summary(const std::vector<double>& v)
{
    return "{\"median\": " + Num(Median(v)) + ", \"p25\": " + Num(Quantile(v, 0.25)) +
           ", \"p75\": " + Num(Quantile(v, 0.75)) + ", \"n\": " + std::to_string(v.size()) + "}";
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// --- Running a group ---------------------------------------------------------

struct Samples
{
    std::vector<double> m_moveNs, m_passUs, m_frameUs, m_settledUs, m_workingSet;
};

struct Mismatch
{
    std::string m_text;
};

// Runs `frames` timed frames (after `warmup` untimed ones) of the contenders
// on box (min, max), interleaved with rotation. Cross-checks every frame
// against contender `reference` (index into the list); appends the
// mismatches. `settledOf` names the contenders whose pass is timed a second
// time right after the first (no moves between: every box valid).
// The turn order starts at `rotation` + frame.
void RunFrames(const Options& o, WorldKind kind, const std::vector<float>& radii,
               std::vector<Contender>& contenders, size_t reference, const Vec3& min, const Vec3& max,
               int warmup, int frames, const std::vector<bool>& settled, int rotation,
               std::vector<Samples>& samples, std::vector<Mismatch>& mismatches, const std::string& where)
{
    size_t count = contenders.size();
    samples.assign(count, Samples());
    std::vector<Move> script;
    std::vector<uint32_t> expected, got;
    std::vector<double> moveNs(count), passUs(count), settledUs(count);
    for (int frame = 0; frame < warmup + frames; ++frame)
    {
        DrawMoves(kind, radii, script);
        for (size_t turn = 0; turn < count; ++turn)
        {
            size_t c = (turn + (size_t)frame + (size_t)rotation) % count;
            Contender& who = contenders[c];
            // Reaching the contender (its object, evicted by the others'
            // work) is not part of its work.
            volatile ContenderKind reached = who.m_kind;
            (void)reached;
            moveNs[c] = TimeNs([&] { who.Moves(script); }) / SHUFFLE_MOVES;
            passUs[c] = TimeNs([&] { who.Pass(min, max); }) / 1000;
            if (settled[c]) settledUs[c] = TimeNs([&] { who.Pass(min, max); }) / 1000;
        }
        // The set a contender reports, altered for the one --corrupt-visible
        // names: one node swapped for another (or one added to an empty set).
        auto visibleOf = [&](const Contender& who, std::vector<uint32_t>& ids)
        {
            who.Ids(ids);
            if (who.m_name == o.corrupt)
            {
                if (ids.empty())
                    ids.push_back(0);
                else
                    ids.back() = (ids.back() + 1) % (uint32_t)radii.size();
            }
            std::sort(ids.begin(), ids.end());
        };
        visibleOf(contenders[reference], expected);
        for (size_t c = 0; c < count; ++c)
        {
            Contender& who = contenders[c];
            if (!who.Checked() || c == reference) continue;
            visibleOf(who, got);
            if (got != expected)
            {
                std::vector<uint32_t> missing, extra;
                std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                                    std::back_inserter(missing));
                std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                                    std::back_inserter(extra));
                char text[512];
                snprintf(text, sizeof text,
                         "%s, frame %d: %s found %zu visible, %s %zu (%zu missing, %zu extra, first %s %u)",
                         where.c_str(), frame, who.m_name.c_str(), got.size(),
                         contenders[reference].m_name.c_str(), expected.size(), missing.size(), extra.size(),
                         missing.empty() ? "extra" : "missing", missing.empty() ? extra[0] : missing[0]);
                fprintf(stderr, "octree_bench: MISMATCH %s\n", text);
                mismatches.push_back(Mismatch{text});
            }
        }
        if (frame < warmup) continue;
        for (size_t c = 0; c < count; ++c)
        {
            Samples& s = samples[c];
            s.m_moveNs.push_back(moveNs[c]);
            s.m_passUs.push_back(passUs[c]);
            s.m_frameUs.push_back(moveNs[c] * SHUFFLE_MOVES / 1000 + passUs[c]);
            if (settled[c]) s.m_settledUs.push_back(settledUs[c]);
            if (contenders[c].IsOctree()) s.m_workingSet.push_back((double)contenders[c].m_candidates.size());
        }
    }
}

// The radii by creation index, the same in every world (the workload node's
// child distance).
std::vector<float> Radii(const World& w)
{
    std::vector<float> radii;
    for (Node* n : w.m_nodes)
        radii.push_back(n->GetRadius(true));
    return radii;
}

// Small worlds get more frames: their frames are short and their medians
// noisier, and they cost little.
int FrameFactor(int count)
{
    return count <= 1000 ? 4 : count <= 10000 ? 2 : 1;
}

// How far above the least frame a cell size still counts as near the best.
const double SWEEP_FRAME_SLACK = 0.10;

std::string SweepName(float nodesPerCell)
{
    return "tuned@" + Num(nodesPerCell);
}

// Tuned grids of every swept cell size, interleaved: per frame the moves,
// then the pass with each box. Writes the sweep's JSON and returns the cell
// size (nodes a cell) whose two passes are fastest together (the least
// geometric mean of the start box's and the tenth's) among the sizes whose
// frame (moves + the mean of the two passes) is within SWEEP_FRAME_SLACK of
// the least frame. A frame is mostly its 1000 moves, which hardly depend on
// the cell size, so the frame curve is flat near its minimum and the size of
// the least frame alone changes from run to run with the machine's noise,
// taking passes up to ten times apart with it. The geometric mean weighs the
// start box's short pass as much as the tenth's long one.
float SweepTunedGrid(const Options& o, WorldKind kind, int count, std::string& json,
                     std::vector<Mismatch>& mismatches)
{
    // Every world leaves random() where the application's populate leaves it
    // (no contender draws after making its world): the move scripts go on
    // from there, as the application's shuffle does.
    std::vector<Contender> grids;
    grids.reserve(o.sweepCells.size() + 1);
    grids.emplace_back(C_BRUTE, "brute", kind, count); // the reference
    for (float cells : o.sweepCells)
        grids.emplace_back(C_TUNED, SweepName(cells), kind, count, cells);
    std::vector<float> radii = Radii(*grids[0].m_world);
    Vec3 min[2], max[2];
    MakeBox(BOX_START, count, min[0], max[0]);
    MakeBox(BOX_TENTH, count, min[1], max[1]);
    // Alternate boxes frame by frame; each frame's pass is after that frame's moves.
    std::vector<double> move(grids.size()), pass[2];
    std::vector<std::vector<double>> moves(grids.size()), passes[2];
    passes[0].resize(grids.size());
    passes[1].resize(grids.size());
    std::vector<bool> settled(grids.size(), false);
    std::string where = std::string("sweep ") + WorldName(kind) + " " + std::to_string(count);
    for (int frame = 0; frame < o.sweepFrames; ++frame)
    {
        int box = frame % 2;
        std::vector<Samples> s;
        RunFrames(o, kind, radii, grids, 0, min[box], max[box], 0, 1, settled, frame, s, mismatches, where);
        for (size_t c = 1; c < grids.size(); ++c)
        {
            moves[c].push_back(s[c].m_moveNs[0]);
            passes[box][c].push_back(s[c].m_passUs[0]);
        }
    }
    size_t n = grids.size() - 1;
    std::vector<double> frameUs(n), passUs(n);
    double leastFrame = 1e300;
    json += "    {\"world\": \"" + std::string(WorldName(kind)) + "\", \"nodes\": " + std::to_string(count) +
            ", \"frames\": " + std::to_string(o.sweepFrames) + ", \"cells\": [";
    for (size_t i = 0; i < n; ++i)
    {
        double moveNs = Median(moves[i + 1]), start = Median(passes[0][i + 1]), tenth = Median(passes[1][i + 1]);
        passUs[i] = std::sqrt(start * tenth);
        frameUs[i] = moveNs * SHUFFLE_MOVES / 1000 + (start + tenth) / 2;
        leastFrame = std::min(leastFrame, frameUs[i]);
        json += std::string(i ? ", " : "") + "{\"nodes_per_cell\": " + Num(o.sweepCells[i]) +
                ", \"move_ns\": " + Num(moveNs) + ", \"start_us\": " + Num(start) +
                ", \"tenth_us\": " + Num(tenth) + ", \"frame_us\": " + Num(frameUs[i]) + "}";
    }
    // The least frame itself is within the limit, so some size always is.
    double limit = leastFrame * (1 + SWEEP_FRAME_SLACK);
    size_t best = n;
    for (size_t i = 0; i < n; ++i)
        if (frameUs[i] <= limit && (best == n || passUs[i] < passUs[best])) best = i;
    json += "], \"frame_slack\": " + Num(SWEEP_FRAME_SLACK) + ", \"chosen\": " + Num(o.sweepCells[best]) + "}";
    return o.sweepCells[best];
}

// The tuned grid's cell size for every world and node count, by a sweep
// each (8 nodes a cell without one).
std::unordered_map<std::string, float> SweepAll(const Options& o, std::string& sweepJson,
                                                std::vector<Mismatch>& mismatches)
{
    std::unordered_map<std::string, float> tunedCells;
    for (int kind : o.worlds)
        for (int count : o.counts)
        {
            float cells = 8;
            if (o.sweepFrames > 0)
            {
                if (!sweepJson.empty()) sweepJson += ",\n";
                cells = SweepTunedGrid(o, (WorldKind)kind, count, sweepJson, mismatches);
            }
            tunedCells[std::to_string(kind) + "/" + std::to_string(count)] = cells;
            fprintf(stderr, "octree_bench: %s %d: tuned grid at %g nodes a cell\n", WorldName(kind), count,
                    cells);
        }
    return tunedCells;
}

struct GroupSpec
{
    int kind, count, box, frames;
    bool huge;
};

// Every group of one repetition: each world, count and box, and the million
// of the flat world when asked for.
std::vector<GroupSpec> GroupSpecs(const Options& o)
{
    std::vector<GroupSpec> specs;
    for (int kind : o.worlds)
        for (int count : o.counts)
            for (int box : {BOX_START, BOX_TENTH})
                specs.push_back(GroupSpec{kind, count, box, o.frames * FrameFactor(count), false});
    if (o.hugeCount > 0)
        for (int box : {BOX_START, BOX_TENTH})
            specs.push_back(GroupSpec{WORLD_FLAT, o.hugeCount, box, o.hugeFrames, true});
    return specs;
}

// One group's figures as the result file's JSON object.
std::string GroupJson(int rep, const GroupSpec& g, std::vector<Contender>& cs, const std::vector<Samples>& samples,
                      const std::vector<std::pair<int, long>>& stale)
{
    WorldKind kind = (WorldKind)g.kind;
    std::vector<uint32_t> visible;
    cs[0].Ids(visible);
    // How far apart consecutive nodes lie: what brute force's walk over the
    // Node objects strides.
    std::vector<double> strides;
    const std::vector<Node*>& nodes = cs[0].m_world->m_nodes;
    for (size_t i = 1; i < nodes.size(); ++i)
        strides.push_back(std::abs((double)((const char*)nodes[i] - (const char*)nodes[i - 1])));
    std::string json = "    {\"repetition\": " + std::to_string(rep) + ", \"world\": \"" + WorldName(kind) +
                       "\", \"nodes\": " + std::to_string(g.count) + ", \"box\": \"" + BOX_NAMES[g.box] +
                       "\", \"frames\": " + std::to_string(g.frames) +
                       ", \"visible_last\": " + std::to_string(visible.size()) +
                       ", \"node_bytes\": " + std::to_string(sizeof(Node)) +
                       ", \"node_stride\": " + Num(Median(strides)) + ", \"contenders\": {";
    for (size_t c = 0; c < cs.size(); ++c)
    {
        Contender& who = cs[c];
        const Samples& s = samples[c];
        json += std::string(c ? ",\n      " : "\n      ") + "\"" + who.m_name +
                "\": {\"move_ns\": " + Summary(s.m_moveNs) + ", \"pass_us\": " + Summary(s.m_passUs) +
                ", \"frame_us\": " + Summary(s.m_frameUs);
        if (!s.m_settledUs.empty()) json += ", \"settled_us\": " + Summary(s.m_settledUs);
        if (!s.m_workingSet.empty()) json += ", \"working_set\": " + Num(Median(s.m_workingSet));
        if (who.IsOctree())
        {
            int cells = 0, largest = 0;
            who.Shape(&who.m_world->m_root, cells, largest);
            json += ", \"cells\": " + std::to_string(cells) + ", \"largest_cell\": " + std::to_string(largest) +
                    ", \"stale_cells\": " + std::to_string(stale[c].first) +
                    ", \"stale_nodes\": " + std::to_string(stale[c].second);
        }
        if (rep == 0)
        {
            double bytes = who.IndexBytesPerNode();
            if (bytes >= 0) json += ", \"bytes_per_node\": " + Num(bytes);
        }
        json += "}";
    }
    return json + "}}";
}

// Runs one group: its contenders' worlds side by side, the frames, and one
// more untimed batch for the octrees (how much a batch leaves stale).
std::string RunGroup(const Options& o, int rep, const GroupSpec& g,
                     std::unordered_map<std::string, float>& tunedCells, std::vector<Mismatch>& mismatches)
{
    WorldKind kind = (WorldKind)g.kind;
    std::vector<Contender> cs;
    cs.reserve(9);
    cs.emplace_back(C_BRUTE, "brute", kind, g.count); // the reference of the cross-check
    cs.emplace_back(C_OCTREE, "octree", kind, g.count);
    cs.emplace_back(C_PRESPLIT, "octree-presplit", kind, g.count);
    cs.emplace_back(C_COMPACT, "brute-compact", kind, g.count);
    if (!g.huge)
    {
        cs.emplace_back(C_RTREE, "rtree", kind, g.count);
        cs.emplace_back(C_RTREE_BULK, "rtree-bulk", kind, g.count);
        cs.emplace_back(C_GRID, "grid", kind, g.count);
        float cells = tunedCells[std::to_string(g.kind) + "/" + std::to_string(g.count)];
        cs.emplace_back(C_TUNED, "tuned", kind, g.count, cells);
    }
    cs.emplace_back(C_EMPTY, "empty", kind, 0);
    std::vector<bool> settled(cs.size(), false);
    settled[1] = settled[2] = true;
    // The last world made left random() where populate leaves it.
    std::vector<float> radii = Radii(*cs[0].m_world);

    Vec3 min, max;
    MakeBox((BoxKind)g.box, g.count, min, max);
    char where[128];
    snprintf(where, sizeof where, "repetition %d, %s %d, %s box", rep, WorldName(kind), g.count, BOX_NAMES[g.box]);
    fprintf(stderr, "octree_bench: %s (load %s)\n", where, LoadAverage().c_str());
    std::vector<Samples> samples;
    RunFrames(o, kind, radii, cs, 0, min, max, g.huge ? std::min(o.warmup, 5) : o.warmup, g.frames, settled, rep,
              samples, mismatches, where);
    std::vector<Move> script;
    DrawMoves(kind, radii, script);
    std::vector<std::pair<int, long>> stale(cs.size(), {0, 0});
    for (size_t c = 0; c < cs.size(); ++c)
        if (cs[c].IsOctree())
        {
            cs[c].Moves(script);
            cs[c].Stale(&cs[c].m_world->m_root, stale[c].first, stale[c].second);
            cs[c].Pass(min, max);
        }
    return GroupJson(rep, g, cs, samples, stale);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int status = ParseOptions(argc, argv, o);
    if (status) return status < 0 ? 0 : status;

    CalibrateTimer();
    std::string startLoad = LoadAverage();
    auto wallStart = std::chrono::steady_clock::now();
    std::vector<Mismatch> mismatches;

    std::string sweepJson;
    std::unordered_map<std::string, float> tunedCells = SweepAll(o, sweepJson, mismatches);

    // The groups, repetition by repetition (outermost, fresh worlds each).
    std::string groupsJson;
    for (int rep = 0; rep < o.repetitions; ++rep)
        for (const GroupSpec& g : GroupSpecs(o))
        {
            if (!groupsJson.empty()) groupsJson += ",\n";
            groupsJson += RunGroup(o, rep, g, tunedCells, mismatches);
        }

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::ofstream out(o.out);
    out << "{\n  \"clock\": \"wall, or thread CPU time for a section the scheduler cut\",\n  "
           "\"timer_cost_ns\": {\"wall\": "
        << Num(g_wallCost) << ", \"cpu\": " << Num(g_cpuCost) << "},\n  \"sections\": " << g_sections
        << ",\n  \"sections_switched\": " << g_switched << ",\n  \"repetitions\": " << o.repetitions
        << ",\n  \"warmup\": " << o.warmup << ",\n  \"moves_per_frame\": " << SHUFFLE_MOVES
        << ",\n  \"load_start\": \"" << startLoad << "\",\n  \"load_end\": \"" << LoadAverage()
        << "\",\n  \"seconds\": " << Num(seconds) << ",\n  \"mismatches\": [";
    for (size_t i = 0; i < mismatches.size() && i < 100; ++i)
        out << (i ? ", " : "") << "\"" << mismatches[i].m_text << "\"";
    out << "],\n  \"mismatch_count\": " << mismatches.size() << ",\n  \"sweep\": [\n"
        << sweepJson << "\n  ],\n  \"groups\": [\n"
        << groupsJson << "\n  ]\n}\n";
    out.close();
    if (!out)
    {
        fprintf(stderr, "octree_bench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    if (!mismatches.empty())
    {
        fprintf(stderr, "octree_bench: %zu visible sets differ from brute force's; the figures are void\n",
                mismatches.size());
        return 1;
    }
    return 0;
}
