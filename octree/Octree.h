#pragma once
// Octree: the engine's dynamic, lazily split spatial index of scene nodes.
//
// One Octree object is one cell; a tree is reached from a root cell (no
// parent). There is no tree object: the owner of a root (the application's
// world, or a Node for its children) keeps it by value or pointer.
//
// Ownership: a cell owns the child cells in its slots, recursively, and only
// references nodes. Every node is indexed by its box, the cube of half-size
// GetRadius(true) about m_pos; the octree writes the node's m_cell whenever it
// places it. A removal leaves m_cell as it was (it may designate a cell pruned
// since); a destroyed cell clears the m_cell of every node it still lists, so
// a node whose tree is gone knows that no cell holds it. Which cell lists a
// node is always exact in Node::ListingCell(). A node is listed by one cell of
// one tree at most: Insert refuses a node that another cell holds.
//
// Moving or resizing a node that a cell lists: through the setters only.
// Each cell keeps a copy of its nodes' boxes (m_pos and the bounding radius)
// beside its node list, so that a stale box is recomputed without reading a
// node. Node::SetPosition and the radius upkeep (AddChild, RemoveChild,
// ChildMoved, SetImage, GrowRadius) update the copy; RelocateNode (Query.h)
// is built on them. m_pos and m_radius stay public, since walks written by
// users read them, but writing them directly while a cell lists the node
// leaves the copy behind: builds with assertions stop at the node's removal
// ("written directly"), Debug builds at the next recomputation of that
// cell's box as well, and Validate reports it in every build. Write them
// directly only while no cell lists the node (before Insert, after Remove).
// See docs/library.md.
//
// Laziness:
//   - splitting happens only in GetBounds(..., allowsplit = true) on a cell
//     that is unsplit and holds more than 23 nodes directly; insertion never
//     splits;
//   - the cached box (m_min/m_max) is widened on insertion, marked stale on a
//     removal whose box touched one of its faces, and recomputed on request;
//   - a cell that becomes empty is deleted at once, up to but not including
//     the root; a cell that loses its last child becomes unsplit.
//
// Child slots: bit 1 = low side of x, 2 = low side of y, 4 = low side of z,
// for the axes the cell is divided along. A box touching a dividing plane
// stays in the cell.
//
// The split rule on a flat world. When every node lies on one plane z = c
// and all have one radius r, the split point's z is c + r and every node
// touches that plane: no node straddles z (cz = 0), so z is always among the
// divided axes, and every node stays in the cell, which becomes split with no
// child. Such a cell is not divided again until it has had a child and lost
// it (a node inserted later that fits a side gets one); until then it holds
// all its nodes, however many arrive. Nodes of different radii (the
// application's world) straddle z above the mean radius, so x and y are
// divided instead and the tree works as a quadtree.
//
// Degenerate input never runs away or poisons a cell: a split never sends
// every node into one child (that split is not made and the cell stays
// unsplit, to be tried again by the next qualifying GetBounds with the
// contents it has then), so every split level holds fewer nodes than the one
// above. Finite corners whose float sum overflows (two nodes of radius 3e38
// among ordinary ones) are summed again in double, so the split point is
// their finite mean, not infinity. A node whose box is not finite is held like
// any other but takes no part in split points, and a NaN coordinate never
// enters a cached box; a NaN coordinate or an infinite radius touches every
// plane, so such a node stays in the cell its descent reached. No region
// meets a box with a NaN coordinate, in a walk as in a brute-force scan; a
// ray whose direction has an infinite component finds in a walk what
// NodeOnRay finds, even through cells whose boxes are infinite.
//
// Fields are public: region queries are walks written by the octree's users,
// which read m_children directly.
//
// Threads. A tree is not locked. These calls change it: Insert, Remove,
// AddNode, Locate (it may create cells), UpdateBounds, GrowBounds,
// InvalidateBounds, DoSplit, PruneIfEmpty, DeleteChild, Prepare, GetBounds
// (it recomputes stale boxes, and splits with allowsplit), iterating m_nodes
// (it may sort the list in place), every query of Query.h through a non-const
// Octree*, RelocateNode, and moving or re-sizing a node the tree holds (a
// child's SetPosition re-places it in its parent's tree). While any thread
// runs one of them, no other thread may touch the tree. The read-only
// queries of Query.h (through a const Octree*) and ChildIndex only read, on
// any tree; Validate, GetNodes and iterating m_nodes only read on a prepared
// tree (elsewhere they may sort a cell's list in place). Any number of
// threads may run such reads at once while no thread changes the tree.
// Prepare first, so that the read-only queries are fast:
//
//     root.Prepare();                       // one thread: splits, refreshes, sorts
//     const Octree& world = root;           // then, on any number of threads:
//     FindNodesInFrustum(&world, frustum, visible);

#include "../common/Vec3.h"
#include "NodeSet.h"

#include <string>
#include <vector>

namespace octree_engine
{

class Node;

class Octree
{
public:
    // Split point threshold: a cell holding more nodes than this splits when a
    // traversal asks for its bounds with splitting allowed.
    static const int SPLIT_THRESHOLD = 23;

    Octree* m_parent;               // null for a root; not owned
    bool m_issplit;                 // divided; child cells exist only then
    bool m_splitx, m_splity, m_splitz; // axes cut at m_splitpoint (while split)
    Vec3 m_splitpoint;              // written by DoSplit only
    Vec3 m_min, m_max;              // cached box of everything under the cell
    bool m_boundsvalid;             // m_min/m_max usable without recomputation
    // Held directly; ascending address, not owned. Any change invalidates
    // every iterator (checked; see NodeSet.h). A node listed here must exist
    // until it is removed or this cell is destroyed; destroying a node takes
    // it out of the cell its m_cell designates, and destroying one that
    // another cell still lists is a caller error.
    NodeSet m_nodes;
    std::vector<Octree*> m_children; // empty, or exactly 8 slots (null or owned child)

    explicit Octree(Octree* parent);
    // Frees the child cells; takes its nodes off their books and clears the
    // m_cell of those that designate it; no parent link touched.
    ~Octree();

    Octree(const Octree&) = delete;
    Octree& operator=(const Octree&) = delete;

    // --- Placement -------------------------------------------------------

    // Places the node in the deepest cell whose existing divisions it fits,
    // widens the valid boxes up to the root and returns that cell. Never
    // splits. Null (and no effect) for a null node. A node already held where
    // the descent leads stays held once (the boxes are widened again); a node
    // that any other cell, of this tree or another, holds is refused: one
    // warning line and null, nothing changed. Remove it first.
    Octree* Insert(Node* node);

    // The cell Insert would choose, without inserting; cells created by the
    // descent stay. Null for a null node.
    Octree* Locate(Node* node);
    Octree* Locate(const Vec3& pos, float radius);

    // Takes the node (not null) out of this cell; stale boxes are decided with
    // the node's current box. See the three-argument form.
    bool Remove(Node* node);

    // Takes the node out of this cell, marking stale every box from here to
    // the root that the old box (oldpos ± oldradius) touches. When this cell
    // does not hold it, warns and retries in the parent (with the node's
    // current box), up to the root. True when found. May delete this cell and
    // empty ancestors: do not use the cell after the call.
    bool Remove(Node* node, const Vec3& oldpos, float oldradius);

    // --- Cell primitives -------------------------------------------------

    // Slot for a box (centre, half-size) under the current division; -1 when
    // the cell is unsplit or the box touches or crosses a dividing plane.
    int ChildIndex(const Vec3& pos, float radius) const;

    // Child in slot `index`, created when empty; the cell itself for a
    // negative index. A non-negative index requires a split cell.
    Octree* GetChild(int index);

    // Adds the node to this very cell (no descent) and sets its m_cell.
    void AddNode(Node* node);

    // Recomputes the box from the nodes and (recomputed if stale) children;
    // never splits. A cell with nothing keeps its old box, marked valid.
    void UpdateBounds();

    // Widens the valid boxes of this cell and its ancestors to the given box;
    // stale boxes are passed over.
    void GrowBounds(const Vec3& min, const Vec3& max);

    // Marks stale this cell's and each ancestor's box that the node box
    // touches or reaches past on any face.
    void InvalidateBounds(const Vec3& pos, float radius);

    // --- Splitting and pruning -------------------------------------------

    // Divides the cell around the mean of its nodes' maximum corners, along
    // the axes that the fewest nodes straddle, and moves every node that
    // fits one side of every plane into its child. Asserts !m_issplit.
    // A node whose maximum corner is not finite takes no part in the mean.
    // The cell stays unsplit, nothing moved, when no node has a finite corner
    // or when the division would send every node into one child (which would
    // split the same way again without end); the next qualifying GetBounds
    // tries again.
    void DoSplit();

    // Deletes this cell through its parent when it holds no node and no
    // child. Never deletes a root. Do not use the cell after the call.
    void PruneIfEmpty();

    // Frees `child` (one of this cell's slots); becomes unsplit when no other
    // child remains, then prunes itself in turn.
    void DeleteChild(Octree* child);

    // Splits every cell of the subtree that the split rule allows (as a
    // query that visits every cell would), sorts every cell's node list and
    // refreshes every stale box. Afterwards a query, splitting or read-only,
    // changes nothing until the tree changes again, and the read-only queries
    // see only valid boxes. Linear in the subtree, plus the splits it makes.
    void Prepare();

    // --- Queries ---------------------------------------------------------

    // Writes the cell's box. With allowsplit, an unsplit cell holding more
    // than SPLIT_THRESHOLD nodes is split first (unless DoSplit finds nothing
    // to divide). A cell that never held anything reports the zero box.
    void GetBounds(Vec3& min, Vec3& max, bool allowsplit);

    // Appends the nodes held directly by this cell (ascending address) to
    // `out`, keeping its contents; returns how many were appended.
    int GetNodes(std::vector<Node*>& out) const;

    // --- Checking ----------------------------------------------------------

    // Walks the subtree and checks every invariant: parent links, 0 or 8
    // slots, children only under a split cell, no empty non-root cell, every
    // held node's m_cell is its cell and no node is held twice, each node sits
    // where the descent would put it, and every valid box covers the current
    // boxes beneath it (true as long as nodes are moved by remove-and-insert).
    // Cells that Locate creates and leaves empty (including those of the
    // removal fallback's diagnosis) are reported as empty non-root cells.
    // Returns false and describes the first violation in `problem` (optional).
    // A debugging aid: linear in the size of the subtree.
    bool Validate(std::string* problem = nullptr) const;
};

} // namespace octree_engine
