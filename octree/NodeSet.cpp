#include "octree/NodeSet.h"

#include "scene/Node.h"

#include <algorithm>

long NodeSet::Find(Node* node) const
{
    if (node->m_cellcount <= 0)
        return -1;
    if (node->m_cell == m_owner)
    {
        // The slot is kept up to date for the cell the node records.
        long slot = node->m_cellslot;
        return slot >= 0 && slot < (long)m_items.size() && m_items[slot] == node ? slot : -1;
    }
    // Listed somewhere else as well: only a search can tell.
    auto it = std::find(m_items.begin(), m_items.end(), node);
    return it == m_items.end() ? -1 : (long)(it - m_items.begin());
}

long NodeSet::Append(Node* node)
{
    if (m_sorted && !m_items.empty() && m_items.back() > node)
        m_sorted = false;
    node->m_cellcount += 1;
    m_items.push_back(node);
    Changed();
    return (long)m_items.size() - 1;
}

bool NodeSet::insert(Node* node)
{
    if (Find(node) >= 0)
        return false;
    long slot = Append(node);
    // The slot belongs to the cell the node records, and only to it.
    if (node->m_cell == m_owner)
        node->m_cellslot = (int)slot;
    return true;
}

void NodeSet::Place(Node* node)
{
    long slot = Find(node);
    if (slot < 0)
        slot = Append(node);
    node->m_cell = m_owner;
    node->m_cellslot = (int)slot;
}

size_t NodeSet::erase(Node* node)
{
    long slot = Find(node);
    if (slot < 0)
        return 0;
    Node* last = m_items.back();
    if (last != node)
    {
        m_items[slot] = last;
        if (last->m_cell == m_owner)
            last->m_cellslot = (int)slot;
        m_sorted = false;
    }
    m_items.pop_back();
    node->m_cellcount -= 1;
    if (node->m_cell == m_owner)
        node->m_cellslot = -1;
    Changed();
    return 1;
}

void NodeSet::Sort() const
{
    std::sort(m_items.begin(), m_items.end());
    for (size_t i = 0; i < m_items.size(); ++i)
    {
        if (m_items[i]->m_cell == m_owner)
            m_items[i]->m_cellslot = (int)i;
    }
    m_sorted = true;
}

NodeSet::const_iterator NodeSet::begin() const
{
    if (!m_sorted)
        Sort();
    return const_iterator(this, 0);
}

const std::vector<Node*>& NodeSet::Sorted() const
{
    if (!m_sorted)
        Sort();
    return m_items;
}

// Takes every entry off the books of its node: one listing fewer, and no
// slot in this set any more.
static void Forget(const std::vector<Node*>& items, const Octree* owner)
{
    for (Node* node : items)
    {
        node->m_cellcount -= 1;
        if (node->m_cell == owner)
            node->m_cellslot = -1;
    }
}

std::vector<Node*> NodeSet::TakeSorted()
{
    if (!m_sorted)
        Sort();
    std::vector<Node*> items;
    items.swap(m_items);
    Forget(items, m_owner);
    Changed();
    return items;
}

void NodeSet::Release()
{
    Forget(m_items, m_owner);
    m_items.clear();
    m_sorted = true;
    Changed();
}
