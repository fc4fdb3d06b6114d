#pragma once
// Worlds: the shapes of world the octree benchmarks run on, so the octree is
// not tuned to one shape.
//
//   flat       the application's own world: Populate's nodes, spread
//              uniformly over a square on the plane z = 0, moved by its
//              Shuffle. Made and moved by the application's code itself.
//   clustered  the same plane, but nine nodes in ten sit in one of eight
//              dense clusters (one of them at the batch centre, where the
//              start box looks); the rest are spread as in flat. Moved as
//              the application moves its nodes, along x and y.
//   volume     the square of flat, with z spread over a tenth of its side
//              (centred on 0); moves step along z as well.
//
// Every node is a workload node as the application makes it (a top-level
// Node on the terrain image with one child at distance k = 1..10, so radius
// k), allocated in the same order, and every random number comes from
// random(), so a world depends only on the state of random() when it is made.

#include <octree-engine/common/Vec3.h>

#include <cstdint>
#include <vector>

namespace octree_engine
{
class GeoImage;
class Node;
class Octree;
}
using namespace octree_engine;

enum WorldKind
{
    WORLD_FLAT = 0,
    WORLD_CLUSTERED = 1,
    WORLD_VOLUME = 2,
};
const int WORLD_KINDS = 3;

// "flat", "clustered", "volume"; null for an unknown kind.
const char* WorldName(int kind);
// The kind of a name above; -1 for an unknown name.
int WorldByName(const char* name);

// Adds `count` workload nodes of the given shape around a batch centre drawn
// as Populate draws it from (viewX, viewY); inserts each into `root` and
// appends it to `nodes`, which owns it (free with DeleteWorkloadNodes).
void PopulateWorld(WorldKind kind, Octree& root, std::vector<Node*>& nodes, GeoImage* terrain, float viewX,
                   float viewY, int count, float spread);

// Where a move of the given world takes a node at `pos` with radius `r`: less
// than r / 2 along x and y (and z in a volume), drawn from random() exactly as
// the application's shuffle draws them.
Vec3 MoveStep(WorldKind kind, const Vec3& pos, float r);

// One batch of SHUFFLE_MOVES moves, each a node chosen by index with
// random(), removed from its cell with its old box, moved by MoveStep and
// inserted again from `root`. For the flat and clustered worlds this is the
// application's own ShuffleNodes. Returns false, doing nothing, for an empty
// list; otherwise true with the batch's duration in `micros`.
bool ShuffleWorld(WorldKind kind, Octree& root, const std::vector<Node*>& nodes, int32_t& micros);
