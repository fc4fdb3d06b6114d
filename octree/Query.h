#pragma once
// Region queries and moves over a tree of nodes: the walks every user of the
// octree needs, written once.
//
// Two forms of every query, told apart by the constness of the cell:
//
//   - Through Octree* (splitting): the walk asks every cell it visits for its
//     bounds with splitting allowed, so the tree divides where it is looked
//     at and stale boxes are refreshed. It changes the tree: one thread at a
//     time, and no other thread may touch the tree meanwhile. The first
//     queries over a crowded cell cost more than later ones.
//   - Through const Octree* (read-only): the walk only reads. It never
//     splits, never refreshes a box (a cell whose box is stale is searched as
//     if it met the query, so results stay exact) and never reorders a cell's
//     list. Any number of threads may run read-only queries on one tree at
//     once, as long as no thread changes it. Call Octree::Prepare() first
//     (one thread): every cell is then split as far as the rule allows and
//     every box valid, so the read-only walk is as selective as the splitting
//     one and the first query after filling a tree costs what the others do.
//
//     root.Prepare();                                  // after the moves of a frame
//     const oe::Octree& world = root;
//     // on each of several threads:
//     oe::FindNodesInFrustum(&world, frustum, visible); // no lock needed
//
// Calls that change a tree: Insert, Remove, RelocateNode, Prepare, every
// splitting query, GetBounds, and moving a node the tree holds. Between two
// such phases, read-only queries are free on any thread.
//
// Every query exists in both forms with the same results (compared as sets;
// the order of the unordered ones may differ: the splitting form gives each
// cell's nodes in ascending address order, the read-only form in storage
// order). Nearest-first results are ordered by distance, ties by address.
// A query with a NaN in its region, or a node with a NaN coordinate, meets
// nothing.
//
// A move takes the node out with the box it had before the move, so that
// stale cached boxes are found, and inserts it again from the root.
//
// Radius changes: the octree indexes a node by its box (the cube of half-size
// GetRadius(true) about m_pos) as it was when the node was inserted. A node's
// radius also grows without a move of its own: adding a child, or moving or
// growing one, widens its parent (Node.h). The node's owner must then re-place
// it, or queries may miss it:
//
//     parent->AddChild("wheel", wheel);            // parent's radius grew
//     RelocateNode(root, parent, parent->m_pos);   // re-place it where it is
//
// This is safe without the old radius: a grown box reaches past the faces it
// used to touch, and a shrunk one leaves the cached boxes too large, which is
// conservative (queries stay complete).

#include "../common/Vec3.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace octree_engine
{

class Node;
class Octree;

// Called for every cell a query visits, after the cell's own split, with its
// freshly computed box; `searched` is false when the box missed the query box
// (the cell's nodes are then not collected and its subtree not searched).
struct QueryVisitor
{
    void (*m_cell)(void* user, const Vec3& min, const Vec3& max, bool searched);
    void* m_user;
};

// --- Regions and exact tests ------------------------------------------------
// A node is its box (m_pos ± GetRadius(true)); touching counts as meeting.

// Six planes (a, b, c, d), a point p inside when a·p.x + b·p.y + c·p.z + d >= 0
// for each: left, right, bottom, top, near, far.
struct Frustum
{
    double m_planes[6][4];
};

// The frustum of a GL clip matrix: projection × view (× model), 16 values in
// column-major order as glGetDoublev(GL_PROJECTION_MATRIX) gives them. A point
// is inside when its clip coordinates satisfy -w <= x, y, z <= w.
Frustum FrustumFromMatrix(const double clip[16]);
Frustum FrustumFromMatrix(const float clip[16]);

// The points m_origin + t × m_direction for t from 0 to m_length (infinity
// for a ray). Distances along it are values of t. A segment from a to b:
// {a, b - a, 1}.
struct Ray
{
    Vec3 m_origin;
    Vec3 m_direction;
    float m_length;
};

// A node a ray meets, and where it enters the node's box (0 when the origin
// lies inside).
struct RayHit
{
    Node* m_node;
    float m_t;
};

// True when the node's box meets the box [boxMin, boxMax]; touching counts.
// A NaN coordinate meets nothing.
bool NodeInBox(const Node* node, const Vec3& boxMin, const Vec3& boxMax);

// True when no plane has the node's box wholly outside it (the usual
// conservative box test: a box near an edge of the frustum, outside it but
// not outside any one plane, counts as inside).
bool NodeInFrustum(const Node* node, const Frustum& frustum);

// True when the node's box meets the ball of `radius` about `centre`.
bool NodeInSphere(const Node* node, const Vec3& centre, float radius);

// True when the ray meets the node's box; `t` receives the entry distance.
bool NodeOnRay(const Node* node, const Ray& ray, float* t = nullptr);

// Squared distance from `point` to the node's box (0 inside); NaN when either
// has a NaN coordinate.
double NodeDistanceSquared(const Node* node, const Vec3& point);

// --- Queries ----------------------------------------------------------------
// Each appends to `out` (existing entries are kept) and returns how many it
// appended; `cell` (not null) is the root of the subtree searched.

// The candidates of a region: appends the nodes held by every cell whose box
// meets the query box (touching counts). A superset of the nodes whose boxes
// meet it. Splitting form: a cell that misses the box is not searched, but
// each of its children is asked for its bounds (and so split when over-full),
// so the tree divides the same whatever the box. `visitor` may be null.
void QueryBox(Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out,
              const QueryVisitor* visitor = nullptr);
void QueryBox(const Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out);

// A stretch of a splitting QueryBox's output that one cell listed: entries
// m_first to m_first + m_count - 1 of `out`, and the cell's state then.
struct CandidateRun
{
    const Octree* m_cell;
    uint32_t m_first;
    uint32_t m_count;
    unsigned m_version;
};

// The splitting QueryBox (the same walk, splits, visitor calls and `out`),
// which also appends to `runs` where each cell's nodes went in `out`, for
// TestCandidates.
void QueryBox(Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out,
              std::vector<CandidateRun>& runs, const QueryVisitor* visitor = nullptr);

// The exact test (NodeInBox) of the candidates a QueryBox with runs gave:
// appends to `visible`, in their order, those whose boxes meet the box, and
// returns how many it appended. The same answer as NodeInBox on each, read
// from the cells' copies of the boxes, a node at a time only where a copy
// cannot be trusted (a cell changed since the query, a node listed twice).
// `candidates` and `runs` must come from one such query, and no cell they
// name may have been destroyed since (a removal can prune cells).
int TestCandidates(const std::vector<Node*>& candidates, const std::vector<CandidateRun>& runs,
                   const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& visible);

// The nodes whose boxes meet the box (NodeInBox).
int FindNodesInBox(Octree* root, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out);
int FindNodesInBox(const Octree* root, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out);

// The nodes in the frustum (NodeInFrustum).
int FindNodesInFrustum(Octree* root, const Frustum& frustum, std::vector<Node*>& out);
int FindNodesInFrustum(const Octree* root, const Frustum& frustum, std::vector<Node*>& out);

// The nodes whose boxes meet the ball (NodeInSphere).
int FindNodesInSphere(Octree* root, const Vec3& centre, float radius, std::vector<Node*>& out);
int FindNodesInSphere(const Octree* root, const Vec3& centre, float radius, std::vector<Node*>& out);

// Every node the ray meets, nearest first (by entry distance, ties by
// address).
int FindNodesOnRay(Octree* root, const Ray& ray, std::vector<RayHit>& out);
int FindNodesOnRay(const Octree* root, const Ray& ray, std::vector<RayHit>& out);

// The first node the ray meets (smallest entry distance, ties by address):
// true and `hit` filled, or false. Searches cells nearest first and stops at
// the first cell farther than the best hit.
bool FirstNodeOnRay(Octree* root, const Ray& ray, RayHit& hit);
bool FirstNodeOnRay(const Octree* root, const Ray& ray, RayHit& hit);

// The `k` nodes nearest to `point` (NodeDistanceSquared), nearest first, ties
// by address; fewer when the tree holds fewer. Best-first over the cells.
int FindNearestNodes(Octree* root, const Vec3& point, int k, std::vector<Node*>& out);
int FindNearestNodes(const Octree* root, const Vec3& point, int k, std::vector<Node*>& out);

// Calls `visit` for each node whose box meets the region (the exact test of
// FindNodesInBox, FindNodesInFrustum, FindNodesInSphere), in the order of the
// walk, until `visit` returns false: then the walk stops at once. Returns
// false when stopped early, true when every such node was visited. No array
// is filled. The callback must not change the tree.
//
//     Node* hit = nullptr;
//     ForEachNodeInBox(&root, lo, hi, [&](Node* n) { hit = n; return false; }); // any one
bool ForEachNodeInBox(Octree* root, const Vec3& boxMin, const Vec3& boxMax, const std::function<bool(Node*)>& visit);
bool ForEachNodeInBox(const Octree* root, const Vec3& boxMin, const Vec3& boxMax,
                      const std::function<bool(Node*)>& visit);
bool ForEachNodeInFrustum(Octree* root, const Frustum& frustum, const std::function<bool(Node*)>& visit);
bool ForEachNodeInFrustum(const Octree* root, const Frustum& frustum, const std::function<bool(Node*)>& visit);
bool ForEachNodeInSphere(Octree* root, const Vec3& centre, float radius, const std::function<bool(Node*)>& visit);
bool ForEachNodeInSphere(const Octree* root, const Vec3& centre, float radius,
                         const std::function<bool(Node*)>& visit);

// Calls `visit` once for every node of the subtree. The callback must not
// change the tree.
void VisitNodes(Octree* root, const std::function<void(Node*)>& visit);
void VisitNodes(const Octree* root, const std::function<void(Node*)>& visit);

// Counts and depths of a subtree (depth 0 is `root`).
struct TreeStats
{
    int m_cells = 0;            // cells, `root` included
    int m_splitCells = 0;       // cells divided (m_issplit)
    int m_leafCells = 0;        // cells without a child cell
    int m_staleBoxes = 0;       // cells whose cached box is stale (0 after Prepare)
    int m_nodes = 0;            // nodes listed
    int m_maxDepth = 0;         // depth of the deepest cell
    int m_mostNodesInCell = 0;  // the longest node list of one cell
    // Bytes the cells hold: each cell object, its child slots, its node
    // array (as allocated, spare room included) and its copies of the node
    // boxes; of which the copies, kept in pages of the library's own rather
    // than on the C heap. The nodes themselves are not counted.
    size_t m_bytes = 0;
    size_t m_copyBytes = 0;
    std::vector<int> m_cellsAtDepth; // index: depth
    std::vector<int> m_nodesAtDepth; // nodes listed by the cells of each depth
    double MeanNodeDepth() const;    // 0 for a tree without nodes
};

// The splitting form splits every cell it visits (all of them) first.
TreeStats GetTreeStats(Octree* root);
TreeStats GetTreeStats(const Octree* root);

// --- Moves --------------------------------------------------------------------

// Moves `node` to `to`: takes it out of the cell that lists it with its box
// before the move, sets its position (Node::SetPosition) and inserts it again
// from `root`. Also the way to re-place a node whose radius changed (pass its
// own m_pos). Which cell lists the node comes from its own bookkeeping
// (Node::ListingCell), never from m_cell alone, so a m_cell that a caller
// cleared or that designates a pruned cell is never followed. When m_cell
// does not designate the cell that lists the node (cleared, stale, or no cell
// lists it), it reports two lines through the log handler (common/Log.h;
// standard error by default), source "octree": "WARNING: Removal of node ...
// from ... failed!" as LOG_WARNING, then "It seems to be in: " and the listing
// cell (0 for none) as LOG_INFO, so that a handler that keeps warnings only
// gets one line a failure. It then takes the node out of the cell that really
// lists it, places and inserts it all the same, and returns false. The node ends listed once, by `root`'s tree.
bool RelocateNode(Octree& root, Node* node, const Vec3& to);

// Asks the memory system for what RelocateNode will read of `node` (the cell
// that lists it, its entry and box copy there), without waiting for it. A
// batch of moves that knows its nodes a few moves ahead calls it for the node
// it will move next; the node itself should have been prefetched earlier
// still. Changes nothing; any node, listed or not, may be passed.
void PrefetchMove(const Node* node);

// The cell of the subtree of `cell` that lists `node` directly, depth first in
// slot order; null when none does. Linear in the subtree: a diagnostic aid
// (Node::ListingCell answers at once).
Octree* FindCell(Octree* cell, Node* node);

} // namespace octree_engine
