#pragma once
// Fixtures for octree tests: nodes with an explicit box, owned by the pool.

#include "octree/Octree.h"
#include "scene/Node.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

struct NodePool
{
    std::vector<std::unique_ptr<Node>> nodes;

    Node* Make(const Vec3& pos, float radius)
    {
        nodes.emplace_back(new Node());
        Node* n = nodes.back().get();
        n->m_pos = pos;
        n->m_radius = radius;
        return n;
    }
};

// Divides a cell along the given axes at `point` without DoSplit, so a test
// can lay out the division it needs.
inline void Divide(Octree& cell, bool x, bool y, bool z, const Vec3& point = Vec3(0, 0, 0))
{
    cell.m_issplit = true;
    cell.m_splitx = x;
    cell.m_splity = y;
    cell.m_splitz = z;
    cell.m_splitpoint = point;
    cell.m_children.resize(8, nullptr);
}

inline std::string Address(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

#define EXPECT_VALID(tree)                                                                                   \
    do                                                                                                       \
    {                                                                                                        \
        std::string problem_;                                                                                \
        EXPECT_TRUE((tree).Validate(&problem_)) << problem_;                                                 \
    } while (0)
