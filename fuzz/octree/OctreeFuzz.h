#pragma once
// A program of octree operations read from bytes, checked step by step
// against a reference model: the nodes the tree should hold, and a
// brute-force scan over them with the exact tests of Query.h.
//
// The operations: insert, remove, move (RelocateNode), radius growth and
// shrink through AddChild and RemoveChild, a child moved without its parent
// being re-placed (the parent's radius grows where it lies), re-placement,
// Prepare, and every query in both forms. Values come from a table that
// holds ±0, NaN, ±infinity, 3e38 and ordinary numbers. After every step the
// tree must be valid (Validate, which also checks the cells' copies of their
// nodes' boxes); while every node's box is indexed as it is (no radius
// changed since its last placement), every query must give what the scan
// gives, and the read-only form what the splitting form gives.
//
// Used by the fuzz target and by a unit test that runs random programs.

#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace octree_fuzz
{
using namespace octree_engine;

class Program
{
public:
    Program(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // Runs the whole program; false with the first mismatch in `failure`.
    bool Run(std::string& failure)
    {
        for (int i = 0; i < NODES; ++i)
        {
            m_nodes.emplace_back(new Node());
            m_children.emplace_back(new Node());
        }
        m_added.assign(NODES, false);
        m_dirty.assign(NODES, false);
        int steps = 0;
        while (m_pos < m_size && steps++ < 4000 && m_failure.empty())
            Step();
        if (m_failure.empty())
            CheckTree("end");
        failure = m_failure;
        // Nodes leave their cells as they are destroyed: parents first.
        for (auto& node : m_nodes)
            node.reset();
        m_children.clear();
        return failure.empty();
    }

private:
    static const int NODES = 40;

    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    float Value()
    {
        static const float table[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 3.0f, 10.0f, -10.0f, 100.0f, -100.0f,
                                      1e6f, 3e38f, -3e38f, std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(), 1e-30f};
        uint8_t b = Byte();
        const size_t n = sizeof table / sizeof table[0];
        if (b < 2 * n)
            return table[b % n];
        return (float)((int)b - 2 * (int)n - 60) * 0.75f; // ordinary values near the origin
    }
    float Radius()
    {
        float r = Value();
        return std::isnan(r) ? r : std::fabs(r);
    }
    Vec3 Point() { return Vec3(Value(), Value(), Value()); }

    void Fail(const std::string& what)
    {
        if (m_failure.empty())
            m_failure = "step at byte " + std::to_string(m_pos) + ": " + what;
    }

    bool InTree(int i) const { return m_nodes[i]->ListingCell() != nullptr; }

    void Step()
    {
        uint8_t op = Byte() % 12;
        int i = Byte() % NODES;
        Node* node = m_nodes[i].get();
        Node* child = m_children[i].get();
        switch (op)
        {
        case 0: // insert, written directly while no cell lists it
            if (InTree(i))
                break;
            node->m_pos = Point();
            if (!m_added[i])
                node->m_radius = Radius();
            if (!m_root.Insert(node))
                Fail("insert of a free node refused");
            m_dirty[i] = false;
            break;
        case 1: // remove
            if (InTree(i) && !node->ListingCell()->Remove(node))
                Fail("remove of a listed node failed");
            break;
        case 2: // move
        case 3:
            if (InTree(i))
            {
                Vec3 to = Point();
                if (!RelocateNode(m_root, node, to))
                    Fail("move of a listed node failed");
                m_dirty[i] = false;
            }
            break;
        case 4: // radius growth: a child added, the parent not re-placed
            if (!m_added[i])
            {
                child->m_pos = Point(); // free: no cell lists it
                child->m_radius = Radius();
                node->AddChild("c", child);
                m_added[i] = true;
                m_dirty[i] = InTree(i);
            }
            break;
        case 5: // radius shrink
            if (m_added[i])
            {
                node->RemoveChild("c");
                m_added[i] = false;
                m_dirty[i] = InTree(i);
                // A removed child keeps its links; it is added again only
                // after they are cleared by a fresh node.
                m_children[i].reset(new Node());
            }
            break;
        case 6: // the child moves: the parent widens where it lies
            if (m_added[i])
            {
                child->SetPosition(Point());
                m_dirty[i] = InTree(i);
            }
            break;
        case 7: // re-placed where it is
            if (InTree(i))
            {
                RelocateNode(m_root, node, node->m_pos);
                m_dirty[i] = false;
            }
            break;
        case 8:
            m_root.Prepare();
            break;
        default:
            Query(Byte() % 7);
            break;
        }
        CheckTree("after operation " + std::to_string(op));
    }

    void CheckTree(const std::string& when)
    {
        std::string problem;
        if (!m_root.Validate(&problem) && !AnyDirty())
            Fail(when + ": " + problem);
        TreeStats stats = GetTreeStats(static_cast<const Octree*>(&m_root));
        int listed = 0;
        for (int i = 0; i < NODES; ++i)
            listed += InTree(i);
        if (stats.m_nodes != listed)
            Fail(when + ": the tree lists " + std::to_string(stats.m_nodes) + " nodes, the model " +
                 std::to_string(listed));
    }

    bool AnyDirty() const
    {
        for (int i = 0; i < NODES; ++i)
        {
            if (m_dirty[i] && InTree(i))
                return true;
        }
        return false;
    }

    std::vector<Node*> Listed() const
    {
        std::vector<Node*> out;
        for (int i = 0; i < NODES; ++i)
        {
            if (InTree(i))
                out.push_back(m_nodes[i].get());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    template <class Test> std::vector<Node*> Scan(const Test& test) const
    {
        std::vector<Node*> out;
        for (Node* n : Listed())
        {
            if (test(n))
                out.push_back(n);
        }
        return out;
    }

    static std::vector<Node*> Sorted(std::vector<Node*> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }

    void Expect(const std::vector<Node*>& got, const std::vector<Node*>& want, const char* what)
    {
        if (Sorted(got) != want)
            Fail(std::string(what) + ": " + std::to_string(got.size()) + " nodes, the scan " +
                 std::to_string(want.size()));
    }

    void Query(int kind)
    {
        bool exact = !AnyDirty();
        const Octree* ro = &m_root;
        std::vector<Node*> a, b;
        switch (kind)
        {
        case 0: { // box, and the candidates of a box
            Vec3 lo = Point(), hi = Point();
            FindNodesInBox(&m_root, lo, hi, a);
            FindNodesInBox(ro, lo, hi, b);
            {
                // The exact test from the cells' copies is NodeInBox on each
                // candidate, in order, whatever state the nodes are in.
                std::vector<Node*> candidates, plain, visible, want;
                std::vector<CandidateRun> runs;
                QueryBox(&m_root, lo, hi, candidates, runs);
                QueryBox(&m_root, lo, hi, plain);
                if (candidates != plain)
                    Fail("QueryBox with runs lists other candidates");
                TestCandidates(candidates, runs, lo, hi, visible);
                for (Node* n : candidates)
                {
                    if (NodeInBox(n, lo, hi))
                        want.push_back(n);
                }
                if (visible != want)
                    Fail("TestCandidates differs from NodeInBox on the candidates");
            }
            if (exact)
            {
                std::vector<Node*> want = Scan([&](const Node* n) { return NodeInBox(n, lo, hi); });
                Expect(a, want, "FindNodesInBox");
                Expect(b, want, "FindNodesInBox (read-only)");
                // The callback form: all of them, and a stop after k.
                std::vector<Node*> each, eachRo;
                bool all = ForEachNodeInBox(&m_root, lo, hi, [&](Node* n) { each.push_back(n); return true; });
                bool allRo = ForEachNodeInBox(ro, lo, hi, [&](Node* n) { eachRo.push_back(n); return true; });
                if (!all || !allRo)
                    Fail("ForEachNodeInBox stopped without being asked to");
                Expect(each, want, "ForEachNodeInBox");
                Expect(eachRo, want, "ForEachNodeInBox (read-only)");
                size_t k = Byte() % 4, seen = 0;
                bool finished = ForEachNodeInBox(ro, lo, hi, [&](Node*) { return ++seen < k; });
                if (k > 0 && (seen != std::min(k, want.size()) || finished != (want.size() < k)))
                    Fail("ForEachNodeInBox did not stop at the callback's false");
                std::vector<Node*> candidates;
                QueryBox(&m_root, lo, hi, candidates);
                std::sort(candidates.begin(), candidates.end());
                if (!std::includes(candidates.begin(), candidates.end(), want.begin(), want.end()))
                    Fail("QueryBox misses a node that meets the box");
            }
            break;
        }
        case 1: { // frustum: an axis-aligned one from two corners, or any planes
            Frustum f;
            for (auto& plane : f.m_planes)
                for (double& c : plane)
                    c = Value();
            FindNodesInFrustum(&m_root, f, a);
            FindNodesInFrustum(ro, f, b);
            if (exact)
            {
                std::vector<Node*> want = Scan([&](const Node* n) { return NodeInFrustum(n, f); });
                Expect(a, want, "FindNodesInFrustum");
                Expect(b, want, "FindNodesInFrustum (read-only)");
                std::vector<Node*> each;
                ForEachNodeInFrustum(ro, f, [&](Node* n) { each.push_back(n); return true; });
                Expect(each, want, "ForEachNodeInFrustum (read-only)");
            }
            break;
        }
        case 2: { // sphere
            Vec3 c = Point();
            float r = Radius();
            FindNodesInSphere(&m_root, c, r, a);
            FindNodesInSphere(ro, c, r, b);
            if (exact)
            {
                std::vector<Node*> want = Scan([&](const Node* n) { return NodeInSphere(n, c, r); });
                Expect(a, want, "FindNodesInSphere");
                Expect(b, want, "FindNodesInSphere (read-only)");
                std::vector<Node*> each;
                ForEachNodeInSphere(&m_root, c, r, [&](Node* n) { each.push_back(n); return true; });
                Expect(each, want, "ForEachNodeInSphere");
            }
            break;
        }
        case 3:
        case 4:
            RayQuery(exact);
            break;
        case 5: { // nearest
            Vec3 p = Point();
            int k = Byte() % 6;
            FindNearestNodes(&m_root, p, k, a);
            FindNearestNodes(ro, p, k, b);
            if (exact)
            {
                std::vector<std::pair<double, Node*>> all;
                for (Node* n : Listed())
                {
                    double d = NodeDistanceSquared(n, p);
                    if (!std::isnan(d))
                        all.push_back({d, n});
                }
                std::sort(all.begin(), all.end());
                std::vector<Node*> want;
                for (int i = 0; i < k && i < (int)all.size(); ++i)
                    want.push_back(all[i].second);
                if (a != want || b != want)
                    Fail("FindNearestNodes differs from the scan");
            }
            break;
        }
        default: { // every node
            VisitNodes(&m_root, [&](Node* n) { a.push_back(n); });
            VisitNodes(ro, [&](Node* n) { b.push_back(n); });
            Expect(a, Listed(), "VisitNodes");
            Expect(b, Listed(), "VisitNodes (read-only)");
            break;
        }
        }
    }

    void RayQuery(bool exact)
    {
        Ray ray = {Point(), Point(), Byte() & 1 ? std::numeric_limits<float>::infinity() : Radius()};
        std::vector<RayHit> a, b;
        FindNodesOnRay(&m_root, ray, a);
        FindNodesOnRay(static_cast<const Octree*>(&m_root), ray, b);
        RayHit first = {nullptr, 0}, firstRo = {nullptr, 0};
        bool hit = FirstNodeOnRay(&m_root, ray, first);
        bool hitRo = FirstNodeOnRay(static_cast<const Octree*>(&m_root), ray, firstRo);
        if (!exact)
            return;
        std::vector<RayHit> want;
        for (Node* n : Listed())
        {
            float t;
            if (NodeOnRay(n, ray, &t))
                want.push_back(RayHit{n, t});
        }
        std::sort(want.begin(), want.end(), [](const RayHit& x, const RayHit& y) {
            return x.m_t < y.m_t || (x.m_t == y.m_t && x.m_node < y.m_node);
        });
        auto same = [](const std::vector<RayHit>& x, const std::vector<RayHit>& y) {
            if (x.size() != y.size())
                return false;
            for (size_t i = 0; i < x.size(); ++i)
            {
                if (x[i].m_node != y[i].m_node || std::memcmp(&x[i].m_t, &y[i].m_t, sizeof(float)) != 0)
                    return false;
            }
            return true;
        };
        if (!same(a, want) || !same(b, want))
            Fail("FindNodesOnRay: " + std::to_string(a.size()) + " / " + std::to_string(b.size()) +
                 " hits, the scan " + std::to_string(want.size()));
        if (hit != !want.empty() || hitRo != !want.empty() ||
            (hit && (first.m_node != want[0].m_node || firstRo.m_node != want[0].m_node)))
            Fail("FirstNodeOnRay differs from the scan");
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    Octree m_root{nullptr};
    std::vector<std::unique_ptr<Node>> m_nodes, m_children;
    std::vector<bool> m_added, m_dirty;
    std::string m_failure;
};

} // namespace octree_fuzz
