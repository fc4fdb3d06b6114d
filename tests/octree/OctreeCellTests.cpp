// Cell primitives and queries: child numbering, cached boxes, bounds and node lists.
#include "TestNodes.h"

#include <gtest/gtest.h>

namespace
{

TEST(OctreeCell, FreshCellHasNoSlotsAndZeroBox)
{
    Octree cell(nullptr);
    EXPECT_EQ(cell.ChildIndex(Vec3(5, -5, 5), 1), -1);
    EXPECT_EQ(cell.ChildIndex(Vec3(0, 0, 0), 0), -1);
    EXPECT_TRUE(cell.m_children.empty());
    EXPECT_FALSE(cell.m_boundsvalid);
    cell.UpdateBounds();
    EXPECT_TRUE(cell.m_boundsvalid);
    EXPECT_EQ(cell.m_min, Vec3(0, 0, 0));
    EXPECT_EQ(cell.m_max, Vec3(0, 0, 0));
    Vec3 min(9, 9, 9), max(9, 9, 9);
    cell.GetBounds(min, max, true);
    EXPECT_EQ(min, Vec3(0, 0, 0));
    EXPECT_EQ(max, Vec3(0, 0, 0));
}

TEST(OctreeCell, ChildIndexSetsLowSideBitsAndTouchingCrosses)
{
    struct Case
    {
        bool x, y, z;
        Vec3 pos;
        float r;
        int expected;
    } cases[] = {
        {true, true, false, {-5, 5, 0}, 1, 1},      // below on x, above on y
        {true, true, false, {5, -5, 0}, 1, 2},      // above on x, below on y
        {true, true, false, {-5, -5, 100}, 1, 3},   // z not divided: no bit, no test
        {true, true, false, {5, 5, -100}, 1, 0},
        {true, true, true, {-5, -5, -5}, 1, 7},
        {true, true, true, {5, 5, 5}, 1, 0},
        {true, true, true, {5, 5, -5}, 1, 4},
        {true, false, false, {-1, 0, 0}, 1, -1},    // upper face exactly on the plane
        {true, false, false, {1, 0, 0}, 1, -1},     // lower face exactly on the plane
        {true, false, false, {-1.5f, 0, 0}, 1, 1},
        {true, false, false, {0.5f, 0, 0}, 1, -1},  // crosses
        {false, true, false, {9, 0.25f, 9}, 0.5f, -1},
    };
    for (const Case& c : cases)
    {
        Octree cell(nullptr);
        Divide(cell, c.x, c.y, c.z);
        EXPECT_EQ(cell.ChildIndex(c.pos, c.r), c.expected)
            << "axes " << c.x << c.y << c.z << " pos " << c.pos.x << "," << c.pos.y << "," << c.pos.z;
    }
}

TEST(OctreeCell, GetChildCreatesOnceAndNegativeIsSelf)
{
    Octree root(nullptr);
    EXPECT_EQ(root.GetChild(-1), &root);
    Divide(root, true, true, true);
    Octree* child = root.GetChild(5);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->m_parent, &root);
    EXPECT_EQ(root.m_children[5], child);
    EXPECT_EQ(root.GetChild(5), child);
    EXPECT_EQ(root.m_children.size(), 8u);
}

TEST(OctreeCell, GrowBoundsSkipsStaleCellButContinuesUpward)
{
    Octree root(nullptr);
    Divide(root, true, false, false);
    Octree* middle = root.GetChild(1);
    Divide(*middle, false, true, false);
    Octree* leaf = middle->GetChild(2);
    for (Octree* c : {&root, middle, leaf})
    {
        c->m_min = Vec3(-1, -1, -1);
        c->m_max = Vec3(1, 1, 1);
        c->m_boundsvalid = true;
    }
    middle->m_boundsvalid = false;
    leaf->GrowBounds(Vec3(-3, 0, 0), Vec3(0, 2, 5));
    EXPECT_EQ(leaf->m_min, Vec3(-3, -1, -1));
    EXPECT_EQ(leaf->m_max, Vec3(1, 2, 5));
    EXPECT_EQ(root.m_min, Vec3(-3, -1, -1));
    EXPECT_EQ(root.m_max, Vec3(1, 2, 5));
    EXPECT_EQ(middle->m_min, Vec3(-1, -1, -1)) << "stale box must be left alone";
    EXPECT_EQ(middle->m_max, Vec3(1, 1, 1));
    EXPECT_FALSE(middle->m_boundsvalid);
}

TEST(OctreeCell, InvalidateBoundsTestsEveryAncestor)
{
    Octree root(nullptr);
    Divide(root, true, false, false);
    Octree* middle = root.GetChild(1);
    Divide(*middle, false, true, false);
    Octree* leaf = middle->GetChild(2);
    root.m_min = Vec3(-10, -10, -10), root.m_max = Vec3(1, 1, 1);       // touched on x max
    middle->m_min = Vec3(-10, -10, -10), middle->m_max = Vec3(10, 10, 10); // strictly inside
    leaf->m_min = Vec3(-2, -10, -10), leaf->m_max = Vec3(10, 10, 10);     // touched on x min
    for (Octree* c : {&root, middle, leaf})
        c->m_boundsvalid = true;
    // Box x in [-2, 1]: touches the leaf's min face and the root's max face.
    leaf->InvalidateBounds(Vec3(-0.5f, 0, 0), 1.5f);
    EXPECT_FALSE(leaf->m_boundsvalid);
    EXPECT_TRUE(middle->m_boundsvalid);
    EXPECT_FALSE(root.m_boundsvalid) << "the walk continues past a cell that keeps its box";
}

// A box that reaches exactly to any one of the six faces makes the cached
// box stale (the face may have been set by that very node); one strictly
// inside leaves it valid.
TEST(OctreeCell, InvalidateBoundsOnEveryFace)
{
    struct Case
    {
        const char* face;
        Vec3 pos;
        float radius;
        bool stale;
    } cases[] = {
        {"x min", {-0.5f, 0, 0}, 0.5f, true}, {"x max", {0.5f, 0, 0}, 0.5f, true},
        {"y min", {0, -0.5f, 0}, 0.5f, true}, {"y max", {0, 0.5f, 0}, 0.5f, true},
        {"z min", {0, 0, -0.5f}, 0.5f, true}, {"z max", {0, 0, 0.5f}, 0.5f, true},
        {"inside", {0.25f, -0.25f, 0.25f}, 0.5f, false},
    };
    for (const Case& c : cases)
    {
        Octree cell(nullptr);
        cell.m_min = Vec3(-1, -1, -1);
        cell.m_max = Vec3(1, 1, 1);
        cell.m_boundsvalid = true;
        cell.InvalidateBounds(c.pos, c.radius);
        EXPECT_EQ(cell.m_boundsvalid, !c.stale) << c.face;
    }
}

TEST(OctreeCell, UpdateBoundsMergesNodesAndRecomputesStaleChildren)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    root.AddNode(pool.Make(Vec3(0, 0, 0), 1));
    Octree* child = root.GetChild(1);
    child->AddNode(pool.Make(Vec3(-10, 3, 2), 2));
    child->m_min = Vec3(100, 100, 100); // stale garbage that must not survive
    child->m_boundsvalid = false;
    root.UpdateBounds();
    EXPECT_TRUE(child->m_boundsvalid);
    EXPECT_EQ(child->m_min, Vec3(-12, 1, 0));
    EXPECT_EQ(child->m_max, Vec3(-8, 5, 4));
    EXPECT_EQ(root.m_min, Vec3(-12, -1, -1));
    EXPECT_EQ(root.m_max, Vec3(1, 5, 4));
}

// Destroying a root frees its cells (the sanitizer build checks for leaks)
// and leaves the nodes alive and off the books: the next cell does not take a
// node for listed elsewhere, which would make every later insertion and
// removal search that cell's whole node array.
TEST(OctreeCell, DestroyingRootFreesCellsAndReleasesNodes)
{
    NodePool pool;
    Node* a = pool.Make(Vec3(-5, -5, 0), 1);
    Node* b = pool.Make(Vec3(0, 0, 0), 1);
    auto* root = new Octree(nullptr);
    Divide(*root, true, true, false);
    root->Insert(a);
    root->Insert(b);
    ASSERT_NE(a->m_cell, root);
    delete root;
    for (Node* n : {a, b})
    {
        EXPECT_EQ(n->CellCount(), 0);
        EXPECT_EQ(n->CellSlot(), -1);
    }

    Octree fresh(nullptr);
    StderrCapture warnings;
    for (Node* n : {a, b})
    {
        EXPECT_EQ(fresh.Insert(n), &fresh);
        EXPECT_EQ(n->CellCount(), 1);
        EXPECT_EQ(fresh.m_nodes.count(n), 1u);
    }
    EXPECT_TRUE(a->m_cell->Remove(a));
    EXPECT_EQ(a->CellCount(), 0);
    EXPECT_EQ(fresh.m_nodes.size(), 1u);
    EXPECT_EQ(warnings.Take(), "");
}

TEST(OctreeQuery, GetNodesAppendsInAddressOrder)
{
    NodePool pool;
    Node* made[3] = {pool.Make(Vec3(1, 0, 0), 1), pool.Make(Vec3(2, 0, 0), 1), pool.Make(Vec3(3, 0, 0), 1)};
    std::vector<Node*> ascending(made, made + 3);
    std::sort(ascending.begin(), ascending.end());
    // Every insertion order, whatever addresses the allocator handed out.
    std::vector<Node*> order = ascending;
    do
    {
        Octree cell(nullptr);
        std::vector<Node*> out = {nullptr};
        EXPECT_EQ(cell.GetNodes(out), 0);
        EXPECT_EQ(out.size(), 1u);
        for (Node* n : order)
            cell.Insert(n);
        EXPECT_EQ(cell.GetNodes(out), 3);
        EXPECT_EQ(out, (std::vector<Node*>{nullptr, ascending[0], ascending[1], ascending[2]}))
            << "inserted as " << order[0] << " " << order[1] << " " << order[2];
        // After a removal moved the last entry into the hole, still in order.
        ASSERT_TRUE(cell.Remove(order[0]));
        out.clear();
        cell.GetNodes(out);
        EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
        EXPECT_EQ(out.size(), 2u);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(OctreeQuery, BoundsAfterRemovalRecomputeOnlyWhenFaceTouched)
{
    NodePool pool;
    Octree root(nullptr);
    Node* edge = pool.Make(Vec3(10, 0, 0), 1);
    Node* inner = pool.Make(Vec3(0, 0, 0), 1);
    Node* other = pool.Make(Vec3(-10, 0, 0), 1);
    for (Node* n : {edge, inner, other})
        root.Insert(n);
    Vec3 min, max;
    root.GetBounds(min, max, false);
    EXPECT_EQ(max, Vec3(11, 1, 1));

    // Strictly inside on x, but it touches the y and z faces: make it smaller first.
    Node* small = pool.Make(Vec3(0, 0, 0), 0.5f);
    root.Insert(small);
    ASSERT_TRUE(root.Remove(small));
    EXPECT_TRUE(root.m_boundsvalid);
    root.GetBounds(min, max, false);
    EXPECT_EQ(min, Vec3(-11, -1, -1));
    EXPECT_EQ(max, Vec3(11, 1, 1));

    ASSERT_TRUE(root.Remove(edge));
    EXPECT_FALSE(root.m_boundsvalid);
    root.GetBounds(min, max, false);
    EXPECT_EQ(min, Vec3(-11, -1, -1));
    EXPECT_EQ(max, Vec3(1, 1, 1));
}

} // namespace
