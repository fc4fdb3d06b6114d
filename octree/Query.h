#pragma once
// Region queries and moves over a tree of nodes: the two walks every user of
// the octree needs, written once.
//
// A query is where cells split: it asks every cell it visits for its bounds
// with splitting allowed, so the tree divides where it is looked at, and the
// first queries over a crowded cell cost more than later ones. A move takes
// the node out with the box it had before the move, so that stale cached
// boxes are found, and inserts it again from the root.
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

// True when the node's box meets the box [boxMin, boxMax]; touching counts.
// A NaN coordinate meets nothing.
bool NodeInBox(const Node* node, const Vec3& boxMin, const Vec3& boxMax);

// The candidates of a region: walks the subtree of `cell` (not null), asking
// every visited cell for its bounds with splitting allowed, and appends to
// `out` the nodes held by every cell whose box meets the query box (touching
// counts). A superset of the nodes whose boxes meet it; existing entries of
// `out` are kept. A cell that misses the box is not searched, but each of its
// children is asked for its bounds (and so split when over-full), so the tree
// divides the same whatever the box. `visitor` may be null.
void QueryBox(Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out,
              const QueryVisitor* visitor = nullptr);

// The nodes whose boxes meet the box: QueryBox, then NodeInBox on each
// candidate. Appends to `out`; returns how many were appended.
int FindNodesInBox(Octree* root, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out);

// Moves `node` (held by the tree of `root`) to `to`: takes it out of its cell
// with its box before the move, sets its position (Node::SetPosition) and
// inserts it again from `root`. Also the way to re-place a node whose radius
// changed (pass its own m_pos). When the node is not where its m_cell says, the
// removal warns on standard error, naming the cell that does hold it, and the
// node is still placed and inserted; returns false then.
bool RelocateNode(Octree& root, Node* node, const Vec3& to);

// The cell of the subtree of `cell` that lists `node` directly, depth first in
// slot order; null when none does. Linear in the subtree: a diagnostic aid.
Octree* FindCell(Octree* cell, Node* node);

} // namespace octree_engine
