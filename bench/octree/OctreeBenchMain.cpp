// octree-bench: the octree-test workload without a window.
//
// Populates the world as the program's populate keys do, then runs frames of
// one shuffle batch followed by the culling pass in both modes, and writes one
// CSV line per frame with the overlay's figures and the tree's shape, then a
// summary. The same arguments give the same counts in every run (random() is
// never seeded); the checksum of the visible sets catches a change in results,
// the tree checksums a change in any cell, split, placement or valid box, and a
// frame whose octree and brute-force results differ fails the run.
#include "Worlds.h"

#include "app/Clock.h"
#include "app/Culling.h"
#include "app/Workload.h"
#include "bench/octree/FrameChart.h"
#include <octree-engine/Version.h>
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

using namespace octree_engine;

namespace
{

struct Options
{
    long nodes = 100000;
    long frames = 100;
    double spread = -1; // negative: the populate key's spread, equal to the count
    double viewX = 0, viewY = 0;
    double cullSize = 100;
    long width = 640, height = 480;
    int world = WORLD_FLAT;
    std::string svg; // chart of the per-frame times, when not empty
};

void Usage(FILE* out)
{
    fprintf(out,
            "usage: octree-bench [options]\n"
            "Runs the octree-test workload without a window and writes one CSV line per frame.\n"
            "  --nodes N       workload nodes, 0 to 10000000 (default 100000)\n"
            "  --frames N      frames, 1 to 1000000 (default 100); each is one batch of %d moves\n"
            "                  then the culling pass through the octree and by brute force\n"
            "  --spread S      side of the square the nodes are scattered over (default: N)\n"
            "  --view X Y      culling box centre (default 0 0)\n"
            "  --cull-size H   culling box half-height (default 100)\n"
            "  --window W H    window size the box takes its aspect from (default 640 480)\n"
            "  --world W       flat (the application's, default), clustered or volume\n"
            "  --svg FILE      also write a chart of the per-frame times as SVG\n"
            "  --help          this text\n"
            "  --version       the version\n"
            "Times are in microseconds. Lines starting with '#' are the summary.\n"
            "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n",
            SHUFFLE_MOVES);
}

bool ParseLong(const char* text, long min, long max, long& out)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool ParseDouble(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !(v > -1e9 && v < 1e9))
        return false;
    out = v;
    return true;
}

// Returns 0 to go on, or the exit status.
int ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        bool ok = true;
        if (a == "--help" || a == "-h")
        {
            Usage(stdout);
            return -1;
        }
        if (a == "--version")
        {
            printf("octree-bench (octree-engine) %s\n", OCTREE_ENGINE_VERSION_STRING);
            return -1;
        }
        else if (a == "--nodes" && need(1))
            ok = ParseLong(argv[++i], 0, 10000000, o.nodes);
        else if (a == "--frames" && need(1))
            ok = ParseLong(argv[++i], 1, 1000000, o.frames);
        else if (a == "--spread" && need(1))
            ok = ParseDouble(argv[++i], o.spread) && o.spread > 0;
        else if (a == "--view" && need(2))
        {
            ok = ParseDouble(argv[i + 1], o.viewX) && ParseDouble(argv[i + 2], o.viewY);
            i += 2;
        }
        else if (a == "--svg" && need(1))
            o.svg = argv[++i];
        else if (a == "--cull-size" && need(1))
            ok = ParseDouble(argv[++i], o.cullSize);
        else if (a == "--window" && need(2))
        {
            ok = ParseLong(argv[i + 1], 1, 100000, o.width) && ParseLong(argv[i + 2], 1, 100000, o.height);
            i += 2;
        }
        else if (a == "--world" && need(1))
            ok = (o.world = WorldByName(argv[++i])) >= 0;
        else
        {
            fprintf(stderr, "octree-bench: unknown option or missing value: %s\n", argv[i]);
            Usage(stderr);
            return 2;
        }
        if (!ok)
        {
            fprintf(stderr, "octree-bench: bad value for %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    return 0;
}

struct Shape
{
    int cells = 0;
    int depth = 0;
    int largest = 0;
};

void Measure(const Octree* cell, int depth, Shape& s)
{
    s.cells += 1;
    s.depth = std::max(s.depth, depth);
    s.largest = std::max(s.largest, (int)cell->m_nodes.size());
    for (const Octree* child : cell->m_children)
    {
        if (child)
            Measure(child, depth + 1, s);
    }
}

// FNV-1a over the creation indexes of a visible set, in ascending order, so
// the result does not depend on addresses or on the walk's order.
uint64_t HashSet(std::vector<uint32_t>& ids, uint64_t h)
{
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids)
    {
        for (int b = 0; b < 4; ++b)
        {
            h ^= (id >> (8 * b)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    h ^= 0xff; // frame separator
    h *= 1099511628211ull;
    return h;
}

void HashBytes(const void* data, size_t size, uint64_t& h)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
    {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
}

// FNV-1a over what the octree's rules fix, cell by cell in slot order: the
// division (split flag and axes), whether the box is valid and, if so, its
// corners, and the creation indexes of the nodes the cell holds. The split
// points go to their own hash: they are float means summed in address order,
// so their last bits follow the allocator (a sanitizer build differs), while
// everything above does not.
void HashTree(const Octree* cell, const std::unordered_map<const Node*, uint32_t>& ids,
              std::vector<uint32_t>& scratch, uint64_t& h, uint64_t& splits)
{
    const unsigned char flags[5] = {cell->m_issplit, cell->m_splitx, cell->m_splity, cell->m_splitz,
                                    cell->m_boundsvalid};
    HashBytes(flags, sizeof flags, h);
    if (cell->m_issplit)
        HashBytes(&cell->m_splitpoint, sizeof cell->m_splitpoint, splits);
    if (cell->m_boundsvalid)
    {
        HashBytes(&cell->m_min, sizeof cell->m_min, h);
        HashBytes(&cell->m_max, sizeof cell->m_max, h);
    }
    scratch.clear();
    for (const Node* node : cell->m_nodes.Unordered())
    {
        if (node)
            scratch.push_back(ids.at(node));
    }
    std::sort(scratch.begin(), scratch.end());
    uint32_t count = (uint32_t)scratch.size();
    HashBytes(&count, sizeof count, h);
    HashBytes(scratch.data(), scratch.size() * sizeof(uint32_t), h);
    for (size_t slot = 0; slot < cell->m_children.size(); ++slot)
    {
        const unsigned char present = cell->m_children[slot] != nullptr;
        HashBytes(&present, 1, h);
        if (present)
            HashTree(cell->m_children[slot], ids, scratch, h, splits);
    }
}

struct Column
{
    const char* m_name;
    std::vector<double> m_values;
};

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int status = ParseOptions(argc, argv, o);
    if (status)
        return status < 0 ? 0 : status;

    // 1. The world, as the populate keys make it (or in another shape).
    Octree root(nullptr);
    std::vector<Node*> nodes;
    GeoImage* terrain = MakeTerrain();
    float spread = (float)(o.spread > 0 ? o.spread : (double)std::max(o.nodes, 1L));
    WorldKind world = (WorldKind)o.world;
    PopulateWorld(world, root, nodes, terrain, (float)o.viewX, (float)o.viewY, (int)o.nodes, spread);
    std::unordered_map<const Node*, uint32_t> ids;
    for (size_t i = 0; i < nodes.size(); ++i)
        ids[nodes[i]] = (uint32_t)i;

    Vec3 boxMin, boxMax;
    CullBox((float)o.viewX, (float)o.viewY, (float)o.cullSize, (int)o.width, (int)o.height, boxMin, boxMax);

    // 2. Frames: a shuffle batch, then the pass in both modes.
    Column columns[] = {{"shuffle_us", {}},     {"octree_us", {}}, {"octree_test_us", {}}, {"working_set", {}},
                        {"visible", {}},        {"brute_us", {}},  {"cells", {}},          {"depth", {}},
                        {"largest_cell", {}}};
    const int COLUMNS = (int)(sizeof columns / sizeof columns[0]);
    printf("frame");
    for (const Column& c : columns)
        printf(",%s", c.m_name);
    printf("\n");

    std::vector<Node*> candidates, visible, bruteVisible;
    std::vector<uint32_t> octreeIds, bruteIds;
    uint64_t checksum = 1469598103934665603ull;
    uint64_t treeChecksum = 1469598103934665603ull, splitChecksum = 1469598103934665603ull;
    std::vector<uint32_t> scratch;
    int mismatches = 0;
    for (long frame = 0; frame < o.frames; ++frame)
    {
        int32_t shuffleTime = 0;
        ShuffleWorld(world, root, nodes, shuffleTime);
        CullStats octree = CullingPass(true, root, nodes, boxMin, boxMax, candidates, visible, nullptr);
        CullStats brute = CullingPass(false, root, nodes, boxMin, boxMax, candidates, bruteVisible, nullptr);
        Shape shape;
        Measure(&root, 0, shape);
        HashTree(&root, ids, scratch, treeChecksum, splitChecksum);

        octreeIds.clear();
        for (Node* n : visible)
            octreeIds.push_back(ids[n]);
        bruteIds.clear();
        for (Node* n : bruteVisible)
            bruteIds.push_back(ids[n]);
        checksum = HashSet(octreeIds, checksum);
        std::sort(bruteIds.begin(), bruteIds.end());
        if (octreeIds != bruteIds)
        {
            fprintf(stderr, "octree-bench: frame %ld: octree found %d visible, brute force %d\n", frame,
                    octree.m_visible, brute.m_visible);
            ++mismatches;
        }

        const double row[] = {(double)shuffleTime,      (double)octree.m_octreeTime, (double)octree.m_testTime,
                              (double)octree.m_workingSet, (double)octree.m_visible, (double)brute.m_testTime,
                              (double)shape.cells,      (double)shape.depth,         (double)shape.largest};
        printf("%ld", frame);
        for (int c = 0; c < COLUMNS; ++c)
        {
            printf(",%.0f", row[c]);
            columns[c].m_values.push_back(row[c]);
        }
        printf("\n");
    }

    // 3. Summary.
    printf("# nodes %zu, frames %ld, box (%.2f, %.2f)..(%.2f, %.2f)\n", nodes.size(), o.frames, boxMin.x,
           boxMin.y, boxMax.x, boxMax.y);
    printf("# %-16s %12s %12s %12s\n", "column", "median", "min", "max");
    for (Column& c : columns)
    {
        std::vector<double> v = c.m_values;
        std::sort(v.begin(), v.end());
        double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        printf("# %-16s %12.1f %12.0f %12.0f\n", c.m_name, median, v.front(), v.back());
    }
    printf("# checksum %016" PRIx64 "\n", checksum);
    printf("# tree checksum %016" PRIx64 "\n", treeChecksum);
    printf("# split point checksum %016" PRIx64 "\n", splitChecksum);
    fflush(stdout);
    bool chartFailed = false;
    if (!o.svg.empty())
    {
        std::vector<FrameColumn> chartColumns;
        for (const Column& c : columns)
            chartColumns.push_back({c.m_name, &c.m_values});
        chartFailed = !WriteFrameChart(o.svg.c_str(), nodes.size(), chartColumns);
    }

    DeleteWorkloadNodes(root, nodes);
    delete terrain;
    if (mismatches)
    {
        fprintf(stderr, "octree-bench: %d frames where the octree and brute force disagree\n", mismatches);
        return 1;
    }
    return chartFailed ? 1 : 0;
}
