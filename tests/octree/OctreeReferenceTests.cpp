// The octree's observable behaviour on the application's workload, frame by
// frame, against reference files committed before any change of how the
// octree computes its results: populate as the keys do, 1000 moves a frame as
// the shuffle does, the culling walk with splitting allowed.
//
// Each frame line pins every visited cell (its box as bits, whether it met
// the culling box, its node count, split state and split point as bits), the
// candidates and the visible set (as creation indices, in order), and the
// whole tree after the pass (membership, split flags and points, every box
// as bits and whether it is valid). Warning lines are kept word for word with
// node addresses replaced by creation indices. The last lines pin the final
// tree and every node's position and radius.
//
// Three runs: the nodes in one array of the test's in creation order, so that
// their address order does not depend on the library's own allocations; the
// nodes allocated as the application allocates them (PopulateNodes); and
// octree-test's replay of app/demo.log, with the overlay figures that do not
// depend on time.
//
// The application's allocation pattern gives the same addresses only from the
// same heap: the runs that allocate as the application does compare only when
// they are the first test of their process (ctest runs each test in a process
// of its own) and not under a sanitizer, whose allocator is another.
//
// OCTREE_REFERENCE_WRITE=1 rewrites the files instead of comparing (only when
// a change of results is intended, in a commit of its own that says why).

#include "app/AppState.h"
#include "app/Culling.h"
#include "app/ReplayLog.h"
#include "app/Workload.h"
#include <octree-engine/common/Log.h>
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef OCTREE_REFERENCE_DIR
#error "OCTREE_REFERENCE_DIR must name the directory of the reference files"
#endif

// The state's recorder writes into the recording directory; nothing here
// records a frame.
const char* RecordDirectory() { return "/nonexistent/"; }

namespace
{

// FNV-1a, 64 bits: a digest of a byte stream, the same on every machine.
struct Digest
{
    uint64_t m_value = 1469598103934665603ull;
    void Bytes(const void* data, size_t size)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i)
        {
            m_value ^= p[i];
            m_value *= 1099511628211ull;
        }
    }
    void U32(uint32_t v) { Bytes(&v, sizeof v); }
    void F(float f)
    {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        U32(bits);
    }
    void V(const Vec3& v)
    {
        F(v.x);
        F(v.y);
        F(v.z);
    }
    std::string Hex() const
    {
        char text[17];
        snprintf(text, sizeof text, "%016llx", (unsigned long long)m_value);
        return text;
    }
};

// A cell as the culling walk's visitor saw it.
struct Visit
{
    Vec3 m_min, m_max;
    bool m_searched;
};

// What one run records: the visits of the pass under way and the warning
// lines since the last frame line.
struct Recorder
{
    std::vector<Visit> m_visits;
    std::vector<std::string> m_warnings;
    std::unordered_map<const void*, uint32_t> m_ids; // node address -> creation index
};

Recorder* g_recorder = nullptr;

void RecordCell(const Vec3& min, const Vec3& max, bool searched)
{
    g_recorder->m_visits.push_back({min, max, searched});
}

// Replaces every hexadecimal address in `text` by the creation index of the
// node it designates ("node#17"), or by "cell" for any other object: cell
// addresses depend on the allocator.
std::string Translate(const std::string& text, const Recorder& recorder)
{
    std::string out;
    size_t i = 0;
    while (i < text.size())
    {
        if (text.compare(i, 2, "0x") == 0)
        {
            size_t j = i + 2;
            while (j < text.size() && isxdigit((unsigned char)text[j]))
                ++j;
            const void* address = (const void*)(uintptr_t)strtoull(text.substr(i, j - i).c_str(), nullptr, 16);
            auto it = recorder.m_ids.find(address);
            out += it != recorder.m_ids.end() ? "node#" + std::to_string(it->second) : std::string("cell");
            i = j;
        }
        else
            out += text[i++];
    }
    return out;
}

void RecordLog(LogLevel level, const char* source, const char* text, void*)
{
    if (g_recorder)
        g_recorder->m_warnings.push_back(std::to_string((int)level) + " " + source + " " +
                                         Translate(text, *g_recorder));
}

uint32_t IdOf(const Recorder& recorder, const Node* node)
{
    auto it = recorder.m_ids.find(node);
    return it == recorder.m_ids.end() ? 0xffffffffu : it->second;
}

// A cell's own state: split state and point, node count, box and validity.
void CellState(Digest& d, const Octree* cell)
{
    d.U32(cell->m_issplit | cell->m_splitx << 1 | cell->m_splity << 2 | cell->m_splitz << 3 |
          cell->m_boundsvalid << 4);
    d.V(cell->m_splitpoint);
    d.V(cell->m_min);
    d.V(cell->m_max);
    d.U32((uint32_t)cell->m_nodes.size());
    d.U32((uint32_t)cell->m_children.size());
}

// The whole tree in depth-first slot order: every cell's state and the
// creation indices of its nodes, in ascending order of index.
void TreeState(Digest& d, const Octree* cell, const Recorder& recorder)
{
    CellState(d, cell);
    std::vector<uint32_t> ids;
    for (Node* node : cell->m_nodes.Unordered())
    {
        if (node)
            ids.push_back(IdOf(recorder, node));
    }
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids)
        d.U32(id);
    for (size_t slot = 0; slot < cell->m_children.size(); ++slot)
    {
        d.U32(0xc0000000u | (uint32_t)slot | (cell->m_children[slot] ? 0x100u : 0u));
        if (cell->m_children[slot])
            TreeState(d, cell->m_children[slot], recorder);
    }
}

// Pairs the visits of the pass with the cells they were made on (the walk
// visits in depth-first slot order and descends only into cells that met the
// box) and digests both. False when the visits do not fit the tree.
bool VisitState(Digest& d, const Octree* cell, const std::vector<Visit>& visits, size_t& next)
{
    if (next >= visits.size())
        return false;
    const Visit& visit = visits[next++];
    d.V(visit.m_min);
    d.V(visit.m_max);
    d.U32(visit.m_searched);
    CellState(d, cell);
    if (!visit.m_searched)
        return true;
    for (const Octree* child : cell->m_children)
    {
        if (child && !VisitState(d, child, visits, next))
            return false;
    }
    return true;
}

std::string IdsDigest(const std::vector<Node*>& list, const Recorder& recorder)
{
    Digest d;
    for (const Node* node : list)
        d.U32(IdOf(recorder, node));
    return d.Hex();
}

// One frame line, then the warnings logged since the previous one.
void FrameLine(std::ostream& out, const std::string& label, const Octree& root, const std::vector<Node*>& candidates,
               const std::vector<Node*>& visible, Recorder& recorder)
{
    Digest visits;
    size_t next = 0;
    // A brute-force pass visits no cell.
    bool fits = recorder.m_visits.empty() ||
                (VisitState(visits, &root, recorder.m_visits, next) && next == recorder.m_visits.size());
    Digest tree;
    TreeState(tree, &root, recorder);
    size_t met = 0;
    for (const Visit& v : recorder.m_visits)
        met += v.m_searched;
    out << label << " visited=" << recorder.m_visits.size() << " met=" << met << (fits ? "" : " MISFIT")
        << " cells=" << visits.Hex() << " candidates=" << candidates.size() << ":" << IdsDigest(candidates, recorder)
        << " visible=" << visible.size() << ":" << IdsDigest(visible, recorder) << " tree=" << tree.Hex() << "\n";
    for (const std::string& line : recorder.m_warnings)
        out << "  log " << line << "\n";
    recorder.m_warnings.clear();
    recorder.m_visits.clear();
}

// The final tree in words, and every node's position and radius as bits.
void FinalLines(std::ostream& out, const Octree& root, const std::vector<Node*>& nodes, Recorder& recorder)
{
    TreeStats stats = GetTreeStats(&root);
    Digest tree, placed;
    TreeState(tree, &root, recorder);
    for (const Node* node : nodes)
    {
        placed.V(node->m_pos);
        placed.F(node->m_radius);
    }
    std::string problem;
    bool valid = root.Validate(&problem);
    out << "final cells=" << stats.m_cells << " split=" << stats.m_splitCells << " stale=" << stats.m_staleBoxes
        << " nodes=" << stats.m_nodes << " depth=" << stats.m_maxDepth << " largest=" << stats.m_mostNodesInCell
        << " tree=" << tree.Hex() << " nodes=" << placed.Hex() << " valid=" << (valid ? "yes" : problem) << "\n";
}

int g_testsRun = 0;

// Skips a run that allocates as the application does where its addresses
// would not be the application's.
bool AllocatesAsTheApplication()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return g_testsRun++ == 0;
#endif
}

std::string ReferencePath(const char* name) { return std::string(OCTREE_REFERENCE_DIR) + "/" + name; }

// Compares `text` with the reference file, or writes it when asked to.
void CheckAgainstReference(const char* name, const std::string& text)
{
    std::string path = ReferencePath(name);
    const char* write = getenv("OCTREE_REFERENCE_WRITE");
    if (write && *write == '1')
    {
        std::ofstream(path) << text;
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no reference file " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    std::istringstream want(expected.str()), got(text);
    std::string a, b;
    int line = 0;
    while (true)
    {
        bool moreA = (bool)std::getline(want, a), moreB = (bool)std::getline(got, b);
        ++line;
        if (!moreA && !moreB)
            break;
        ASSERT_EQ(a, b) << name << ", line " << line << " differs from the reference";
    }
}

struct LogCapture
{
    void* m_oldUser;
    LogHandler m_old;
    LogCapture() : m_old(GetLogHandler(&m_oldUser)) { SetLogHandler(RecordLog); }
    ~LogCapture() { SetLogHandler(m_old, m_oldUser); }
};

// Nodes in one array of the test's, in creation order: parent, its child,
// the next parent, and so on.
struct NodeArray
{
    size_t m_used = 0, m_capacity;
    unsigned char* m_storage;
    explicit NodeArray(size_t capacity)
        : m_capacity(capacity), m_storage(static_cast<unsigned char*>(
                                    ::operator new(capacity * sizeof(Node), std::align_val_t(alignof(Node)))))
    {
    }
    Node* Make(GeoImage* image)
    {
        EXPECT_LT(m_used, m_capacity);
        return new (m_storage + sizeof(Node) * m_used++) Node(image);
    }
    Node* At(size_t i) { return reinterpret_cast<Node*>(m_storage + sizeof(Node) * i); }
    ~NodeArray()
    {
        // Parents first: each leaves the cell that lists it and clears its
        // child's links into its own tree.
        for (size_t i = 0; i < m_used; i += 2)
            At(i)->~Node();
        for (size_t i = 1; i < m_used; i += 2)
            At(i)->~Node();
        ::operator delete(m_storage, std::align_val_t(alignof(Node)));
    }
};

// PopulateNodes with the nodes taken from the array: the same random() calls
// in the same order, the same placement.
void PopulateArray(NodeArray& array, Octree& root, std::vector<Node*>& nodes, GeoImage* terrain, float viewX,
                   float viewY, int count, float spread)
{
    float cx = viewX + (float)(random() & 127);
    float cy = viewY + (float)(random() & 127);
    for (int i = 0; i < count; ++i)
    {
        Node* node = array.Make(terrain);
        float x = cx + (float)((double)random() * spread * (1.0 / 2147483648.0)) - spread / 2;
        float y = cy + (float)((double)random() * spread * (1.0 / 2147483648.0)) - spread / 2;
        node->SetPosition(Vec3(x, y, 0));
        Node* child = array.Make(terrain);
        node->AddChild("", child);
        float k = (float)(random() % 10 + 1);
        child->SetPosition(Vec3(k, 0, 0));
        root.Insert(node);
        nodes.push_back(node);
    }
}

const int WORKLOAD_NODES = 100000;
const int WORKLOAD_FRAMES = 60;

// The frames of the workload run: 1000 moves, then the pass; every tenth
// frame the visible nodes are shuffled as well (the "s" key); the start box
// for the first 40 frames, then a box over a tenth of the world.
std::string RunWorkload(Octree& root, std::vector<Node*>& nodes, Recorder& recorder)
{
    std::ostringstream out;
    for (size_t i = 0; i < nodes.size(); ++i)
        recorder.m_ids[nodes[i]] = (uint32_t)i;
    out << "populated nodes=" << nodes.size() << "\n";
    std::vector<Node*> candidates, visible;
    CullDraw draw = {RecordCell, nullptr};
    for (int frame = 0; frame < WORKLOAD_FRAMES; ++frame)
    {
        int32_t micros = 0;
        ShuffleNodes(root, nodes, micros);
        if (frame % 10 == 9)
            ShuffleNodes(root, visible, micros);
        float half = frame < 40 ? 100.0f : 0.1369306f * (float)nodes.size();
        Vec3 boxMin, boxMax;
        CullBox(0, 0, half, 640, 480, boxMin, boxMax);
        CullingPass(true, root, nodes, boxMin, boxMax, candidates, visible, &draw);
        FrameLine(out, "frame " + std::to_string(frame), root, candidates, visible, recorder);
    }
    FinalLines(out, root, nodes, recorder);
    return out.str();
}

TEST(OctreeReference, WorkloadWithNodesInOneArray)
{
    ++g_testsRun;
    Recorder recorder;
    g_recorder = &recorder;
    LogCapture capture;
    srandom(1);
    GeoImage* terrain = MakeTerrain();
    std::string text;
    {
        NodeArray array(2 * (WORKLOAD_NODES + 1000));
        Octree root(nullptr);
        std::vector<Node*> nodes;
        PopulateArray(array, root, nodes, terrain, 0, 0, WORKLOAD_NODES, (float)WORKLOAD_NODES);
        PopulateArray(array, root, nodes, terrain, 0, 0, 1000, 1000.0f);
        text = RunWorkload(root, nodes, recorder);
        for (Node* node : nodes)
            root.Remove(node);
    }
    delete terrain;
    g_recorder = nullptr;
    CheckAgainstReference("workload_array.txt", text);
}

TEST(OctreeReference, WorkloadAsTheApplicationAllocates)
{
    if (!AllocatesAsTheApplication())
        GTEST_SKIP() << "needs a process of its own and the plain allocator (run it through ctest)";
    Recorder recorder;
    g_recorder = &recorder;
    LogCapture capture;
    srandom(1);
    GeoImage* terrain = MakeTerrain();
    Octree root(nullptr);
    std::vector<Node*> nodes;
    PopulateNodes(root, nodes, terrain, 0, 0, WORKLOAD_NODES, (float)WORKLOAD_NODES);
    PopulateNodes(root, nodes, terrain, 0, 0, 1000, 1000.0f);
    std::string text = RunWorkload(root, nodes, recorder);
    DeleteWorkloadNodes(root, nodes);
    delete terrain;
    g_recorder = nullptr;
    CheckAgainstReference("workload_app.txt", text);
}

// --- octree-test's replay of app/demo.log, without a window ------------------

std::ostringstream* g_replayOut = nullptr;
std::vector<Node*> g_replayCandidates;
int g_replayFrame = 0;

// What Display does with the world on a 640 x 480 window: the culling pass on
// the view target's box, and the overlay's texts.
void ReplayDraw()
{
    for (size_t i = 0; i < g_nodes.size(); ++i)
        g_recorder->m_ids[g_nodes[i]] = (uint32_t)i;
    Vec3 boxMin, boxMax;
    CullBox(g_viewX, g_viewY, g_cullSize, 640, 480, boxMin, boxMax);
    CullDraw draw = {RecordCell, nullptr};
    CullStats stats = CullingPass(g_useOctree, g_root, g_nodes, boxMin, boxMax, g_replayCandidates, g_visible, &draw);
    Overlay overlay;
    BuildOverlay(stats, g_paused, g_shuffleTime, OverlayRight(640, 480), overlay);
    std::ostringstream label;
    label << "draw " << g_replayFrame++ << " octree=" << g_useOctree;
    // Times vary from run to run; every other figure stays.
    for (int i = 0; i < overlay.m_count; ++i)
    {
        const char* text = overlay.m_texts[i].m_text;
        if (!strstr(text, "ms"))
            label << " [" << text << "]";
    }
    if (!g_useOctree)
        g_replayCandidates.clear();
    FrameLine(*g_replayOut, label.str(), g_root, g_replayCandidates, g_visible, *g_recorder);
}

// The keys of Keyboard that change the world or the pass.
void ReplayKey(unsigned char key)
{
    *g_replayOut << "key " << (int)key << "\n";
    switch (key)
    {
    case ' ': g_useOctree = !g_useOctree; break;
    case ')': Populate(100000, 100000.0f); break;
    case '0': Populate(10000, 10000.0f); break;
    case '9': Populate(1000, 1000.0f); break;
    case '1': Populate(1, 1.0f); break;
    case 's': Shuffle(g_visible); break;
    case 'p': g_paused = !g_paused; break;
    default: break;
    }
}

TEST(OctreeReference, DemoLogReplay)
{
    if (!AllocatesAsTheApplication())
        GTEST_SKIP() << "needs a process of its own and the plain allocator (run it through ctest)";
    std::ifstream log(std::string(OCTREE_SOURCE_DIR) + "/app/demo.log");
    ASSERT_TRUE(log);
    Recorder recorder;
    g_recorder = &recorder;
    LogCapture capture;
    std::ostringstream out;
    g_replayOut = &out;
    srandom(1);
    SetupTerrain();
    ReplayActions actions = {ReplayDraw, ReplayKey, nullptr, nullptr, "demo.log"};
    int commands = ReplayCommands(log, actions);
    out << "commands=" << commands << "\n";
    FinalLines(out, g_root, g_nodes, recorder);
    DeleteWorkloadNodes(g_root, g_nodes);
    g_recorder = nullptr;
    g_replayOut = nullptr;
    CheckAgainstReference("demo_replay.txt", out.str());
}

} // namespace
