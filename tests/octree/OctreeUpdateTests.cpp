// Insertion, removal with its fallback and pruning, and the split rule.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <algorithm>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

// A null node is answered with a null cell by both Insert and Locate. The box must stay marked
// invalid too, because nothing has been computed that a later query could rely on.
TEST(OctreeInsert, NullNodeChangesNothing)
{
    Octree root(nullptr);
    EXPECT_EQ(root.Insert(nullptr), nullptr);
    EXPECT_EQ(root.Locate(nullptr), nullptr);
    EXPECT_TRUE(root.m_nodes.empty());
    EXPECT_FALSE(root.m_boundsvalid);
}

// Insertion alone leaves a cell whole even at 100 nodes, far past the 24 at which GetBounds may
// split it. The nodes sit at x = 0 to 99 with radius 1, so the zero box widens to -1 and 100 in x
// and to -1 and 1 in y and z.
TEST(OctreeInsert, NeverSplitsAndGrowsValidBox)
{
    NodePool pool;
    Octree root(nullptr);
    root.UpdateBounds(); // valid zero box: insertion widens it in place
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(root.Insert(pool.Make(Vec3((float)i, 0, 0), 1)), &root);
    EXPECT_EQ(root.m_nodes.size(), 100u);
    EXPECT_FALSE(root.m_issplit);
    EXPECT_TRUE(root.m_children.empty());
    EXPECT_TRUE(root.m_boundsvalid);
    EXPECT_EQ(root.m_min, Vec3(-1, -1, -1));
    EXPECT_EQ(root.m_max, Vec3(100, 1, 1));
    EXPECT_VALID(root);
}

// A node goes down only if its box is clear of every dividing plane. With the planes at 0, `fits`
// spans x -6 to -4 and y 4 to 6 and descends. `touches` ends exactly at x = 0 and `crosses` spans
// y -0.5 to 1.5, so both stay in the root.
TEST(OctreeInsert, DescendsThroughDivisionsAndKeepsTouchingNodes)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, true, false);

    Node* fits = pool.Make(Vec3(-5, 5, 0), 1);
    Node* touches = pool.Make(Vec3(-1, 5, 0), 1);
    Node* crosses = pool.Make(Vec3(3, 0.5f, 0), 1);
    EXPECT_EQ(root.Insert(touches), &root);
    EXPECT_EQ(root.Insert(crosses), &root);
    Octree* cell = root.Insert(fits);
    ASSERT_NE(cell, &root);
    EXPECT_EQ(root.m_children[1], cell) << "low x, high y is slot 1";
    EXPECT_EQ(fits->m_cell, cell);
    EXPECT_EQ(touches->m_cell, &root);
    EXPECT_VALID(root);
}

// The second insertion must leave both the node list and the box alone. Widening by a box that is
// already covered changes nothing, so the box stays at 0 to (3, 4, 5).
TEST(OctreeInsert, SameNodeTwiceIsHeldOnce)
{
    NodePool pool;
    Octree root(nullptr);
    root.UpdateBounds();
    Node* n = pool.Make(Vec3(2, 3, 4), 1);
    root.Insert(n);
    Vec3 min = root.m_min, max = root.m_max;
    root.Insert(n);
    EXPECT_EQ(root.m_nodes.size(), 1u);
    EXPECT_EQ(root.m_min, min);
    EXPECT_EQ(root.m_max, max);
}

// Two nested cells, each with a single occupied slot, so one removal empties the whole chain. Low
// x sets slot bit 1 and low y slot bit 2, and an undivided axis adds nothing: the middle cell is
// slot 1 of the root and the leaf slot 2 of the middle cell.
TEST(OctreeRemove, PrunesEmptyCellsUpToButNotIncludingRoot)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    Octree* middle = root.GetChild(1);
    Divide(*middle, false, true, false);
    Node* n = pool.Make(Vec3(-5, -5, 0), 1);
    Octree* leaf = root.Insert(n);
    ASSERT_EQ(leaf, middle->m_children[2]);

    CaptureStderr();
    EXPECT_TRUE(leaf->Remove(n));
    EXPECT_EQ(GetCapturedStderr(), "");
    // The leaf went, then the middle cell (now unsplit and empty); the root stays.
    EXPECT_FALSE(root.m_issplit);
    // Pruning nulls the slots but keeps the vector at eight entries, so code that walks the
    // children has to test each pointer even in a cell that is no longer split.
    EXPECT_EQ(root.m_children.size(), 8u);
    EXPECT_TRUE(std::all_of(root.m_children.begin(), root.m_children.end(), [](Octree* c) { return !c; }));
    // Only the address is compared: the leaf has been pruned by now, so m_cell must not be
    // followed until the node is inserted again.
    EXPECT_EQ(n->m_cell, leaf) << "removal does not clear m_cell";
    EXPECT_VALID(root);
}

// The straddler spans y -1 to 1 across the middle cell's plane and is therefore held by the middle
// cell itself. Removing `n` takes the leaf away and unsplits the middle cell, but a cell with
// nodes of its own is kept, and so the root keeps its child and stays split.
TEST(OctreeRemove, PruningStopsAtCellThatStillHoldsNodes)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    Octree* middle = root.GetChild(1);
    Divide(*middle, false, true, false);
    Node* straddler = pool.Make(Vec3(-5, 0, 0), 1);
    Node* n = pool.Make(Vec3(-5, -5, 0), 1);
    EXPECT_EQ(root.Insert(straddler), middle);
    Octree* leaf = root.Insert(n);
    EXPECT_TRUE(leaf->Remove(n));
    EXPECT_EQ(root.m_children[1], middle);
    EXPECT_FALSE(middle->m_issplit);
    EXPECT_TRUE(root.m_issplit);
    EXPECT_VALID(root);
}

// The root has no parent to pass the request to, so the failure ends with the first warning line
// and a false result.
TEST(OctreeRemove, RootWithoutNodeWritesOneLineAndFails)
{
    NodePool pool;
    Octree root(nullptr);
    Node* n = pool.Make(Vec3(0, 0, 0), 1);
    CaptureStderr();
    EXPECT_FALSE(root.Remove(n));
    EXPECT_EQ(GetCapturedStderr(), "Warning: octree " + Address(&root) + " tried to remove node " + Address(n) +
                                       " which it doesn't contain\n");
}

// The node is asked of a child although the root holds it. The child warns, names the cell where
// the node belongs and passes the removal up, where it succeeds. `below` gives the child a node of
// its own, which must survive the detour.
TEST(OctreeRemove, FallsBackToParentWithThreeLines)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    Node* below = pool.Make(Vec3(-5, 0, 0), 1);
    Octree* child = root.Insert(below);
    Node* straddler = pool.Make(Vec3(0, 0, 0), 1);
    root.Insert(straddler);

    CaptureStderr();
    EXPECT_TRUE(child->Remove(straddler));
    EXPECT_EQ(GetCapturedStderr(), "Warning: octree " + Address(child) + " tried to remove node " +
                                       Address(straddler) + " which it doesn't contain\n" +
                                       "Parent says it should be in " + Address(&root) + "\nTrying parent\n");
    EXPECT_TRUE(root.m_nodes.empty());
    EXPECT_EQ(child->m_nodes.count(below), 1u);
}

// The stranger was never inserted, so the cell named in the second line comes from its position: x
// -6 to -4 is on the low side, which is the child itself. The root then fails as well and, having
// no parent, adds only its own warning.
TEST(OctreeRemove, FallbackReportsEveryFailingLevel)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    Node* below = pool.Make(Vec3(-5, 0, 0), 1);
    Octree* child = root.Insert(below);
    Node* stranger = pool.Make(Vec3(-5, 0, 0), 1); // held by nobody

    CaptureStderr();
    EXPECT_FALSE(child->Remove(stranger));
    std::string expected = "Warning: octree " + Address(child) + " tried to remove node " + Address(stranger) +
                           " which it doesn't contain\n" + "Parent says it should be in " + Address(child) +
                           "\nTrying parent\n" + "Warning: octree " + Address(&root) + " tried to remove node " +
                           Address(stranger) + " which it doesn't contain\n";
    EXPECT_EQ(GetCapturedStderr(), expected);
}

// A caller that moves a node before removing it passes the old position and radius, since the
// cells' boxes were computed from those. Here the old box spans x -11 to -9 and supplied the
// root's maximum of -9. Once it is gone, `other` is outermost with -15 + 0.5 = -14.5.
TEST(OctreeRemove, OldBoxDecidesWhichAncestorsGoStale)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    Node* far = pool.Make(Vec3(-20, 0, 0), 1);
    Node* mover = pool.Make(Vec3(-10, 0, 0), 1);
    Node* other = pool.Make(Vec3(-15, 0, 0), 0.5f);
    root.Insert(far);
    Octree* cell = root.Insert(mover);
    root.Insert(other);
    root.UpdateBounds();
    ASSERT_EQ(root.m_max.x, -9);

    // Moved far inside the box, but its old box touched the root's max face.
    Vec3 oldpos = mover->m_pos;
    // The setter also refreshes the copy of the box that the cell keeps, so the removal can find
    // the node moved while it is still listed.
    mover->SetPosition(Vec3(-15, 0, 0));
    EXPECT_TRUE(cell->Remove(mover, oldpos, 1));
    EXPECT_FALSE(root.m_boundsvalid);
    Vec3 min, max;
    root.GetBounds(min, max, false);
    EXPECT_EQ(max.x, -14.5f);
}

TEST(OctreeRemove, FallbackInvalidatesWithCurrentBox)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    Octree* child = root.Insert(pool.Make(Vec3(-5, 0, 0), 1));
    // Radius 3 stretches the root's box to -3 and 3 in y and z. The straddler, at -1 to 1, then
    // meets the box only at the max x face, and that face alone decides whether the root goes
    // stale.
    root.Insert(pool.Make(Vec3(-20, 0, 0), 3));
    Node* straddler = pool.Make(Vec3(0, 0, 0), 1); // its box is the root's max x face
    root.Insert(straddler);
    root.UpdateBounds();
    ASSERT_EQ(root.m_max.x, 1.0f);

    // Asked of the wrong cell with an old box strictly inside every box: the
    // cell that does hold it must still go stale for the box it has now.
    StderrCapture warnings;
    EXPECT_TRUE(child->Remove(straddler, Vec3(-10, 0, 0), 0.5f));
    EXPECT_NE(warnings.Take().find("Trying parent\n"), std::string::npos) << "found through the fallback";
    Vec3 min, max;
    root.GetBounds(min, max, false);
    // With the straddler gone the outermost node is the one at -5 with radius 1, hence -4. A root
    // still marked valid would have answered 1.
    EXPECT_EQ(max.x, -4.0f);
    EXPECT_VALID(root);
}

// Nodes of radius 1 with one coordinate list per axis: straddlers at 0, the
// rest at -4, -2 and +2 so that the mean of the maximum corners is exactly the
// origin. `k` nodes straddle that axis's plane.
std::vector<float> AxisCoordinates(int k)
{
    // With radius 1 the maximum corners average 0 when the 24 coordinates sum to -24. For k = 2
    // there are 22 others: 17 at -2 and 5 at +2 give -34 + 10 = -24. Holds for k up to 13; beyond
    // that the low nodes alone overfill the list.
    int n = 24 - k;
    std::vector<float> c(k, 0.0f);
    int low = (n % 2 == 0) ? (n + 12) / 2 : (n + 9) / 2;
    // An odd number of nodes at -2 and +2 cannot reach the sum, so one goes to -4. For k = 3: -4,
    // then 15 at -2 and 5 at +2, which is -4 - 30 + 10 = -24.
    if (n % 2)
        c.push_back(-4);
    for (int i = 0; i < low; ++i)
        c.push_back(-2);
    while ((int)c.size() < 24)
        c.push_back(2);
    return c;
}

TEST(OctreeSplit, AxisRuleFollowsStraddleCounts)
{
    // The counts say how many nodes straddle each axis's plane, the flags which axes must divide.
    // The rule is not symmetric: in {2, 3, 9} y divides although x has fewer straddlers, but in
    // {2, 9, 3} z does not, although it has fewer than y.
    struct Case
    {
        int cx, cy, cz;
        bool x, y, z;
    } cases[] = {
        {2, 3, 9, true, true, false},  // y joins x because cy <= cz
        {3, 2, 9, false, true, false}, // x only when smallest
        {5, 5, 5, true, true, true},   // ties divide along every tied axis
        {9, 3, 2, false, false, true},
        {2, 9, 3, true, false, false},
        {4, 4, 9, true, true, false},
    };
    for (const Case& c : cases)
    {
        NodePool pool;
        Octree root(nullptr);
        std::vector<float> xs = AxisCoordinates(c.cx), ys = AxisCoordinates(c.cy), zs = AxisCoordinates(c.cz);
        // 7 and 11 share no factor with 24, so each index runs through its whole list once. The
        // straddle counts and the mean stay as built, while the straddlers of the three axes fall
        // on different nodes.
        for (int i = 0; i < 24; ++i)
            root.Insert(pool.Make(Vec3(xs[i], ys[(i * 7) % 24], zs[(i * 11) % 24]), 1));
        root.DoSplit();
        EXPECT_EQ(root.m_splitpoint, Vec3(0, 0, 0));
        EXPECT_EQ(root.m_splitx, c.x) << c.cx << " " << c.cy << " " << c.cz;
        EXPECT_EQ(root.m_splity, c.y) << c.cx << " " << c.cy << " " << c.cz;
        EXPECT_EQ(root.m_splitz, c.z) << c.cx << " " << c.cy << " " << c.cz;
        EXPECT_VALID(root);
    }
}

// Float sums depend on their order: the split point is the same whatever
// order the cell happens to store its nodes in.
TEST(OctreeSplit, SplitPointSumsInAddressOrder)
{
    NodePool pool;
    std::vector<Node*> nodes;
    for (int i = 0; i < 24; ++i)
        nodes.push_back(pool.Make(Vec3(0, 0, 0), 0.5f));
    std::sort(nodes.begin(), nodes.end());
    // By address: 1e8, -1e8, then ones, which a running sum near 1e8 loses.
    for (int i = 0; i < 24; ++i)
    {
        float corner = i == 0 ? 1e8f : i == 1 ? -1e8f : 1.0f;
        // Writing m_pos directly is allowed here because no cell lists these nodes yet; the copies
        // are made on insertion.
        nodes[i]->m_pos = Vec3(corner - 0.5f, (float)(i % 5), 0);
    }
    // Floats near 1e8 are 8 apart. Ascending, the two large values cancel first and the 22 ones
    // add up to 22. Descending, the ones come first, -1e8 + 22 rounds to -1e8 + 24, and the sum
    // ends at 24.
    float ascending = 0, descending = 0;
    for (int i = 0; i < 24; ++i)
    {
        ascending += nodes[i]->m_pos.x + 0.5f;
        descending += nodes[23 - i]->m_pos.x + 0.5f;
    }
    ASSERT_NE(ascending, descending) << "the fixture must depend on the order";

    Octree root(nullptr);
    for (int i = 23; i >= 0; --i)
        root.Insert(nodes[i]); // stored in descending address order
    root.DoSplit();
    // The comparison is exact, so the expected value multiplies by the rounded reciprocal;
    // dividing by 24 can differ in the last bit.
    EXPECT_EQ(root.m_splitpoint.x, ascending * (1.0f / 24));
}

// A split needs both 24 nodes and a query that permits it; the insertion of the last node does not
// trigger it. The alternating radii put the z plane at 46 / 24, about 1.92, which the 11 nodes of
// radius 3 cross, so z is not the axis to divide.
TEST(OctreeSplit, TwentyThreeNodesStayTwentyFourthSplits)
{
    NodePool pool;
    Octree root(nullptr);
    for (int i = 0; i < 23; ++i)
        root.Insert(pool.Make(Vec3((float)(i * 10 - 115), (float)((i % 5) * 10 - 20), 0), 1.0f + 2 * (i % 2)));
    Vec3 min, max;
    root.GetBounds(min, max, true);
    EXPECT_FALSE(root.m_issplit);
    root.Insert(pool.Make(Vec3(300, 300, 0), 1));
    root.GetBounds(min, max, false);
    EXPECT_FALSE(root.m_issplit) << "no split without permission";
    root.GetBounds(min, max, true);
    EXPECT_TRUE(root.m_issplit);
    EXPECT_EQ(root.m_children.size(), 8u);
    EXPECT_LT(root.m_nodes.size(), 24u);
    std::vector<Node*> kept;
    EXPECT_EQ(root.GetNodes(kept), (int)root.m_nodes.size());
    for (Node* n : kept)
        EXPECT_EQ(root.ChildIndex(n->m_pos, n->m_radius), -1) << "only nodes on a plane stay";
    EXPECT_VALID(root);
}

// In a flat world the z plane lies at the mean radius, here 330 / 60 = 5.5. The 30 nodes with
// radius 6 or more cross it, far more than cross the x or y plane, so z stays undivided.
TEST(OctreeSplit, FlatWorldSplitsAsQuadtree)
{
    NodePool pool;
    Octree root(nullptr);
    float radiusSum = 0;
    for (int i = 0; i < 60; ++i)
    {
        float r = 1.0f + (float)(i % 10);
        radiusSum += r;
        root.Insert(pool.Make(Vec3((float)((i * 37) % 1000 - 500), (float)((i * 91) % 1000 - 500), 0), r));
    }
    root.UpdateBounds();
    Vec3 min, max;
    Vec3 before = root.m_max;
    root.GetBounds(min, max, true);
    ASSERT_TRUE(root.m_issplit);
    EXPECT_NEAR(root.m_splitpoint.z, radiusSum / 60, 1e-4);
    EXPECT_FALSE(root.m_splitz);
    EXPECT_TRUE(root.m_splitx || root.m_splity);
    EXPECT_EQ(root.m_max, before) << "the parent's box is left as it was";
    for (Octree* child : root.m_children)
    {
        if (!child)
            continue;
        EXPECT_TRUE(child->m_boundsvalid);
        // Starts inverted, so that the first node sets every side. The positions have z = 0, which
        // leaves -radius and +radius as the z extent.
        Vec3 cmin(1e9f, 1e9f, 1e9f), cmax(-1e9f, -1e9f, -1e9f);
        for (Node* n : child->m_nodes)
        {
            cmin = Vec3(std::min(cmin.x, n->m_pos.x - n->m_radius), std::min(cmin.y, n->m_pos.y - n->m_radius),
                        std::min(cmin.z, -n->m_radius));
            cmax = Vec3(std::max(cmax.x, n->m_pos.x + n->m_radius), std::max(cmax.y, n->m_pos.y + n->m_radius),
                        std::max(cmax.z, n->m_radius));
        }
        EXPECT_EQ(child->m_min, cmin) << "child boxes are tight";
        EXPECT_EQ(child->m_max, cmax);
    }
    EXPECT_VALID(root);
}

// Equal radii put the z plane at 1, exactly on every node's upper face. Touching does not count as
// straddling when the axes are chosen, so z divides, yet a touching node may not descend. The cell
// ends up split with all 24 nodes still its own and no child made.
TEST(OctreeSplit, AllNodesTouchingPlaneCreateNoChild)
{
    NodePool pool;
    Octree root(nullptr);
    for (int i = 0; i < 24; ++i)
        root.Insert(pool.Make(Vec3((float)(i * 50), (float)((i * 7) % 13) * 40, 0), 1));
    Vec3 min, max;
    root.GetBounds(min, max, true);
    ASSERT_TRUE(root.m_issplit);
    EXPECT_EQ(root.m_splitpoint.z, 1.0f);
    EXPECT_TRUE(root.m_splitz);
    EXPECT_EQ(root.m_nodes.size(), 24u);
    EXPECT_EQ(root.m_children.size(), 8u);
    EXPECT_TRUE(std::all_of(root.m_children.begin(), root.m_children.end(), [](Octree* c) { return !c; }));
    root.GetBounds(min, max, true); // already split: stays as it is
    EXPECT_EQ(root.m_nodes.size(), 24u);
}

TEST(OctreeSplit, EmptiedChildrenUnsplitAndNextQuerySplitsAgain)
{
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> all;
    for (int i = 0; i < 40; ++i)
        all.push_back(pool.Make(Vec3((float)((i * 53) % 400 - 200), (float)((i * 29) % 400 - 200), 0), 1.0f + 2 * (i % 2)));
    for (Node* n : all)
        root.Insert(n);
    Vec3 min, max;
    root.GetBounds(min, max, true);
    ASSERT_TRUE(root.m_issplit);
    ASSERT_FALSE(root.m_splitz);
    // Remembers the root's own nodes so that the loop removes only those that went down. That
    // empties the children one after another, and the last one to be pruned unsplits the root.
    std::set<Node*> stayed(root.m_nodes.begin(), root.m_nodes.end());
    for (Node* n : all)
    {
        if (!stayed.count(n))
        {
            EXPECT_TRUE(n->m_cell->Remove(n));
        }
    }
    EXPECT_FALSE(root.m_issplit);
    EXPECT_EQ(std::set<Node*>(root.m_nodes.begin(), root.m_nodes.end()), stayed);

    // Refill with nodes around a different centre; the next split follows them.
    for (int i = 0; i < 30; ++i)
        root.Insert(pool.Make(Vec3(1000.0f + (float)(i * 10), 500.0f + (float)((i * 7) % 30), 0), 1.0f + 2 * (i % 2)));
    // The 30 new nodes are enough for a split by themselves, however many of the old ones stayed.
    Vec3 oldSplit = root.m_splitpoint;
    root.GetBounds(min, max, true);
    EXPECT_TRUE(root.m_issplit);
    EXPECT_NE(root.m_splitpoint, oldSplit);
    EXPECT_VALID(root);
}

// The flag is set by hand to reach DoSplit's precondition directly. EXPECT_DEATH runs the call in
// a child process and matches the text of the failed assertion, so rewording that condition breaks
// this test.
TEST(OctreeSplitDeathTest, SplittingSplitCellAsserts)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    Octree root(nullptr);
    root.m_issplit = true;
    EXPECT_DEATH(root.DoSplit(), "!m_issplit");
#endif
}

} // namespace

// A cell keeps a copy of each node's box; the setters keep it right. A
// direct write to m_pos or m_radius of a listed node is caught: Validate
// names it in every build, and the next operation that reads that cell's
// boxes stops the program in builds that keep assertions, instead of a
// query that silently uses the old box.
TEST(OctreeCopies, SettersKeepTheCopiesAndADirectWriteIsCaught)
{
    NodePool pool;
    Octree root(nullptr);
    Node* a = pool.Make(Vec3(0, 0, 0), 1);
    Node* b = pool.Make(Vec3(5, 0, 0), 2);
    root.Insert(a);
    root.Insert(b);
    b->SetPosition(Vec3(50, 0, 0)); // moved without re-placing, through the setter
    // Raises the radius to 4, not by 4: the recomputed maximum below is 50 + 4 = 54.
    b->GrowRadius(4);
    Vec3 min, max;
    // Marked stale by hand so that GetBounds has to recompute from the copies instead of returning
    // the stored box.
    root.m_boundsvalid = false;
    root.GetBounds(min, max, false);
    EXPECT_EQ(max.x, 54.0f) << "the recomputed box reads the node as it is now";
    std::string problem;
    EXPECT_TRUE(root.Validate(&problem)) << problem;

    a->m_pos = Vec3(-30, 0, 0); // written directly while listed
    EXPECT_FALSE(root.Validate(&problem));
    EXPECT_NE(problem.find("written directly"), std::string::npos) << problem;
#ifndef NDEBUG
    // The removal is attempted in a child process only, so `a` is still listed here afterwards.
    EXPECT_DEATH(root.Remove(a), "written directly");
#endif
#ifdef OCTREE_ENGINE_CHECK_COPIES
    root.m_boundsvalid = false;
    EXPECT_DEATH(root.GetBounds(min, max, false), "written directly");
#endif
    // Has to come before the removals below: with the copy out of date, Remove would stop the
    // program wherever assertions are kept.
    a->SetPosition(Vec3(-30, 0, 0)); // the setter brings the copy up to date
    root.UpdateBounds();
    // `min` still holds the answer of the earlier query, with `a` at 0, while the root's own box
    // has followed it to -30 - 1 = -31.
    EXPECT_EQ(min.x, -1.0f);
    EXPECT_EQ(root.m_min.x, -31.0f);
    EXPECT_TRUE(root.Validate(&problem)) << problem;
    root.Remove(a);
    root.Remove(b);
}
