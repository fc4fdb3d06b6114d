#pragma once
// Workload: the moving scene nodes the octree benchmark runs on.
//
// A workload node is a top-level Node built on the shared terrain image (radius
// 0) with exactly one child, stored under the name "" at (k, 0, 0) with k in
// 1..10, so the parent's bounding radius is k. Parents lie on the plane z = 0,
// are inserted into the world root and appended to the caller's list, which
// owns them; the child lives in its parent's own octree and is freed with it
// by DeleteWorkloadNodes.
//
// Randomness is the C library's random(), never seeded here, so a given
// sequence of calls makes the same world in every run. These functions need no
// window: the program, its tests and the benchmarks call the same code.

#include <octree-engine/common/Vec3.h>
#include <octree-engine/octree/Query.h>

#include <cstdint>
#include <vector>

namespace octree_engine
{
class GeoImage;
class Node;
class Octree;
}
using namespace octree_engine;

// Moves per Shuffle batch.
const int SHUFFLE_MOVES = 1000;

// A new 4 x 4 image whose samples are all zero (position, normal and the two
// attributes), derived data computed: its radius is 0. The caller owns it.
GeoImage* MakeTerrain();

// Adds `count` workload nodes (count <= 0 adds none) on `terrain`, scattered
// uniformly over a square of side `spread` whose centre is drawn once, 0 to 127
// units right of and above (viewX, viewY). Each node is inserted into `root`
// and appended to `nodes`. Consumes 2 + 3 * count values of random().
void PopulateNodes(Octree& root, std::vector<Node*>& nodes, GeoImage* terrain, float viewX, float viewY,
                   int count, float spread);

// SHUFFLE_MOVES random moves among the nodes of `list` (entries chosen with
// repetition; all held by the tree of `root`): each is removed with its box
// before the move, moved by less than half its radius along x and y, and
// inserted again from `root`. A failed removal writes its diagnostics on
// standard error and the move goes on. Returns false, doing nothing, for an
// empty list; otherwise true with the batch's duration in `micros`.
bool ShuffleNodes(Octree& root, const std::vector<Node*>& list, int32_t& micros);

// Removes every node of `nodes` from the tree of `root` (diagnostics on
// standard error when one is not where its m_cell says), deletes it and its
// children, and empties the list.
void DeleteWorkloadNodes(Octree& root, std::vector<Node*>& nodes);
