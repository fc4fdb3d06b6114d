#pragma once
// NodeSet: the nodes one octree cell holds directly.
//
// Behaves as an ordered set of node pointers: iteration is in ascending
// address order and a node is held at most once. It is stored as one array
// instead of a search tree: insertion appends, removal moves the last entry
// into the hole, and the array is sorted again only when someone iterates it
// after a change. Each node remembers its index in the array of the cell that
// holds it (m_cellslot, valid while its m_cell is that cell) and in how many
// cells it is listed (m_cellcount), so that insertion, removal and membership
// cost O(1) however many nodes the cell holds; 8 bytes a node instead of a
// tree node of 48.
//
// Those two Node fields are verified before they are trusted, so a node
// listed by two cells (a caller that inserted it twice without removing it)
// costs a linear search of the cell, never a wrong answer.
//
// Iteration sorts lazily and so reorders the array behind a const reference:
// a NodeSet is used by one thread at a time, like the rest of the octree.

#include <cstddef>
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
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }

    // Ascending address order (sorts first when needed).
    const_iterator begin() const;
    const_iterator end() const { return m_items.data() + m_items.size(); }

    // The entries in storage order, for work that does not depend on order.
    const std::vector<Node*>& Unordered() const { return m_items; }

    // Empties the set and returns its former entries in ascending address
    // order, for a caller that lists each of them again somewhere (a split).
    std::vector<Node*> TakeSorted();

    // Forgets every entry without touching the nodes (cell destruction).
    void Release() { m_items.clear(); }

private:
    long Find(Node* node) const;
    long Append(Node* node);
    void Sort() const;

    Octree* m_owner;
    mutable std::vector<Node*> m_items;
    mutable bool m_sorted = true;
};
