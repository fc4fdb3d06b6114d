// octree_query_bench: the queries a renderer asks of the octree, on the
// application's world, with Google Benchmark.
//
//   Frustum/*       one camera's frustum over 100 000 workload nodes (the
//                   populate key ")": 100 000 nodes over 100 000 × 100 000),
//                   seen from above so that 5 % of the nodes are in view: the
//                   read-only query on a prepared tree (one thread, and four
//                   at once), the splitting query on the same tree, a scan of
//                   a compact array of the nodes' boxes, and Boost's
//                   bulk-loaded R-tree (the frustum's bounding box, then the
//                   exact test). Every contender finds the same nodes: the
//                   run stops before timing anything if one does not.
//   VolumeFrustum/* 100 000 nodes of the volume world, prepared: the read-only
//                   frustum query and the compact scan with the same exact
//                   test, with about 18 % (argument 18) and all (100) of the
//                   nodes in view.
//   FirstQueries/*  50 000 nodes (the populate key's layout) filled into an
//                   empty tree, then 200 box queries of the application's
//                   culling box at random places, each timed on its own: the
//                   first, the median and the slowest, with Prepare between
//                   filling and querying and without it; each query's least
//                   time over 15 fresh fills.
//
//   octree_query_bench --benchmark_counters_tabular=true
#include "app/Peers.h"
#include "Worlds.h"

#include "app/Workload.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

typedef std::array<double, 16> Matrix; // column-major

Matrix Multiply(const Matrix& a, const Matrix& b)
{
    Matrix m{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                m[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return m;
}

// A camera `height` above (x, y, 0), looking straight down with a square
// 90° view: it sees the square of half-side `height` about (x, y) on the
// plane, and its frustum lies in a box known without inverting a matrix.
struct Camera
{
    double x, y, height, zNear = 1, zFar;

    Camera(double x_, double y_, double height_) : x(x_), y(y_), height(height_), zFar(height_ + 100) {}

    Frustum Planes() const
    {
        // gluPerspective(90, 1, zNear, zFar) × gluLookAt(eye, eye - z, +y).
        Matrix p{};
        p[0] = 1;
        p[5] = 1;
        p[10] = (zFar + zNear) / (zNear - zFar);
        p[11] = -1;
        p[14] = 2 * zFar * zNear / (zNear - zFar);
        Matrix v{};
        v[0] = 1, v[5] = 1, v[10] = 1, v[15] = 1;
        v[12] = -x, v[13] = -y, v[14] = -height;
        return FrustumFromMatrix(Multiply(p, v).data());
    }

    // The box that holds the frustum: at the far plane it is zFar wide on
    // each side of the axis.
    void Bounds(Vec3& min, Vec3& max) const
    {
        min = Vec3((float)(x - zFar), (float)(y - zFar), (float)(height - zFar));
        max = Vec3((float)(x + zFar), (float)(y + zFar), (float)(height - zNear));
    }
};

// The application's world, made by its own code; random() from srandom(1).
struct AppWorld
{
    Octree root{nullptr};
    std::vector<Node*> nodes;
    GeoImage* terrain;

    explicit AppWorld(int count)
    {
        srandom(1);
        terrain = MakeTerrain();
        PopulateWorld(WORLD_FLAT, root, nodes, terrain, 0, 0, count, (float)count);
    }
    ~AppWorld()
    {
        DeleteWorkloadNodes(root, nodes);
        delete terrain;
    }
};

// --- Frustum -------------------------------------------------------------------

const int FRUSTUM_NODES = 100000;
const double VIEW_SHARE = 0.05;

// Everything the frustum contenders share: the world, its indexes, the
// camera, and the nodes in view.
struct FrustumScene
{
    AppWorld world{FRUSTUM_NODES};
    CompactScan compact;
    std::unique_ptr<RTree> rtree;
    std::unique_ptr<Camera> camera;
    Frustum frustum;
    std::vector<Node*> expected; // in view, ascending address

    FrustumScene()
    {
        world.root.Prepare();
        compact.Build(world.nodes);
        std::vector<RValue> values;
        for (Node* n : world.nodes)
            values.emplace_back(NodeBox(n->m_pos, n->GetRadius(true)), n);
        rtree.reset(new RTree(values.begin(), values.end()));
        // The nodes lie about the batch centre, over a square of side
        // FRUSTUM_NODES: a view of half-side h holds (2h)² / side² of them.
        double half = 0.5 * FRUSTUM_NODES * std::sqrt(VIEW_SHARE);
        camera.reset(new Camera(64, 64, half));
        frustum = camera->Planes();
        for (Node* n : world.nodes)
        {
            if (NodeInFrustum(n, frustum))
                expected.push_back(n);
        }
        std::sort(expected.begin(), expected.end());
    }
};

FrustumScene& Scene()
{
    static FrustumScene scene;
    return scene;
}

// The compact array scanned with the octree's exact test, so that it finds
// the same nodes, as a careful engine writes it: each plane's corner choice
// made once per query (its coefficient on the high or the low face of each
// axis, the other 0), then no branch per node. Adding a 0 term is exact, so
// the sums are the exact test's.
size_t CompactFrustum(const CompactScan& scan, const Frustum& f, std::vector<uint32_t>& hits)
{
    double high[6][3], low[6][3], offset[6];
    for (int p = 0; p < 6; ++p)
    {
        offset[p] = f.m_planes[p][3];
        for (int axis = 0; axis < 3; ++axis)
        {
            double a = f.m_planes[p][axis];
            high[p][axis] = a > 0 ? a : 0;
            low[p][axis] = a < 0 ? a : 0;
        }
    }
    hits.clear();
    const CompactScan::Entry* e = scan.m_entries.data();
    for (uint32_t id = 0, n = (uint32_t)scan.m_entries.size(); id < n; ++id)
    {
        const float r = e[id].r;
        const double lx = e[id].x - r, ly = e[id].y - r, lz = e[id].z - r;
        const double hx = e[id].x + r, hy = e[id].y + r, hz = e[id].z + r;
        bool in = true;
        for (int p = 0; p < 6; ++p)
        {
            double value = offset[p] + (high[p][0] * hx + low[p][0] * lx);
            value += high[p][1] * hy + low[p][1] * ly;
            value += high[p][2] * hz + low[p][2] * lz;
            in &= value >= 0;
        }
        if (in)
            hits.push_back(id);
    }
    return hits.size();
}

void RTreeFrustum(const RTree& tree, const Camera& camera, const Frustum& f, std::vector<RValue>& box,
                  std::vector<Node*>& out)
{
    box.clear();
    out.clear();
    Vec3 min, max;
    camera.Bounds(min, max);
    tree.query(bgi::intersects(RBox(RPoint(min.x, min.y, min.z), RPoint(max.x, max.y, max.z))),
               std::back_inserter(box));
    for (const RValue& v : box)
    {
        if (NodeInFrustum(v.second, f))
            out.push_back(v.second);
    }
}

// Stops the run when a contender's nodes differ from the scan's.
void Same(std::vector<Node*> got, const char* who)
{
    std::sort(got.begin(), got.end());
    if (got != Scene().expected)
    {
        std::fprintf(stderr, "%s: %zu nodes in view, the scan of every node says %zu\n", who, got.size(),
                     Scene().expected.size());
        std::exit(1);
    }
}

void CheckFrustumContenders()
{
    FrustumScene& s = Scene();
    std::vector<Node*> got;
    FindNodesInFrustum(static_cast<const Octree*>(&s.world.root), s.frustum, got);
    Same(got, "octree read-only");
    got.clear();
    FindNodesInFrustum(&s.world.root, s.frustum, got);
    Same(got, "octree splitting");
    std::vector<uint32_t> ids;
    CompactFrustum(s.compact, s.frustum, ids);
    got.clear();
    for (uint32_t id : ids)
        got.push_back(s.world.nodes[id]);
    Same(got, "compact scan");
    std::vector<RValue> box;
    RTreeFrustum(*s.rtree, *s.camera, s.frustum, box, got);
    Same(got, "R-tree");
}

void Report(benchmark::State& state, size_t found)
{
    state.counters["in_view"] = benchmark::Counter((double)found, benchmark::Counter::kAvgThreads);
    state.counters["share_%"] = benchmark::Counter(100.0 * (double)found / FRUSTUM_NODES, benchmark::Counter::kAvgThreads);
}

void BM_FrustumOctreeReadOnly(benchmark::State& state)
{
    FrustumScene& s = Scene();
    const Octree* world = &s.world.root;
    std::vector<Node*> out;
    for (auto _ : state)
    {
        out.clear();
        FindNodesInFrustum(world, s.frustum, out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

void BM_FrustumOctreeSplitting(benchmark::State& state)
{
    FrustumScene& s = Scene();
    std::vector<Node*> out;
    for (auto _ : state)
    {
        out.clear();
        FindNodesInFrustum(&s.world.root, s.frustum, out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

void BM_FrustumCompactScan(benchmark::State& state)
{
    FrustumScene& s = Scene();
    std::vector<uint32_t> hits;
    hits.reserve(FRUSTUM_NODES);
    for (auto _ : state)
    {
        CompactFrustum(s.compact, s.frustum, hits);
        benchmark::DoNotOptimize(hits.data());
    }
    Report(state, hits.size());
}

void BM_FrustumRTreeBulk(benchmark::State& state)
{
    FrustumScene& s = Scene();
    std::vector<RValue> box;
    std::vector<Node*> out;
    for (auto _ : state)
    {
        RTreeFrustum(*s.rtree, *s.camera, s.frustum, box, out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

// --- Frustum over a volume ------------------------------------------------------
//
// 100 000 nodes of the volume world (the flat world's square, z spread over a
// tenth of its side), the tree prepared; a camera far above whose frustum
// holds about 18 % of them, and one that holds them all. The read-only query
// against the compact scan with the same exact test.

struct VolumeScene
{
    Octree root{nullptr};
    std::vector<Node*> nodes;
    GeoImage* terrain;
    CompactScan compact;
    Frustum frustum;
    std::vector<Node*> expected;

    // `half`: the half-side of the view on the plane z = 0.
    explicit VolumeScene(double half)
    {
        srandom(1);
        terrain = MakeTerrain();
        PopulateWorld(WORLD_VOLUME, root, nodes, terrain, 0, 0, FRUSTUM_NODES, (float)FRUSTUM_NODES);
        root.Prepare();
        compact.Build(nodes);
        Camera camera(64, 64, half);
        camera.zFar = half + FRUSTUM_NODES; // beyond the volume's floor
        frustum = camera.Planes();
        for (Node* n : nodes)
        {
            if (NodeInFrustum(n, frustum))
                expected.push_back(n);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<Node*> got;
        FindNodesInFrustum(static_cast<const Octree*>(&root), frustum, got);
        std::vector<uint32_t> ids;
        CompactFrustum(compact, frustum, ids);
        std::vector<Node*> scanned;
        for (uint32_t id : ids)
            scanned.push_back(nodes[id]);
        std::sort(got.begin(), got.end());
        std::sort(scanned.begin(), scanned.end());
        if (got != expected || scanned != expected)
        {
            std::fprintf(stderr, "volume frustum: octree %zu, scan %zu, every node %zu\n", got.size(),
                         scanned.size(), expected.size());
            std::exit(1);
        }
    }
    ~VolumeScene()
    {
        DeleteWorkloadNodes(root, nodes);
        delete terrain;
    }
};

// Half-sides found for the shares: 18 % of the nodes, and all of them.
VolumeScene& Volume(int share)
{
    static VolumeScene part(0.5 * FRUSTUM_NODES * std::sqrt(0.18));
    static VolumeScene all(2.0 * FRUSTUM_NODES);
    return share == 100 ? all : part;
}

void BM_VolumeOctreeReadOnly(benchmark::State& state)
{
    VolumeScene& s = Volume((int)state.range(0));
    const Octree* world = &s.root;
    std::vector<Node*> out;
    for (auto _ : state)
    {
        out.clear();
        FindNodesInFrustum(world, s.frustum, out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

void BM_VolumeCompactScan(benchmark::State& state)
{
    VolumeScene& s = Volume((int)state.range(0));
    std::vector<uint32_t> hits;
    hits.reserve(FRUSTUM_NODES);
    for (auto _ : state)
    {
        CompactFrustum(s.compact, s.frustum, hits);
        benchmark::DoNotOptimize(hits.data());
    }
    Report(state, hits.size());
}

// --- The first queries after filling ---------------------------------------------

const int FILL_NODES = 50000;
const int QUERIES = 200;

// Fills a tree, prepares it or not, then times each query on its own. Each
// iteration is a fresh fill of the same world and the same queries; a
// query's figure is its least time over the iterations, so that a
// preemption by another process (this machine is shared) does not pass for
// a hitch, while a cost the tree imposes on a query, which every fill
// repeats, stays in it. The output array is sized beforehand, as an engine
// that reuses it from frame to frame has it: its first growth is not the
// tree's cost.
void FirstQueries(benchmark::State& state, bool prepare)
{
    {
        // The query code runs once on another tree first, as in an engine
        // that queried before this fill: what is measured is the tree's cost,
        // not the process's first use of the code.
        AppWorld warm(1000);
        warm.root.Prepare();
        std::vector<Node*> out;
        FindNodesInBox(static_cast<const Octree*>(&warm.root), Vec3(-100, -100, -10), Vec3(100, 100, 10), out);
        FindNodesInBox(&warm.root, Vec3(-100, -100, -10), Vec3(100, 100, 10), out);
    }
    std::vector<double> least(QUERIES, 1e300);
    double prepareMs = 1e300;
    for (auto _ : state)
    {
        state.PauseTiming();
        AppWorld world(FILL_NODES);
        // The application's culling box (half-height 100 at 640 × 480), at
        // random places of the world: one query every frame.
        std::vector<Vec3> centres;
        srandom(2);
        for (int q = 0; q < QUERIES; ++q)
            centres.push_back(Vec3((float)(random() % FILL_NODES) - FILL_NODES / 2,
                                   (float)(random() % FILL_NODES) - FILL_NODES / 2, 0));
        std::vector<double> wall;
        wall.reserve(QUERIES);
        std::vector<Node*> out(FILL_NODES); // its pages touched, as a reused array's are
        out.clear();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (prepare)
            world.root.Prepare();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        for (const Vec3& c : centres)
        {
            out.clear();
            auto start = std::chrono::steady_clock::now();
            if (prepare)
                FindNodesInBox(static_cast<const Octree*>(&world.root), c - Vec3(133, 100, 10),
                               c + Vec3(133, 100, 10), out);
            else
                FindNodesInBox(&world.root, c - Vec3(133, 100, 10), c + Vec3(133, 100, 10), out);
            auto end = std::chrono::steady_clock::now();
            wall.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            benchmark::DoNotOptimize(out.data());
        }
        state.PauseTiming();
        double total = ms * 1000;
        for (int q = 0; q < QUERIES; ++q)
        {
            total += wall[q];
            least[q] = std::min(least[q], wall[q]);
        }
        prepareMs = std::min(prepareMs, ms);
        state.SetIterationTime(total / 1e6);
        state.ResumeTiming();
    }
    std::vector<double> sorted = least;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    state.counters["prepare_ms"] = prepare ? prepareMs : 0;
    state.counters["first_us"] = least[0];
    state.counters["median_us"] = median;
    state.counters["max_us"] = sorted.back();
    state.counters["first/median"] = least[0] / median;
    state.counters["max/median"] = sorted.back() / median;
}

void BM_FirstQueriesPrepared(benchmark::State& state) { FirstQueries(state, true); }
void BM_FirstQueriesUnprepared(benchmark::State& state) { FirstQueries(state, false); }

} // namespace

BENCHMARK(BM_FrustumOctreeReadOnly)->Name("Frustum/octree-readonly")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrustumOctreeReadOnly)->Name("Frustum/octree-readonly")->Threads(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrustumOctreeSplitting)->Name("Frustum/octree-splitting")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrustumCompactScan)->Name("Frustum/compact-scan")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrustumRTreeBulk)->Name("Frustum/rtree-bulk")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeOctreeReadOnly)->Name("VolumeFrustum/octree-readonly")->Arg(18)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeCompactScan)->Name("VolumeFrustum/compact-scan")->Arg(18)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstQueriesPrepared)->Name("FirstQueries/prepared")->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstQueriesUnprepared)->Name("FirstQueries/unprepared")->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    CheckFrustumContenders();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
