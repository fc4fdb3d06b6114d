#include "Query.h"

#include "../scene/Node.h"
#include "Octree.h"

#include <iostream>

namespace octree_engine
{

namespace
{

// Overlap or touch on every axis. Written as "not apart", so a NaN query
// box searches every cell and the exact test (NodeInBox) rejects its nodes.
bool BoxesMeet(const Vec3& aMin, const Vec3& aMax, const Vec3& bMin, const Vec3& bMax)
{
    return !(bMin.x > aMax.x || bMin.y > aMax.y || bMin.z > aMax.z || aMin.x > bMax.x || aMin.y > bMax.y ||
             aMin.z > bMax.z);
}

} // namespace

bool NodeInBox(const Node* node, const Vec3& boxMin, const Vec3& boxMax)
{
    const Vec3& p = node->m_pos;
    float r = node->GetRadius(true);
    return p.x + r >= boxMin.x && p.y + r >= boxMin.y && p.z + r >= boxMin.z && p.x - r <= boxMax.x &&
           p.y - r <= boxMax.y && p.z - r <= boxMax.z;
}

void QueryBox(Octree* cell, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out,
              const QueryVisitor* visitor)
{
    Vec3 cellMin, cellMax;
    cell->GetBounds(cellMin, cellMax, true);
    bool searched = BoxesMeet(cellMin, cellMax, boxMin, boxMax);
    if (visitor && visitor->m_cell)
        visitor->m_cell(visitor->m_user, cellMin, cellMax, searched);

    // The slots are read once, after this cell's own split: what the walk does
    // below (splitting children) never changes this cell's slots.
    Octree* children[8] = {};
    size_t slots = cell->m_children.size() < 8 ? cell->m_children.size() : 8;
    for (size_t i = 0; i < slots; ++i)
        children[i] = cell->m_children[i];

    if (!searched)
    {
        // Not searched, but an over-full child is split now, so the tree stays
        // as divided as it would be had the walk gone through it.
        Vec3 ignoredMin, ignoredMax;
        for (size_t i = 0; i < slots; ++i)
        {
            if (children[i])
                children[i]->GetBounds(ignoredMin, ignoredMax, true);
        }
        return;
    }
    cell->GetNodes(out);
    for (size_t i = 0; i < slots; ++i)
    {
        if (children[i])
            QueryBox(children[i], boxMin, boxMax, out, visitor);
    }
}

int FindNodesInBox(Octree* root, const Vec3& boxMin, const Vec3& boxMax, std::vector<Node*>& out)
{
    size_t first = out.size();
    QueryBox(root, boxMin, boxMax, out);
    size_t kept = first;
    for (size_t i = first; i < out.size(); ++i)
    {
        if (NodeInBox(out[i], boxMin, boxMax))
            out[kept++] = out[i];
    }
    out.resize(kept);
    return (int)(kept - first);
}

bool RelocateNode(Octree& root, Node* node, const Vec3& to)
{
    Octree* cell = node->m_cell;
    bool removed = cell && cell->Remove(node, node->m_pos, node->GetRadius(true));
    if (!removed)
    {
        std::cerr << "WARNING: Removal of node " << static_cast<const void*>(node) << " from "
                  << static_cast<const void*>(cell) << " failed!" << std::endl;
        std::cerr << "It seems to be in: " << static_cast<const void*>(FindCell(&root, node)) << std::endl;
    }
    node->SetPosition(to);
    root.Insert(node);
    return removed;
}

Octree* FindCell(Octree* cell, Node* node)
{
    if (cell->m_nodes.count(node))
        return cell;
    for (Octree* child : cell->m_children)
    {
        if (!child)
            continue;
        if (Octree* found = FindCell(child, node))
            return found;
    }
    return nullptr;
}

} // namespace octree_engine
