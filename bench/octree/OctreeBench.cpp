// The octree against what an engine developer would pick instead, on the
// workload of octree-test: nodes made by the application's own Populate (radius
// 1 to 10 through a child, z = 0, unseeded random()), moved as its Shuffle
// moves them, and culled by its own walk and exact test without drawing; and
// on two other shapes of world, clustered and volume (Worlds.h), made of the
// same nodes. The last argument of every benchmark is the world's kind.
//
// Every benchmark of a group builds its world from the same random sequence,
// so the indexes see the same nodes, the same moves and the same boxes. Only
// ratios of benchmarks run side by side mean anything on a shared machine:
// bench/report.py turns one run into a table of ratios.
#include "Peers.h"
#include "Worlds.h"

#include "app/Culling.h"
#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <malloc.h>
#include <new>

using namespace octree_engine;

// --- Allocation counting ---------------------------------------------------
// Live heap bytes, counted as the allocator's usable block size plus its
// 8-byte header: what an index really costs, rounding included.
static size_t g_liveBytes = 0;

static void* CountedAlloc(size_t size)
{
    void* p = malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    g_liveBytes += malloc_usable_size(p) + sizeof(size_t);
    return p;
}

static void CountedFree(void* p)
{
    if (!p)
        return;
    g_liveBytes -= malloc_usable_size(p) + sizeof(size_t);
    free(p);
}

void* operator new(size_t size) { return CountedAlloc(size); }
void* operator new[](size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace
{

// The spread of the populate key for each batch size.
float SpreadFor(int count)
{
    return (float)count;
}

// The culling boxes: the start box (view at the origin, half-height 100, a
// 640 x 480 window) and a box over about a tenth of the world's area.
enum BoxKind
{
    BOX_START = 0,
    BOX_TENTH = 1,
};

void MakeBox(BoxKind kind, int count, Vec3& min, Vec3& max)
{
    float halfHeight = kind == BOX_START ? 100.0f : 0.1369306f * SpreadFor(count); // (4/3) (2h)^2 = 0.1 s^2
    CullBox(0, 0, halfHeight, 640, 480, min, max);
}

// A world made as octree-test makes it (in the flat kind, exactly), from the
// start of random()'s unseeded sequence.
struct World
{
    WorldKind m_kind;
    Octree m_root{nullptr};
    std::vector<Node*> m_nodes;
    GeoImage* m_terrain;
    std::vector<Node*> m_candidates, m_visible;

    World(int count, WorldKind kind) : m_kind(kind)
    {
        srandom(1); // the sequence of a never-seeded random()
        m_terrain = MakeTerrain();
        PopulateWorld(kind, m_root, m_nodes, m_terrain, 0, 0, count, SpreadFor(count));
    }
    ~World()
    {
        DeleteWorkloadNodes(m_root, m_nodes);
        delete m_terrain;
    }

    // The first octree frame: one walk over everything splits every
    // over-full cell, as frames of the program do level by level.
    void SplitAll()
    {
        Vec3 min(-1e30f, -1e30f, -1e30f), max(1e30f, 1e30f, 1e30f);
        m_candidates.clear();
        QueryBox(&m_root, min, max, m_candidates, nullptr);
    }

    int OctreePass(const Vec3& min, const Vec3& max)
    {
        m_candidates.clear();
        m_visible.clear();
        QueryBox(&m_root, min, max, m_candidates, nullptr);
        return TestNodes(m_candidates, min, max, m_visible, nullptr);
    }

    void Shuffle()
    {
        int32_t micros = 0;
        ShuffleWorld(m_kind, m_root, m_nodes, micros);
    }
};

// The world's shuffle for a peer index: a node by index, moved by MoveStep;
// the same random() calls. `remove` gets the index, the node and its old box,
// `insert` the index and the moved node.
template <class RemoveF, class InsertF>
void PeerMoves(WorldKind kind, std::vector<Node*>& nodes, RemoveF remove, InsertF insert)
{
    for (int i = 0; i < SHUFFLE_MOVES; ++i)
    {
        size_t index = (unsigned long)random() % nodes.size();
        Node* node = nodes[index];
        Vec3 oldpos = node->m_pos;
        float r = node->GetRadius(true);
        remove(index, node, oldpos, r);
        node->m_pos = MoveStep(kind, oldpos, r);
        insert(index, node);
    }
}

struct RTreeWorld
{
    World m_world;
    RTree m_tree;
    std::vector<RValue> m_hits;

    RTreeWorld(int count, WorldKind kind) : m_world(count, kind)
    {
        for (Node* n : m_world.m_nodes)
            m_tree.insert(RValue(NodeBox(n->m_pos, n->GetRadius(true)), n));
    }
    void Moves()
    {
        PeerMoves(
            m_world.m_kind, m_world.m_nodes,
            [this](size_t, Node* n, const Vec3& p, float r) { m_tree.remove(RValue(NodeBox(p, r), n)); },
            [this](size_t, Node* n) { m_tree.insert(RValue(NodeBox(n->m_pos, n->GetRadius(true)), n)); });
    }
    int Query(const Vec3& min, const Vec3& max)
    {
        m_hits.clear();
        m_tree.query(bgi::intersects(QueryRBox(min, max)), std::back_inserter(m_hits));
        return (int)m_hits.size();
    }
};

struct GridWorld
{
    World m_world;
    UniformGrid m_grid;
    std::vector<Node*> m_visible;

    GridWorld(int count, WorldKind kind) : m_world(count, kind) { m_grid.Build(m_world.m_nodes, 8); }
    void Moves()
    {
        PeerMoves(
            m_world.m_kind, m_world.m_nodes, [this](size_t, Node* n, const Vec3& p, float) { m_grid.Remove(n, p); },
            [this](size_t, Node* n) { m_grid.Insert(n); });
    }
    int Query(const Vec3& min, const Vec3& max)
    {
        m_visible.clear();
        return m_grid.Query(min, max, m_visible);
    }
};

struct TunedGridWorld
{
    World m_world;
    TunedGrid m_grid;
    std::vector<Node*> m_visible;

    TunedGridWorld(int count, WorldKind kind) : m_world(count, kind) { m_grid.Build(m_world.m_nodes, 8); }
    void Moves()
    {
        PeerMoves(
            m_world.m_kind, m_world.m_nodes, [this](size_t i, Node*, const Vec3&, float) { m_grid.Remove((uint32_t)i); },
            [this](size_t i, Node*) { m_grid.Insert((uint32_t)i); });
    }
    int Query(const Vec3& min, const Vec3& max)
    {
        m_visible.clear();
        return m_grid.Query(min, max, m_visible);
    }
};

// Arguments: {nodes, kind} for moves, frames and memory; {nodes, box, kind}
// for culling passes.
int Count(const benchmark::State& state) { return (int)state.range(0); }
WorldKind KindAt(const benchmark::State& state, int arg) { return (WorldKind)state.range(arg); }

// --- Moves -------------------------------------------------------------------
// One iteration is one batch of SHUFFLE_MOVES moves; the culling pass a real
// frame runs between batches is left out of the timing.

void BM_Move_Octree(benchmark::State& state)
{
    World w(Count(state), KindAt(state, 1));
    w.SplitAll();
    Vec3 min, max;
    MakeBox(BOX_START, Count(state), min, max);
    for (auto _ : state)
    {
        w.Shuffle();
        state.PauseTiming();
        w.OctreePass(min, max);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * SHUFFLE_MOVES);
}

template <class PeerWorld> void MovePeer(benchmark::State& state)
{
    PeerWorld w(Count(state), KindAt(state, 1));
    for (auto _ : state)
        w.Moves();
    state.SetItemsProcessed(state.iterations() * SHUFFLE_MOVES);
}

void BM_Move_RTree(benchmark::State& state) { MovePeer<RTreeWorld>(state); }
void BM_Move_Grid(benchmark::State& state) { MovePeer<GridWorld>(state); }
void BM_Move_TunedGrid(benchmark::State& state) { MovePeer<TunedGridWorld>(state); }

// --- Culling -----------------------------------------------------------------
// One iteration is one culling pass, measured after a batch of moves (not
// timed) as in a real frame: the octree pass meets stale boxes and pending
// splits.

// Runs one culling benchmark: `prepare` untimed before every pass, `pass`
// timed; the last pass's visible count is reported.
template <class Prepare, class Pass> void CullLoop(benchmark::State& state, Prepare prepare, Pass pass)
{
    int visible = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        visible = pass();
        benchmark::DoNotOptimize(visible);
    }
    state.counters["visible"] = visible;
}

void StateBox(const benchmark::State& state, Vec3& min, Vec3& max)
{
    MakeBox((BoxKind)state.range(1), Count(state), min, max);
}

void BM_Cull_Octree(benchmark::State& state)
{
    World w(Count(state), KindAt(state, 2));
    w.SplitAll();
    Vec3 min, max;
    StateBox(state, min, max);
    CullLoop(state, [&] { w.Shuffle(); }, [&] { return w.OctreePass(min, max); });
    state.counters["working_set"] = (double)w.m_candidates.size();
}

// The same pass with no moves since the last one: every box valid, nothing to
// split. The difference from BM_Cull_Octree is the price of the stale boxes.
void BM_Cull_OctreeSettled(benchmark::State& state)
{
    World w(Count(state), KindAt(state, 2));
    w.SplitAll();
    Vec3 min, max;
    StateBox(state, min, max);
    CullLoop(
        state,
        [&] {
            w.Shuffle();
            w.OctreePass(min, max);
        },
        [&] { return w.OctreePass(min, max); });
}

void BM_Cull_BruteForce(benchmark::State& state)
{
    World w(Count(state), KindAt(state, 2));
    Vec3 min, max;
    StateBox(state, min, max);
    CullLoop(state, [&] { w.Shuffle(); },
             [&] {
                 w.m_visible.clear();
                 return TestNodes(w.m_nodes, min, max, w.m_visible, nullptr);
             });
}

// A peer's pass: its own moves (not timed), then its query, which already
// gives the exact answer.
template <class PeerWorld> void CullPeer(benchmark::State& state)
{
    PeerWorld w(Count(state), KindAt(state, 2));
    Vec3 min, max;
    StateBox(state, min, max);
    CullLoop(state, [&] { w.Moves(); }, [&] { return w.Query(min, max); });
}

void BM_Cull_RTree(benchmark::State& state) { CullPeer<RTreeWorld>(state); }
void BM_Cull_Grid(benchmark::State& state) { CullPeer<GridWorld>(state); }
void BM_Cull_TunedGrid(benchmark::State& state) { CullPeer<TunedGridWorld>(state); }

// --- Frames ------------------------------------------------------------------
// One iteration is one frame of the application: a batch of moves, then the
// culling pass with the start box, both timed.

void BM_Frame_Octree(benchmark::State& state)
{
    World w(Count(state), KindAt(state, 1));
    w.SplitAll();
    Vec3 min, max;
    MakeBox(BOX_START, Count(state), min, max);
    int visible = 0;
    for (auto _ : state)
    {
        w.Shuffle();
        visible = w.OctreePass(min, max);
        benchmark::DoNotOptimize(visible);
    }
    state.counters["visible"] = visible;
}

template <class PeerWorld> void FramePeer(benchmark::State& state)
{
    PeerWorld w(Count(state), KindAt(state, 1));
    Vec3 min, max;
    MakeBox(BOX_START, Count(state), min, max);
    int visible = 0;
    for (auto _ : state)
    {
        w.Moves();
        visible = w.Query(min, max);
        benchmark::DoNotOptimize(visible);
    }
    state.counters["visible"] = visible;
}

void BM_Frame_RTree(benchmark::State& state) { FramePeer<RTreeWorld>(state); }
void BM_Frame_Grid(benchmark::State& state) { FramePeer<GridWorld>(state); }
void BM_Frame_TunedGrid(benchmark::State& state) { FramePeer<TunedGridWorld>(state); }

// --- Memory ------------------------------------------------------------------
// Bytes the index holds beyond the Node objects, per node: the world's nodes
// are made first, then the index alone is built (and, for the octree, split and
// moved to a steady state) between two readings of the live-byte count.

void BM_Memory_Octree(benchmark::State& state)
{
    for (auto _ : state)
    {
        // Split and moved to a steady state, then every node taken out: what
        // the removals give back (set entries, cells) is what the index held.
        World w(Count(state), KindAt(state, 1));
        w.SplitAll();
        Vec3 min, max;
        MakeBox(BOX_TENTH, Count(state), min, max);
        for (int frame = 0; frame < 10; ++frame)
        {
            w.Shuffle();
            w.OctreePass(min, max);
        }
        size_t before = g_liveBytes;
        for (Node* n : w.m_nodes)
            n->m_cell->Remove(n);
        size_t after = g_liveBytes;
        state.counters["bytes_per_node"] = (double)(before - after) / (double)w.m_nodes.size();
        for (Node* n : w.m_nodes)
            w.m_root.Insert(n);
    }
}

template <class Index> void MemoryGrid(benchmark::State& state)
{
    for (auto _ : state)
    {
        World w(Count(state), KindAt(state, 1));
        size_t before = g_liveBytes;
        auto* index = new Index();
        index->Build(w.m_nodes, 8);
        size_t after = g_liveBytes;
        state.counters["bytes_per_node"] = (double)(after - before) / (double)w.m_nodes.size();
        delete index;
    }
}

void BM_Memory_RTree(benchmark::State& state)
{
    for (auto _ : state)
    {
        World w(Count(state), KindAt(state, 1));
        size_t before = g_liveBytes;
        auto* tree = new RTree();
        for (Node* n : w.m_nodes)
            tree->insert(RValue(NodeBox(n->m_pos, n->GetRadius(true)), n));
        size_t after = g_liveBytes;
        state.counters["bytes_per_node"] = (double)(after - before) / (double)w.m_nodes.size();
        delete tree;
    }
}

void BM_Memory_Grid(benchmark::State& state) { MemoryGrid<UniformGrid>(state); }
void BM_Memory_TunedGrid(benchmark::State& state) { MemoryGrid<TunedGrid>(state); }

const int COUNTS[] = {1000, 10000, 100000};
// The octree and brute force only: a world this size takes seconds to build.
const int HUGE_COUNT = 1000000;

void CountKindArgs(benchmark::internal::Benchmark* b)
{
    for (int kind = 0; kind < WORLD_KINDS; ++kind)
        for (int n : COUNTS)
            b->Args({n, kind});
}

void CullArgs(benchmark::internal::Benchmark* b)
{
    for (int kind = 0; kind < WORLD_KINDS; ++kind)
        for (int n : COUNTS)
            for (int box : {BOX_START, BOX_TENTH})
                b->Args({n, box, kind});
}

void HugeCullArgs(benchmark::internal::Benchmark* b)
{
    for (int kind = 0; kind < WORLD_KINDS; ++kind)
        for (int box : {BOX_START, BOX_TENTH})
            b->Args({HUGE_COUNT, box, kind});
}

} // namespace

// A fixed number of iterations: every index of a group then sees exactly the
// same moves, so their visible counts must agree (bench/report.py checks it).
const int FRAMES = 200;

#define OCTREE_BENCH(name, args, iterations, unit) \
    BENCHMARK(name)->Apply(args)->Iterations(iterations)->Unit(benchmark::unit)

OCTREE_BENCH(BM_Move_Octree, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Move_RTree, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Move_Grid, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Move_TunedGrid, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Cull_Octree, CullArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Cull_OctreeSettled, CullArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Cull_BruteForce, CullArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Cull_RTree, CullArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Cull_Grid, CullArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Cull_TunedGrid, CullArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Frame_Octree, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Frame_RTree, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Frame_Grid, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Frame_TunedGrid, CountKindArgs, FRAMES, kMicrosecond);
OCTREE_BENCH(BM_Memory_Octree, CountKindArgs, 1, kMillisecond);
OCTREE_BENCH(BM_Memory_RTree, CountKindArgs, 1, kMillisecond);
OCTREE_BENCH(BM_Memory_Grid, CountKindArgs, 1, kMillisecond);
OCTREE_BENCH(BM_Memory_TunedGrid, CountKindArgs, 1, kMillisecond);
// A million nodes: building the world takes most of the time, so one
// repetition of fewer frames (a repetition count set here wins over the
// command line's).
OCTREE_BENCH(BM_Cull_Octree, HugeCullArgs, FRAMES / 4, kMicrosecond)->Repetitions(1);
OCTREE_BENCH(BM_Cull_BruteForce, HugeCullArgs, FRAMES / 4, kMicrosecond)->Repetitions(1);

BENCHMARK_MAIN();
