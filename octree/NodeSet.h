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
// costs a linear search of the cell, never a wrong answer. They stay exact
// when a cell is destroyed: Release takes the nodes off the books, and a node
// that is destroyed takes itself out of the cell its m_cell designates.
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
//     while the cell its m_cell designates lists it (the node leaves that cell
//     first); destroying a node that another cell still lists (one it was
//     inserted into without being removed from the previous one) is a caller
//     error, stopped by an assertion in ~Node.
//
// Iteration sorts lazily and so reorders the array behind a const reference:
// a NodeSet is used by one thread at a time, like the rest of the octree.

#include <cassert>
#include <cstddef>
#include <iterator>
#include <vector>

class Node;
class Octree;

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
    const_iterator end() const { return const_iterator(this, m_items.size()); }

    // The entries in ascending address order as one array, for a caller that
    // copies them all at once (no per-entry check).
    const std::vector<Node*>& Sorted() const;

    // The entries in storage order, for work that does not depend on order.
    const std::vector<Node*>& Unordered() const { return m_items; }

    // Empties the set and returns its former entries in ascending address
    // order, for a caller that lists each of them again somewhere (a split).
    std::vector<Node*> TakeSorted();

    // Empties the set, taking every entry off the books of its node (cell
    // destruction). Every listed node must still exist.
    void Release();

private:
    long Find(Node* node) const;
    long Append(Node* node);
    void Sort() const;
    void Changed() { ++m_version; }

    Octree* m_owner;
    mutable std::vector<Node*> m_items;
    mutable bool m_sorted = true;
    unsigned m_version = 0; // counts changes; wraps around harmlessly
};
