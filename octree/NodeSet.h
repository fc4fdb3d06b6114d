#pragma once
// NodeSet: the nodes one octree cell holds directly.
//
// Behaves as an ordered set of node pointers: iteration is in ascending
// address order and a node is held at most once. It is stored as one array
// instead of a search tree: insertion appends, removal leaves a hole (a null
// entry), and the array is compacted and sorted again only when someone
// iterates it in order after a change. Each node remembers its index in the
// array of the cell that holds it (m_cellslot, valid while its m_cell is that
// cell) and in how many cells it is listed (m_cellcount), so that insertion,
// removal and membership cost O(1) however many nodes the cell holds; 8 bytes
// a node instead of a tree node of 48.
//
// A removal touches only the removed node and its own entry, never another
// node, and a node inserted again into the cell it was just removed from (a
// move that stays in its cell) takes back its hole, so the array keeps its
// order. Holes are squeezed out when they outnumber the entries, which costs
// one renumbering per hole at most.
//
// Those two Node fields are verified before they are trusted, so a node
// listed by two cells (a caller that inserted it twice without removing it)
// costs a linear search of the cell, never a wrong answer.
//
// Iteration compacts and sorts lazily and so reorders the array behind a
// const reference: a NodeSet is used by one thread at a time, like the rest
// of the octree.

#include <cstddef>
#include <cstdint>
#include <vector>

class Node;
class Octree;

class NodeSet
{
public:
    typedef Node* const* const_iterator;
    typedef const_iterator iterator;

    explicit NodeSet(Octree* owner) : m_owner(owner) {}
    NodeSet(const NodeSet&) = delete;
    NodeSet& operator=(const NodeSet&) = delete;

    // Adds the node unless present; true when it was added. The node's m_cell
    // is left as it is.
    bool insert(Node* node);

    // Adds the node unless present and makes the owner cell the one the node
    // records in m_cell.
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

    // The entries in storage order, holes (null entries) included, for work
    // that does not depend on order: skip the nulls.
    const std::vector<Node*>& Unordered() const { return m_items; }

    // Empties the set and returns its former entries in ascending address
    // order, for a caller that lists each of them again somewhere (a split).
    std::vector<Node*> TakeSorted();

    // Forgets every entry without touching the nodes (cell destruction).
    void Release()
    {
        m_items.clear();
        m_count = 0;
    }

private:
    long Find(Node* node) const;
    long Append(Node* node);
    void Compact() const;
    void Tidy() const;

    Octree* m_owner;
    mutable std::vector<Node*> m_items; // entries and holes (null)
    // Entries, not counting holes. 32 bits beside the flag: the cell keeps
    // the size it had, so a node allocated after a cell lands where it did.
    uint32_t m_count = 0;
    mutable bool m_sorted = true; // the entries (holes aside) ascend
};
