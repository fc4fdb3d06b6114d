#pragma once
// NodeSet: the nodes one octree cell holds directly.
//
// Behaves as an ordered set of node pointers: iteration is in ascending
// address order and a node is held at most once. It is stored as one array
// instead of a search tree: insertion appends, removal leaves a hole (a null
// entry), and the array is compacted and sorted again only when someone
// iterates it in order after a change. Each node remembers, in private state
// only this class writes, the cell it was last placed in (m_home, which
// Place sets together with the public m_cell), its index in that cell's array
// (m_cellslot) and in how many cells it is listed (m_cellcount), so that insertion,
// removal and membership cost O(1) however many nodes the cell holds; 8 bytes
// a node instead of a tree node of 48.
//
// A removal touches only the removed node and its own entry, never another
// node, and a node inserted again into the cell it was just removed from (a
// move that stays in its cell) takes back its hole, so the array keeps its
// order. A node not listed by its m_home has a negative m_cellslot: -1, or
// -2 - h while it remembers the hole h it left there. Holes are squeezed out
// when they outnumber the entries, which costs one renumbering per hole at
// most.
//
// Those two Node fields are verified before they are trusted, so a node
// listed by two cells (a caller that inserted it twice without removing it)
// costs a linear search of the cell, never a wrong answer. They stay exact
// when a cell is destroyed: Release takes the nodes off the books, and a node
// that is destroyed takes itself out of the cell that lists it. A caller that
// overwrites m_cell changes none of this.
//
// Rules for users (the fields are public):
//   - Unlike std::set, every change (insert or erase that changes the set,
//     Place of a new node, TakeSorted, Release) invalidates every iterator,
//     including the idiom erase(*it++) and inserting while iterating.
//     Iterators check this: using one after a change stops the program with
//     an assertion ("NodeSet changed while iterated") in every build that
//     keeps assertions.
//   - The set does not own its nodes, but it touches every node it still
//     lists when it is released (cell destruction). Destroying a node is safe
//     while only the cell it was placed in lists it (the node leaves that cell
//     first); destroying a node that another cell still lists (one it was
//     inserted into without being removed from the previous one) is a caller
//     error, stopped by an assertion in ~Node.
//
// Box copies. Beside each entry the set keeps a copy of its node's box
// (m_pos and m_radius, 16 bytes) in one contiguous block, and for each of
// the six faces of the entries' union the exact extreme and how many entries
// reach it. A cell's box is then recomputed without reading a node: from the
// faces at once when every extreme is still held, else by one pass over the
// block. The copies are kept right by the node's setters (Node::SetPosition,
// Node::GrowRadius and every operation built on them), which call Refresh;
// a direct write to m_pos or m_radius of a node that a cell lists leaves the
// copy behind, and is reported (an assertion in builds that keep them) at the
// next operation on that cell that reads the node's box, and by
// Octree::Validate in every build. The blocks come from pages of the
// library's own (octree/CopyArena.h), never from the C heap.
//
// Iteration compacts and sorts lazily and so reorders the array behind a
// const reference: a NodeSet is used by one thread at a time, like the rest
// of the octree.

#include "../common/Vec3.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace octree_engine
{

class Node;
class Octree;
struct CellCopies;

// A node's box as a cell copies it.
struct BoxCopy
{
    float m_x, m_y, m_z, m_r;
};

class NodeSet
{
public:
    // Forward iterator in ascending address order. It reads through the set,
    // never a stale pointer into its array, and asserts that the set has not
    // changed since it was obtained.
    class const_iterator
    {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef Node* value_type;
        typedef std::ptrdiff_t difference_type;
        typedef Node* const* pointer;
        typedef Node* const& reference;

        const_iterator() = default;
        reference operator*() const
        {
            Check();
            return m_set->m_items[m_index];
        }
        const_iterator& operator++()
        {
            Check();
            ++m_index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& other) const { return m_index == other.m_index && m_set == other.m_set; }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

    private:
        friend class NodeSet;
        const_iterator(const NodeSet* set, size_t index) : m_set(set), m_index(index), m_version(set->m_version) {}
        void Check() const
        {
            assert(m_set && m_version == m_set->m_version && "NodeSet changed while iterated");
            assert(m_index < m_set->m_items.size() && "NodeSet iterator past the end");
        }

        const NodeSet* m_set = nullptr;
        size_t m_index = 0;
        unsigned m_version = 0; // the set's m_version when obtained
    };
    typedef const_iterator iterator;

    // Where the copies start in a copy block (after the faces' header).
    static constexpr size_t COPY_OFFSET = 128;

    // The set is the m_nodes member of `owner` (it finds its owner from its
    // own address, so that the cell keeps its size).
    explicit NodeSet(Octree* owner);
    ~NodeSet();
    NodeSet(const NodeSet&) = delete;
    NodeSet& operator=(const NodeSet&) = delete;

    // Adds the node unless present; true when it was added. The node's m_cell
    // is left as it is.
    bool insert(Node* node);

    // Adds the node unless present and makes the owner cell the one the node
    // records in m_cell and in its bookkeeping.
    void Place(Node* node);

    // Removes the node; 1 when it was held, else 0.
    size_t erase(Node* node);

    size_t count(Node* node) const { return Find(node) >= 0 ? 1 : 0; }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }

    // Ascending address order, no holes (compacts and sorts first when
    // needed). Either call may do it, so they can be taken in any order.
    const_iterator begin() const;
    const_iterator end() const;

    // The entries in ascending address order as one array, no holes, for a
    // caller that copies them all at once (no per-entry check).
    const std::vector<Node*>& Sorted() const;

    // The entries in storage order, holes (null entries) included, for work
    // that does not depend on order: skip the nulls.
    const std::vector<Node*>& Unordered() const { return m_items; }

    // Empties the set and returns its former entries in ascending address
    // order, for a caller that lists each of them again somewhere (a split).
    std::vector<Node*> TakeSorted();

    // Empties the set, taking every entry off the books of its node (cell
    // destruction) and clearing the m_cell of each node that designates the
    // owner. Every listed node must still exist.
    void Release();

    // The union of the entries' boxes as a cached box recomputation folds
    // them (in storage order, a NaN component left out, the first of equal
    // extremes kept): false when the set is empty. Reads no node, unless the
    // copies are not all kept (CopiesTrusted): then every box is taken from
    // its node again first.
    bool Bounds(Vec3& min, Vec3& max) const;

    // Brings the copy of `node`'s box up to date in the cell that lists it
    // (its last placement); a setter calls it after writing m_pos or
    // m_radius. Nothing for a node no cell lists.
    static void Refresh(Node* node);

    // True when every entry's copy equals its node's box, bit for bit; else
    // false with the first node that differs in `node`.
    bool CopiesMatch(const Node** node) const;

    // Calls sure(node) for every entry whose copied box is finite with a
    // radius of at least 0 (a box that lies inside its cell's box) and
    // check(node) for the others, in storage order, without reading a node.
    // A set whose copies are not all kept (CopiesTrusted) checks every entry.
    template <class Sure, class Check> void Split(Sure&& sure, Check&& check) const
    {
        if (!m_copies)
            return; // no entry yet, or none since a split took them
        const BoxCopy* copies = reinterpret_cast<const BoxCopy*>(reinterpret_cast<const char*>(m_copies) + COPY_OFFSET);
        const size_t n = m_items.size();
        if (!CopiesTrusted())
        {
            for (size_t i = 0; i < n; ++i)
            {
                if (m_items[i])
                    check(m_items[i]);
            }
            return;
        }
        for (size_t i = 0; i < n; ++i)
        {
            Node* node = m_items[i];
            if (!node)
                continue;
            const BoxCopy& c = copies[i];
            // Finite: c - c is 0; infinite or NaN: NaN. A negative radius
            // (or -0) fails the sign test.
            float probe = (c.m_x - c.m_x) + (c.m_y - c.m_y) + (c.m_z - c.m_z) + (c.m_r - c.m_r);
            if (probe == 0 && !std::signbit(c.m_r))
                sure(node);
            else
                check(node);
        }
    }

    // False once an entry may have a copy that its node's setters do not
    // keep: a node listed by two cells, or by one that did not place it
    // (insert). Stays false until the set empties.
    bool CopiesTrusted() const;

    // The copies of the entries in ascending address order, entry i of
    // Sorted() at index i (sorting first when needed); null for an empty
    // set. Valid until the set changes (Version).
    const BoxCopy* SortedCopies() const;

    // Counts the set's changes: equal values mean Sorted() and SortedCopies()
    // still hold what they held.
    unsigned Version() const { return m_version; }

    // Prefetches entry `slot` and its copy (a hint; no effect on the set).
    void PrefetchEntry(int slot) const
    {
        if (slot < 0 || (size_t)slot >= m_items.size())
            return;
        __builtin_prefetch(&m_items[slot]);
        __builtin_prefetch(reinterpret_cast<const char*>(m_copies) + COPY_OFFSET + 16 * (size_t)slot);
    }

    // Bytes of the copy block (0 before the first entry).
    size_t CopyBytes() const;

private:
    long Find(Node* node) const;
    long Append(Node* node);
    void Compact() const;
    void Tidy() const;
    static void Forget(const std::vector<Node*>& items, const Octree* owner);
    void Changed() { ++m_version; }
    Octree* Owner() const;
    BoxCopy* Copies() const;
    void Reserve(size_t entries);
    void ResetFaces() const;
    void AddFaces(const BoxCopy& box) const;
    void RemoveFaces(const BoxCopy& box) const;
    void ScanFaces() const;
    void FreeCopies();
    void MarkShared();

    CellCopies* m_copies = nullptr;     // the copy block (library pages), null until the first entry
    mutable std::vector<Node*> m_items; // entries and holes (null)
    unsigned m_version = 0;             // counts changes; wraps around harmlessly
    // Entries (holes not counted) and whether they ascend, in 32 bits: the
    // set, and so the cell, keeps its size, so that nodes allocated after
    // cells keep their addresses (and the splits their float sums).
    uint32_t m_count : 31;
    mutable uint32_t m_sorted : 1;
};

} // namespace octree_engine
