#pragma once
// Fixtures for octree tests: nodes with an explicit box, owned by the pool.

#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace octree_engine;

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

inline bool Overlaps(const Vec3& amin, const Vec3& amax, const Vec3& bmin, const Vec3& bmax)
{
    return amin.x <= bmax.x && bmin.x <= amax.x && amin.y <= bmax.y && bmin.y <= amax.y && amin.z <= bmax.z &&
           bmin.z <= amax.z;
}

inline Vec3 BoxMin(const Node* n) { return n->m_pos - Vec3(n->m_radius, n->m_radius, n->m_radius); }
inline Vec3 BoxMax(const Node* n) { return n->m_pos + Vec3(n->m_radius, n->m_radius, n->m_radius); }

// Deeper than any tree the tests build on purpose: a walk that gets there is
// following a runaway division.
const int WALK_DEPTH_LIMIT = 200;

// The walk every user of the octree writes: bounds first (splitting
// allowed), a subtree whose box misses the region rejected whole, the nodes of
// the others tested one by one. It keeps its own stack and stops at
// WALK_DEPTH_LIMIT, so a runaway tree fails the test instead of overflowing
// the call stack. Returns the depth of the deepest cell visited (the root is
// 0), or WALK_DEPTH_LIMIT + 1 when it stopped there.
inline int Walk(Octree* root, const Vec3& qmin, const Vec3& qmax, std::vector<Node*>& hits)
{
    std::vector<std::pair<Octree*, int>> stack = {{root, 0}};
    std::vector<Node*> scratch;
    int deepest = 0;
    while (!stack.empty())
    {
        Octree* cell = stack.back().first;
        int depth = stack.back().second;
        stack.pop_back();
        if (depth > WALK_DEPTH_LIMIT)
            return depth;
        deepest = std::max(deepest, depth);
        Vec3 min, max;
        cell->GetBounds(min, max, true);
        if (!Overlaps(min, max, qmin, qmax))
            continue;
        scratch.clear();
        cell->GetNodes(scratch);
        for (Node* n : scratch)
        {
            if (Overlaps(BoxMin(n), BoxMax(n), qmin, qmax))
                hits.push_back(n);
        }
        for (Octree* child : cell->m_children)
        {
            if (child)
                stack.push_back({child, depth + 1});
        }
    }
    return deepest;
}

// The nodes of `all` whose box meets the region, in ascending address order.
inline std::vector<Node*> BruteForce(const std::vector<Node*>& all, const Vec3& qmin, const Vec3& qmax)
{
    std::vector<Node*> expected;
    for (Node* n : all)
    {
        if (Overlaps(BoxMin(n), BoxMax(n), qmin, qmax))
            expected.push_back(n);
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

inline std::string Address(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

// Captures the standard error stream for its lifetime; the capture ends even
// when a fatal failure leaves the test early, so the next capture can start.
struct StderrCapture
{
    bool m_active = true;
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture()
    {
        if (m_active)
            testing::internal::GetCapturedStderr();
    }
    std::string Take()
    {
        m_active = false;
        return testing::internal::GetCapturedStderr();
    }
};

#define EXPECT_VALID(tree)                                                                                   \
    do                                                                                                       \
    {                                                                                                        \
        std::string problem_;                                                                                \
        EXPECT_TRUE((tree).Validate(&problem_)) << problem_;                                                 \
    } while (0)
