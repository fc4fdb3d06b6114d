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
    node->m_cellcount += 1;
    m_count += 1;
    long slot = node->m_cell == m_owner ? node->m_cellslot : -1;
    if (slot >= 0 && slot < (long)m_items.size() && !m_items[slot])
    {
        // The node's own hole (or another that its stale slot designates):
        // the order holds if the neighbours bracket it; a hole beside it
        // could hide anything, so it counts as disorder.
        m_items[slot] = node;
        if (m_sorted)
        {
            bool below = slot == 0 || (m_items[slot - 1] && m_items[slot - 1] < node);
            bool above = slot + 1 == (long)m_items.size() || (m_items[slot + 1] && node < m_items[slot + 1]);
            m_sorted = below && above;
        }
        return slot;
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
    // The slot belongs to the cell the node records, and only to it.
    if (node->m_cell == m_owner)
        node->m_cellslot = (int)slot;
    return true;
}

void NodeSet::Place(Node* node)
{
    long slot = Find(node);
    if (slot < 0)
    {
        // The slot a node kept from this cell is only a hint once it records it.
        if (node->m_cell != m_owner)
            node->m_cellslot = -1;
        node->m_cell = m_owner;
        slot = Append(node);
    }
    node->m_cell = m_owner;
    node->m_cellslot = (int)slot;
}

size_t NodeSet::erase(Node* node)
{
    long slot = Find(node);
    if (slot < 0)
        return 0;
    // The node keeps its slot (when this is its cell): inserted again, it
    // takes the hole back.
    m_items[slot] = nullptr;
    m_count -= 1;
    node->m_cellcount -= 1;
    if (m_count == 0)
        m_items.clear();
    else if (m_items.size() - m_count > m_count)
        Compact();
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
            if (node->m_cell == m_owner)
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
        if (m_items[i]->m_cell == m_owner)
            m_items[i]->m_cellslot = (int)i;
    }
    m_sorted = true;
}

NodeSet::const_iterator NodeSet::begin() const
{
    Tidy();
    return m_items.data();
}

NodeSet::const_iterator NodeSet::end() const
{
    Tidy();
    return m_items.data() + m_items.size();
}

std::vector<Node*> NodeSet::TakeSorted()
{
    Tidy();
    std::vector<Node*> items;
    items.swap(m_items);
    m_count = 0;
    for (Node* node : items)
        node->m_cellcount -= 1;
    return items;
}
