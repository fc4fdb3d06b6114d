#pragma once
// The scene of visdump-viewer in layers, each reading only what it is given:
//
//   Scene.h / SceneStore.cpp   storage and loading: a dump read into a Scene
//                              object, compact arrays by kind (no GL, no
//                              viewer state); callable for any number of
//                              scenes and again for a reload
//   SceneCull.h / .cpp         the view taken from GL's matrices and the
//                              camera it is given; which records are in it
//   SceneDraw.h / .cpp         the frame: the records in view sent in batches
//                              (colours from RecordColor), the frustum
//   ScenePick.h / .cpp         the record drawn at a window pixel
//
// The viewer (Viewer.h) owns the globals and passes what a layer needs.

#include "viewer/VisDump.h"

#include <octree-engine/common/Vec3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

using octree_engine::Vec3;

// The records of one kind, in dump order, one entry per record in each array.
// Boxes: m_values holds A and B (6 floats), m_matrix the index of the box's
// matrix in Scene::m_matrices, m_bounds a sphere around what the box draws in
// the dump's frame (centre and radius); a box whose matrix is not affine
// draws through GL's own matrix and has a negative radius there: never
// culled, never simplified. Spheres: m_values the centre and the radius's
// magnitude (4 floats), which is also their bound; m_flipped the sorted
// indices of those whose dumped radius was negative (GLUT draws the same
// sphere through the centre, each vertex mirrored).
struct SceneKind
{
    std::vector<float> m_values;
    std::vector<float> m_bounds;
    std::vector<uint32_t> m_matrix;
    std::vector<uint32_t> m_number;
    std::vector<uint64_t> m_offset;
    std::vector<uint32_t> m_flipped;

    size_t Size() const { return m_number.size(); }
};

// A record of a scene: its kind and its index among the kind's records.
struct ScenePicked
{
    int m_kind = -1; // -1: none
    uint32_t m_index = 0;
};

struct SceneMatrix
{
    double m[16];
};

// The culling hierarchy, built once at load (BuildSceneTree): a tree of
// bounding spheres over the records in the order of their centres along a
// Morton curve, LEAF records to a leaf and FAN nodes to a node above.
struct SceneTree
{
    static constexpr uint32_t LEAF = 8, FAN = 4;
    struct Node
    {
        float m_sphere[4];  // centre and radius, holding every record below
        uint32_t m_first;   // first child in the level below, or first record (leaves)
        uint32_t m_count;   // children, or records (leaves)
        uint32_t m_records; // records below
    };
    std::vector<uint8_t> m_kind;       // the records in the tree's order
    std::vector<uint32_t> m_index;
    std::vector<std::vector<Node>> m_levels; // [0] the leaves, back() the root alone; empty: no records
    std::vector<ScenePicked> m_unbounded;    // records without a bound (projective boxes), in dump order
};

struct Scene
{
    SceneKind m_kinds[DUMP_KINDS];
    std::vector<SceneMatrix> m_matrices; // distinct box matrices; 0 is the identity
    float m_extent = 0;                  // largest box coordinate below DUMP_EXTENT_LIMIT, 0 at least
    bool m_kindBounded[DUMP_KINDS] = {}; // the kind drew something
    Vec3 m_kindMin[DUMP_KINDS], m_kindMax[DUMP_KINDS]; // box around every vertex it drew

    // Per-record categories, for colouring records by something other than
    // their kind (a comparison's verdicts, say): m_category[kind][index]
    // indexes m_categoryColors. Empty: every record takes its kind's colour.
    std::vector<uint8_t> m_category[DUMP_KINDS];
    std::vector<std::array<float, 3>> m_categoryColors;
    // Which categories are drawn and picked, by the same index; a category
    // past its end is shown.
    std::vector<uint8_t> m_categoryShown;
    // Which categories lie beneath the others, by the same index: drawn and
    // picked in a depth range behind theirs (SCENE_BENEATH_DEPTH), so that
    // they never hide a record of another category; among themselves the
    // nearer still shows. A comparison's faint unchanged records. Empty:
    // none.
    std::vector<uint8_t> m_categoryBeneath;

    SceneTree m_tree;

    void Clear() { *this = Scene(); }
    size_t Records() const;
};

// What loading a dump came to; filled by LoadScene, reported by
// ReportSceneLoad.
struct SceneLoad
{
    std::string m_path;
    bool m_opened = false;
    int m_openError = 0;     // errno of the failed open
    DumpStats m_stats;
    std::string m_readError; // the reason, when the reading failed
    bool m_cutShort = false; // a compressed dump ended inside a member
    float m_extent = 0;
    std::string m_flippedRecord; // the first sphere with a negative radius, as "Record N, byte B: ..."
};

// Reads the dump at path (plain or gzip-compressed) into scene, which is
// cleared first. No GL call, no viewer state, no message but the reader's
// progress readout, so it runs on any thread; cancel, when set, ends the
// reading early. Call it for each scene, and again to reload one.
void LoadScene(const char* path, Scene* scene, SceneLoad* load, const std::atomic<bool>* cancel = nullptr);

// Prints what the loading came to: "Processed N commands" and the counts
// line on standard output; on standard error why a dump could not be opened
// or read (then false), a cut-short compressed dump, a stopped or truncated
// reading, a negative sphere radius.
bool ReportSceneLoad(const SceneLoad& load);

// "Record N, byte B: " and the record as a dump line; empty when there is no
// such record.
std::string SceneRecordText(const Scene& scene, int kind, size_t index);

// --- Geometry shared by the layers ------------------------------------------

inline bool IsBoxKind(int kind)
{
    return kind == DUMP_ABB || kind == DUMP_REJ;
}

inline bool Affine(const double* m)
{
    return m[3] == 0 && m[7] == 0 && m[11] == 0 && m[15] == 1;
}

// Corner i of a box (bit 0: x of B, bit 1: y of B, bit 2: z of B) through
// an affine matrix.
void BoxCorner(const float* v, const double* m, int i, double* out);

// The bounding sphere of a record (centre, radius); a negative radius: none.
inline const float* BoundOf(const Scene& scene, int kind, uint32_t index)
{
    const SceneKind& store = scene.m_kinds[kind];
    return IsBoxKind(kind) ? &store.m_bounds[(size_t)index * 4] : &store.m_values[(size_t)index * 4];
}

// The radius a sphere record draws with: its dumped one, sign included.
float SphereRadius(const Scene& scene, int kind, uint32_t index);

// The line widths and colours of the reader's drawing commands, by kind.
struct KindStyle
{
    float m_color[3];
    float m_width;
};
extern const KindStyle KIND_STYLES[DUMP_KINDS];

// The one place a record's colour comes from: its category's when the scene
// has categories, its kind's otherwise.
inline const float* RecordColor(const Scene& scene, int kind, uint32_t index)
{
    const std::vector<uint8_t>& category = scene.m_category[kind];
    if (!category.empty() && category[index] < scene.m_categoryColors.size())
        return scene.m_categoryColors[category[index]].data();
    return KIND_STYLES[kind].m_color;
}

// Records beneath (Scene::m_categoryBeneath) take window depths from this
// to 1, every other record of such a scene from 0 to this.
const double SCENE_BENEATH_DEPTH = 0.999;

inline bool SceneHasBeneath(const Scene& scene)
{
    for (uint8_t b : scene.m_categoryBeneath)
        if (b) return true;
    return false;
}

inline bool CategoryBeneath(const Scene& scene, int kind, uint32_t index)
{
    const std::vector<uint8_t>& category = scene.m_category[kind];
    if (category.empty() || category[index] >= scene.m_categoryBeneath.size()) return false;
    return scene.m_categoryBeneath[category[index]] != 0;
}

// Whether a record is drawn and picked as far as its category goes: always,
// when the scene has no categories. Culling asks it of every record.
inline bool CategoryShown(const Scene& scene, int kind, uint32_t index)
{
    const std::vector<uint8_t>& category = scene.m_category[kind];
    if (category.empty() || category[index] >= scene.m_categoryShown.size()) return true;
    return scene.m_categoryShown[category[index]] != 0;
}
