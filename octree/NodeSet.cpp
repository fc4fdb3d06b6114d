#include "NodeSet.h"

#include "../scene/Node.h"

#include <algorithm>

namespace octree_engine
{

long NodeSet::Find(Node* node) const
{
    if (node->m_cellcount <= 0)
        return -1;
    if (node->m_home == m_owner)
    {
        // The slot is kept up to date for the cell the node was placed in.
        long slot = node->m_cellslot;
        return slot >= 0 && slot < (long)m_items.size() && m_items[slot] == node ? slot : -1;
    }
    // Listed somewhere else as well: only a search can tell.
    auto it = std::find(m_items.begin(), m_items.end(), node);
    return it == m_items.end() ? -1 : (long)(it - m_items.begin());
}

long NodeSet::Append(Node* node)
{
    node->m_cellcount += 1;
    m_count += 1;
    Changed();
    long hole = node->m_home == m_owner ? -2 - (long)node->m_cellslot : -1;
    if (hole >= 0 && hole < (long)m_items.size() && !m_items[hole])
    {
        // The hole the node left (or one that took its place after a
        // compaction): the order holds if the neighbours bracket it; a hole
        // beside it could hide anything, so it counts as disorder.
        m_items[hole] = node;
        if (m_sorted)
        {
            bool below = hole == 0 || (m_items[hole - 1] && m_items[hole - 1] < node);
            bool above = hole + 1 == (long)m_items.size() || (m_items[hole + 1] && node < m_items[hole + 1]);
            m_sorted = below && above;
        }
        return hole;
    }
    if (m_sorted && !m_items.empty() && !(m_items.back() && m_items.back() < node))
        m_sorted = false;
    m_items.push_back(node);
    return (long)m_items.size() - 1;
}

bool NodeSet::insert(Node* node)
{
    if (Find(node) >= 0)
        return false;
    long slot = Append(node);
    // The slot belongs to the cell the node was placed in, and only to it.
    if (node->m_home == m_owner)
        node->m_cellslot = (int)slot;
    return true;
}

void NodeSet::Place(Node* node)
{
    long slot = Find(node);
    if (slot < 0)
    {
        // A hole remembered from another cell means nothing here.
        if (node->m_home != m_owner)
            node->m_cellslot = -1;
        node->m_home = m_owner;
        slot = Append(node);
    }
    node->m_home = m_owner;
    node->m_cell = m_owner;
    node->m_cellslot = (int)slot;
}

size_t NodeSet::erase(Node* node)
{
    long slot = Find(node);
    if (slot < 0)
        return 0;
    m_items[slot] = nullptr;
    m_count -= 1;
    node->m_cellcount -= 1;
    // Not listed there any more, but inserted again it takes the hole back.
    if (node->m_home == m_owner)
        node->m_cellslot = (int)(-2 - slot);
    if (m_count == 0)
        m_items.clear();
    else if (m_items.size() - m_count > m_count)
        Compact();
    Changed();
    return 1;
}

void NodeSet::Compact() const
{
    size_t live = 0;
    for (size_t i = 0; i < m_items.size(); ++i)
    {
        Node* node = m_items[i];
        if (!node)
            continue;
        if (live != i)
        {
            m_items[live] = node;
            if (node->m_home == m_owner)
                node->m_cellslot = (int)live;
        }
        ++live;
    }
    m_items.resize(live);
}

void NodeSet::Tidy() const
{
    if (m_items.size() != m_count)
        Compact();
    if (m_sorted)
        return;
    std::sort(m_items.begin(), m_items.end());
    for (size_t i = 0; i < m_items.size(); ++i)
    {
        if (m_items[i]->m_home == m_owner)
            m_items[i]->m_cellslot = (int)i;
    }
    m_sorted = true;
}

NodeSet::const_iterator NodeSet::begin() const
{
    Tidy();
    return const_iterator(this, 0);
}

NodeSet::const_iterator NodeSet::end() const
{
    Tidy();
    return const_iterator(this, m_items.size());
}

const std::vector<Node*>& NodeSet::Sorted() const
{
    Tidy();
    return m_items;
}

// Takes every entry off the books of its node: one listing fewer, and no
// slot in this set any more.
void NodeSet::Forget(const std::vector<Node*>& items, const Octree* owner)
{
    for (Node* node : items)
    {
        if (!node)
            continue;
        node->m_cellcount -= 1;
        if (node->m_home == owner)
            node->m_cellslot = -1;
    }
}

std::vector<Node*> NodeSet::TakeSorted()
{
    Tidy();
    std::vector<Node*> items;
    items.swap(m_items);
    m_count = 0;
    Forget(items, m_owner);
    Changed();
    return items;
}

void NodeSet::Release()
{
    // The cell is going away: a node whose m_cell or bookkeeping designates
    // it learns that no cell holds it, so that nothing follows a link into
    // the destroyed cell (the owner's clean-up, a later move).
    for (Node* node : m_items)
    {
        if (!node)
            continue;
        if (node->m_cell == m_owner)
            node->m_cell = nullptr;
    }
    Forget(m_items, m_owner);
    for (Node* node : m_items)
    {
        if (node && node->m_home == m_owner)
            node->m_home = nullptr;
    }
    m_items.clear();
    m_count = 0;
    m_sorted = true;
    Changed();
}

} // namespace octree_engine
