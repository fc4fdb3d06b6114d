#pragma once
// Node: a placed scene-graph element that may show a GeoImage and has named
// children, indexed twice: by name in m_childmap and by position in the
// node's own octree (m_octree, owned). Together they are the node's "octree
// map".
//
// Radius upkeep: m_radius bounds the node's image and every child that was
// added or moved (|child.m_pos| + child radius). Adding or moving a child
// re-places it in this node's octree and widens this node's radius, and the
// change travels one level up only: a node whose radius grew is re-placed in
// its own parent's octree, but the grandparent is not widened. A top-level
// node has no parent to do it: whoever keeps it in a tree re-places it after
// its radius grows (RelocateNode(root, node, node->m_pos), octree/Query.h).
//
// Ownership: a node owns its m_octree cells and its records. It references
// its parent, its children, its image (which must outlive it) and the cell
// that holds it (m_cell, written by the octree that holds it). Destroying a
// node takes it out of the cell that lists it, so no octree keeps a pointer to
// it, but not out of its parent's m_childmap; the owner does that. Destroying
// a parent leaves its children alive with m_parent and m_cell cleared, and
// destroying the tree that holds a node clears its m_cell: either may go
// first. Which cell
// lists the node is private bookkeeping of the octree's, not m_cell: a caller
// may overwrite m_cell (clear it when the octree lost the node) without
// leaving a destroyed node in a cell or a cell's destruction writing into a
// destroyed node.

#include "../common/Vec3.h"
#include "../octree/Octree.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace octree_engine
{

class GeoImage;

// A user-supplied record stored per key; the node copies it and never reads it.
struct NodeRecord
{
    int m_type;
    int m_value;
    float m_data[4];
};

class Node
{
public:
    // What a move and a box recomputation touch comes first and together
    // (position, radius, octree bookkeeping, parent, the validity set that
    // every move empties): two cache lines instead of three or four. A node
    // is 16-byte aligned, so m_pos and m_radius always share one line.
    // Both are copied by the cell that lists the node: while one does, change
    // them only through SetPosition and the radius upkeep (Octree.h).
    Vec3 m_pos;                                 // origin in the parent's frame
    float m_radius;                             // bounding radius about m_pos (GetRadius(true))
private:
    friend class NodeSet;
    int m_cellslot;                             // index in m_home's node array; negative when not listed there
    int m_cellcount;                            // cells listing this node
    Octree* m_home;                             // cell m_cellslot refers to: the one the octree last placed it in
public:
    Octree* m_cell;                             // cell holding this node; written by the octree
    Node* m_parent;                             // null for a top-level node; not owned
    std::set<const void*> m_valid;              // valid derived caches, by address
    GeoImage* m_image;                          // shown image or null; not owned
    Vec3 m_dir;                                 // local z axis
    Vec3 m_up;                                  // up hint, local y axis
    std::map<int, std::vector<NodeRecord>> m_records;
    std::map<std::string, Node*> m_childmap;    // children by name; not owned
    Octree* m_octree;                           // owned root cell indexing the children

    // --- Lifecycle -------------------------------------------------------

    Node();
    explicit Node(GeoImage* image); // radius starts at the image's m_radius; null allowed
    // Leaves the cell that lists it, frees m_octree; children and image stay
    // alive, every child its octree lists with m_parent and m_cell cleared.
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // true: m_radius, the box the octree indexes. false: the image's radius, 0 without one.
    // Inline: the octree reads the bounding radius in every inner loop.
    float GetRadius(bool bounding) const { return bounding ? m_radius : ImageRadius(); }
    float ImageRadius() const;

    // The octree's bookkeeping, read-only: the cell whose node array lists
    // this node (null when none does; unlike m_cell, never stale and never
    // written by users), its index there, and how many cells list the node
    // (more than one only after a caller inserted it twice).
    Octree* ListingCell() const { return m_cellslot >= 0 ? m_home : nullptr; }
    int CellSlot() const { return m_cellslot; }
    int CellCount() const { return m_cellcount; }

    // --- Records and caches ----------------------------------------------

    void InvalidateCaches(); // empties m_valid
    void AddRecord(int key, const NodeRecord& record);
    std::vector<NodeRecord>& GetRecords(int key); // creates an empty list for a new key
    std::map<int, std::vector<NodeRecord>>& GetRecordMap();
    bool HasRecords(int key) const; // non-empty list; never creates the key

    // --- Children ----------------------------------------------------------

    // Makes `child` (not null) a child under `name`, overwriting an existing
    // entry (the replaced child stays in m_octree). Widens the radius and has
    // this node re-placed in its parent. A child that a cell of another tree
    // still holds (a former parent's, a world's) is not indexed here: the
    // octree refuses it with a warning; take it out there first.
    void AddChild(const std::string& name, Node* child);

    // Takes the named child out of the map and the octree and recomputes the
    // radius. The child keeps m_parent and m_cell (which may designate a cell
    // pruned since): add it to a parent again before moving it; moved before
    // that, it is taken for a child the octree lost (a warning, then
    // inserted). False, with a warning, for a name that is not a child.
    bool RemoveChild(const std::string& name);

    // Re-places `child`, whose box here used to be oldpos ± oldradius, and
    // widens this node's radius to cover it. A child that no cell lists (never
    // inserted, lost, or removed) gets a warning and is inserted.
    void ChildMoved(Node* child, const Vec3& oldpos, float oldradius);

    // Tells the parent (if any) that this node's box used to be oldpos ± oldradius.
    void Moved(const Vec3& oldpos, float oldradius);

    // r >= 0: m_radius = max(m_radius, r). r < 0: recompute from the image's
    // radius and every child's extent (a child whose extent is NaN is passed
    // over). NaN: no change.
    void GrowRadius(float r);

    // --- Placement ---------------------------------------------------------

    void SetPosition(const Vec3& pos);     // re-placed in the parent's octree
    void SetImage(GeoImage* image);        // radius only grows; null detaches
    void SetRotation(const Vec3& degrees); // z(c) * x(a) * y(b); not re-placed

    // Local-to-parent transform, 16 doubles, column-major (OpenGL order).
    // The rotation is orthonormal and right-handed with z along m_dir for
    // every finite, non-zero direction, whatever its length; y follows m_up
    // where m_up is usable, else any frame around z. A zero or non-finite
    // direction gives the identity rotation. Never NaN for a finite m_pos.
    std::vector<double> GetMatrix() const;
};

// |child.m_pos| + child radius: how far the child's sphere reaches from the
// parent's origin; 0 for null.
float ChildExtent(const Node* child);

} // namespace octree_engine
