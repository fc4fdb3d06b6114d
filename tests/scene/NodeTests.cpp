// Scene nodes: lifecycle, records, children and the octree map, placement and transforms.
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace octree_engine;

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

// The warning tests compare the whole message, so an address has to be written just as a stream
// writes a pointer.
std::string Address(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

// True when the node's octree holds `child` somewhere.
bool Holds(const Octree* cell, const Node* child)
{
    // The set is keyed by non-const pointers, so the cast is needed for the lookup; the node
    // itself is not touched.
    if (cell->m_nodes.count(const_cast<Node*>(child)))
        return true;
    for (const Octree* c : cell->m_children)
    {
        // A child slot may be null, in a cell that is not split or has nothing there, so it is
        // tested before the descent.
        if (c && Holds(c, child))
            return true;
    }
    return false;
}

// Three samples lie at the origin and the last at (radius, 0, 0), so the farthest sample, and with
// it the image's radius, is exactly the value passed in. ComputeDerived runs after the pixels are
// written because it works from them.
GeoImage MakeImage(float radius)
{
    GeoImage image(2, 2);
    for (int i = 0; i < 4; ++i)
        image.m_pixels[i] = GeoPixel(Vec3(i == 3 ? radius : 0, 0, 0), Vec3(0, 0, 1), 0, 0);
    image.ComputeDerived(false);
    return image;
}

TEST(NodeLifecycle, DefaultsWithAndWithoutImage)
{
    GeoImage image = MakeImage(2.5f);
    Node plain, nullImage(nullptr), shown(&image);
    for (Node* n : {&plain, &nullImage})
    {
        EXPECT_EQ(n->GetRadius(true), 0.0f);
        EXPECT_EQ(n->GetRadius(false), 0.0f);
        EXPECT_EQ(n->m_image, nullptr);
        EXPECT_EQ(n->m_pos, Vec3(0, 0, 0));
        EXPECT_EQ(n->m_dir, Vec3(0, 0, 1));
        EXPECT_EQ(n->m_up, Vec3(0, 1, 0));
        // A node owns an empty octree for its future children from the start. m_cell is the other
        // side of that link, the cell of a parent's octree that holds this node, and stays null
        // until there is a parent.
        ASSERT_NE(n->m_octree, nullptr);
        EXPECT_EQ(n->m_octree->m_parent, nullptr);
        EXPECT_TRUE(n->m_octree->m_nodes.empty());
        EXPECT_EQ(n->m_cell, nullptr);
        EXPECT_EQ(n->m_parent, nullptr);
    }
    EXPECT_EQ(shown.GetRadius(true), 2.5f);
    // GetRadius(true) gives the grown radius and GetRadius(false) the image's own, so growing to 7
    // changes the first and leaves the second at 2.5.
    shown.GrowRadius(7);
    EXPECT_EQ(shown.GetRadius(true), 7.0f);
    EXPECT_EQ(shown.GetRadius(false), 2.5f);
}

TEST(NodeLifecycle, RecordsAndValiditySet)
{
    Node n;
    // The order matters: GetRecords creates an empty list under a key it doesn't find, so
    // HasRecords has to be asked first. Asked again afterwards it is still false, since it goes by
    // the records in the list and not by the key.
    EXPECT_FALSE(n.HasRecords(4));
    EXPECT_EQ(n.m_records.count(4), 0u) << "HasRecords never creates a key";
    EXPECT_TRUE(n.GetRecords(4).empty());
    EXPECT_EQ(n.m_records.count(4), 1u);
    EXPECT_FALSE(n.HasRecords(4));

    int cache = 0;
    // m_valid holds addresses of caches that are up to date with the node. Any address will do
    // here; the test only needs an entry that a change to the node must drop.
    n.m_valid.insert(&cache);
    NodeRecord r = {1, 2, {3, 4, 5, 6}};
    n.AddRecord(4, r);
    // Equal records are not merged: adding the same one twice gives two entries.
    n.AddRecord(4, r);
    EXPECT_TRUE(n.m_valid.empty());
    EXPECT_TRUE(n.HasRecords(4));
    EXPECT_EQ(n.GetRecords(4).size(), 2u);
    EXPECT_EQ(n.GetRecordMap().at(4)[1].m_data[3], 6.0f);
}

// The children outlive their parent (the sanitizer build checks the parent's
// cells are freed and nothing reads them), off the books of the octree that
// was freed: a new parent indexes and releases them as any other child.
TEST(NodeLifecycle, DeletingParentLeavesChildrenAliveAndReusable)
{
    Node child;
    child.m_pos = Vec3(1, 0, 0);
    auto* parent = new Node();
    parent->AddChild("c", &child);
    delete parent;
    EXPECT_EQ(child.m_pos, Vec3(1, 0, 0));
    // A count of 0 and a slot of -1 are the state of a node that no octree holds. Values left from
    // the freed octree would mislead the next parent that indexes or releases this child.
    EXPECT_EQ(child.m_cellcount, 0);
    EXPECT_EQ(child.m_cellslot, -1);

    Node adopter;
    // The capture spans both adding and removing, so a warning about a child missing from the
    // octree map would fail the test.
    CaptureStderr();
    adopter.AddChild("c", &child);
    EXPECT_EQ(child.m_cell, adopter.m_octree);
    EXPECT_EQ(child.m_cellcount, 1);
    EXPECT_TRUE(adopter.RemoveChild("c"));
    EXPECT_FALSE(Holds(adopter.m_octree, &child));
    EXPECT_EQ(child.m_cellcount, 0);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// A child destroyed while indexed leaves its parent's octree.
TEST(NodeLifecycle, DeletedChildLeavesParentsOctree)
{
    // Locals are destroyed in reverse order, so stays goes first and can still take itself out of
    // the octree of a living parent.
    Node parent, stays;
    stays.m_pos = Vec3(0, 2, 0);
    auto* goes = new Node();
    goes->m_pos = Vec3(3, 0, 0);
    parent.AddChild("goes", goes);
    parent.AddChild("stays", &stays);
    delete goes;
    EXPECT_EQ(parent.m_octree->m_nodes.size(), 1u);
    EXPECT_TRUE(Holds(parent.m_octree, &stays));
    parent.m_childmap.erase("goes"); // the owner's part
    std::string problem;
    EXPECT_TRUE(parent.m_octree->Validate(&problem)) << problem;
}

TEST(NodeChildren, AddChildGrowsRadiusAndIndexesChild)
{
    Node parent, child;
    child.m_pos = Vec3(3, 4, 0);
    child.m_radius = 1;
    int cache = 0;
    parent.m_valid.insert(&cache);
    parent.AddChild("", &child);
    // The child's centre is 5 away, the length of (3, 4, 0), and its own radius adds 1. The empty
    // string is accepted as a name like any other.
    EXPECT_EQ(parent.m_radius, 6.0f);
    EXPECT_EQ(child.m_parent, &parent);
    EXPECT_EQ(child.m_cell, parent.m_octree);
    EXPECT_EQ(parent.m_childmap.at(""), &child);
    EXPECT_TRUE(parent.m_valid.empty());
    EXPECT_EQ(parent.m_cell, nullptr) << "a top-level node is not placed anywhere";

    // At the origin the child needs a radius of only 1, yet the parent keeps 6. The later move to
    // a distance of 10 needs 10 + 1 and widens it to 11.
    child.SetPosition(Vec3(0, 0, 0));
    EXPECT_EQ(parent.m_radius, 6.0f) << "moves only widen";
    EXPECT_TRUE(Holds(parent.m_octree, &child));
    child.SetPosition(Vec3(0, 10, 0));
    EXPECT_EQ(parent.m_radius, 11.0f);
}

TEST(NodeChildren, SameNameReplacesEntryButBothStayIndexed)
{
    Node parent, first, second;
    parent.AddChild("x", &first);
    // The second child takes over the name only. The first can no longer be found by name, but it
    // stays in the octree and keeps its parent link, so code that walks the octree still meets it.
    parent.AddChild("x", &second);
    EXPECT_EQ(parent.m_childmap.size(), 1u);
    EXPECT_EQ(parent.m_childmap.at("x"), &second);
    EXPECT_TRUE(Holds(parent.m_octree, &first));
    EXPECT_TRUE(Holds(parent.m_octree, &second));
    EXPECT_EQ(first.m_parent, &parent);
}

TEST(NodeChildren, ChildMovedMovesBetweenCells)
{
    Node parent;
    // Declared after the parent, the children are destroyed before it, while the octree they leave
    // still exists.
    std::vector<std::unique_ptr<Node>> kids;
    for (int i = 0; i < 30; ++i)
    {
        kids.emplace_back(new Node());
        // The children form a grid of six by five, 20 apart, from (-50, -40) to (50, 40), with
        // radii alternating between 1 and 3.
        kids.back()->m_pos = Vec3((float)(i % 6) * 20 - 50, (float)(i / 6) * 20 - 40, 0);
        kids.back()->m_radius = 1.0f + (float)(i % 2) * 2;
        parent.AddChild(std::to_string(i), kids.back().get());
    }
    Vec3 min, max;
    parent.m_octree->GetBounds(min, max, true);
    ASSERT_TRUE(parent.m_octree->m_issplit);
    Node* mover = kids[0].get();
    Octree* before = mover->m_cell;
    // The moved child has to start in a cell below the root; otherwise the move would not show
    // that a node leaves one cell for another.
    ASSERT_NE(before, parent.m_octree);
    mover->SetPosition(Vec3(500, 500, 0));
    EXPECT_TRUE(Holds(parent.m_octree, mover));
    EXPECT_NE(mover->m_cell, before);
    std::string problem;
    EXPECT_TRUE(parent.m_octree->Validate(&problem)) << problem;
    // The new place is about 707.1 from the origin, and child 0 has a radius of 1.
    EXPECT_GE(parent.m_radius, std::sqrt(500.0f * 500 * 2) + 1);
}

// The box a child had before a move decides which cached boxes go stale: the
// old one here touched the face of the octree's box, the new one lies inside.
TEST(NodeChildren, MovedChildStalesBoxItsOldPlaceTouched)
{
    Node parent, mover, big;
    mover.m_pos = Vec3(10, 0, 0);
    mover.m_radius = 1;
    big.m_radius = 2;
    parent.AddChild("mover", &mover);
    parent.AddChild("big", &big);
    Vec3 min, max;
    parent.m_octree->GetBounds(min, max, false);
    // The mover reaches x = 10 + 1, while the big child's radius of 2 sets the other faces.
    ASSERT_EQ(max, Vec3(11, 2, 2));

    // The new box runs from -0.5 to 1.5 in x and touches no face. Judged by the new box alone, the
    // cached maximum of 11 would wrongly look valid; only the old box, which reached 11, shows
    // that it is stale.
    mover.SetPosition(Vec3(0.5f, 0, 0));
    parent.m_octree->GetBounds(min, max, false);
    EXPECT_EQ(min, Vec3(-2, -2, -2));
    EXPECT_EQ(max, Vec3(2, 2, 2)) << "recomputed without the old place";
}

// A child whose radius grew is re-placed with the box it had: one strictly
// inside the octree's box leaves that box valid, merely widened.
TEST(NodeChildren, GrownChildReplacedWithOldRadius)
{
    Node grandparent, parent, wide, grandchild;
    parent.m_radius = 1;
    wide.m_pos = Vec3(3, 0, 0);
    wide.m_radius = 5;
    grandparent.AddChild("parent", &parent);
    grandparent.AddChild("wide", &wide);
    Vec3 min, max;
    grandparent.m_octree->GetBounds(min, max, false);
    // The parent spans -1 to 1 and the wide child -2 to 8 in x and -5 to 5 in y and z, so the wide
    // child alone sets every face.
    ASSERT_EQ(min, Vec3(-2, -5, -5));

    grandchild.m_pos = Vec3(6, 0, 0);
    parent.AddChild("c", &grandchild);
    ASSERT_EQ(parent.m_radius, 6.0f);
    EXPECT_TRUE(grandparent.m_octree->m_boundsvalid) << "the old box [-1, 1] touched no face";
    // The fields are read directly, because GetBounds could recompute a stale box and hide the
    // difference. Joining the parent's new box, -6 to 6 on each axis, to the old one gives these
    // corners.
    EXPECT_EQ(grandparent.m_octree->m_min, Vec3(-6, -6, -6));
    EXPECT_EQ(grandparent.m_octree->m_max, Vec3(8, 6, 6));
}

TEST(NodeChildren, ChildMovedWithoutCellWarnsThenInserts)
{
    Node parent, child;
    child.m_pos = Vec3(2, 0, 0);
    child.m_radius = 1;
    CaptureStderr();
    // The last two arguments are the position and radius the child had before. It was never added,
    // so it has no cell to leave: the call warns, then indexes it and widens the parent to 2 + 1.
    parent.ChildMoved(&child, Vec3(0, 0, 0), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "Warning: node " + Address(&parent) + " couldn't find child " + Address(&child) + " in octree map\n");
    EXPECT_EQ(child.m_cell, parent.m_octree);
    EXPECT_EQ(parent.m_radius, 3.0f);
}

TEST(NodeChildren, RemoveChildRecomputesRadius)
{
    GeoImage image = MakeImage(2);
    Node parent(&image), near, far;
    near.m_pos = Vec3(0, 3, 0);
    far.m_pos = Vec3(0, 0, 20);
    far.m_radius = 5;
    parent.AddChild("near", &near);
    parent.AddChild("far", &far);
    // The far child decides at 20 + 5. Unlike a move, a removal measures again what is left: the
    // near child at 3 outweighs the image's 2, and once it is gone the image alone decides.
    EXPECT_EQ(parent.m_radius, 25.0f);
    EXPECT_TRUE(parent.RemoveChild("far"));
    EXPECT_EQ(parent.m_childmap.count("far"), 0u);
    EXPECT_FALSE(Holds(parent.m_octree, &far));
    EXPECT_EQ(parent.m_radius, 3.0f);
    EXPECT_TRUE(parent.RemoveChild("near"));
    EXPECT_EQ(parent.m_radius, 2.0f) << "the image still needs covering";
    EXPECT_EQ(far.m_parent, &parent) << "the removed child keeps its links";

    CaptureStderr();
    // An unknown name is reported by the return value as well as by a warning.
    EXPECT_FALSE(parent.RemoveChild("ghost"));
    EXPECT_EQ(GetCapturedStderr(), "Warning: node " + Address(&parent) + " requested to remove non-child ghost\n");
}

TEST(NodeChildren, RemoveChildWithoutCellWarnsAndStillRemoves)
{
    Node parent, child;
    parent.m_childmap["lost"] = &child; // in the map, never indexed
    CaptureStderr();
    // The return value tells whether the name was in the map, so a child missing only from the
    // octree still counts as removed.
    EXPECT_TRUE(parent.RemoveChild("lost"));
    EXPECT_EQ(GetCapturedStderr(), "Warning: node " + Address(&parent) + " couldn't find child lost(" +
                                       Address(&child) + ") in octree map\n");
    EXPECT_TRUE(parent.m_childmap.empty());
}

TEST(NodeChildren, GrowthTravelsOneLevelUp)
{
    Node grandparent, parent, child;
    parent.m_pos = Vec3(10, 0, 0);
    grandparent.AddChild("p", &parent);
    EXPECT_EQ(grandparent.m_radius, 10.0f);

    // The parent's radius grows, so the grandparent re-places and widens for it.
    child.m_pos = Vec3(0, 5, 0);
    parent.AddChild("c", &child);
    EXPECT_EQ(parent.m_radius, 5.0f);
    // The parent lies 10 away and now has a radius of 5, which makes 15.
    EXPECT_EQ(grandparent.m_radius, 15.0f);
    EXPECT_EQ(parent.m_cell, grandparent.m_octree);

    // Moving the grandchild widens the parent only.
    child.SetPosition(Vec3(0, 50, 0));
    // The parent's growth to 50 is not passed on by this move: covering it would take 10 + 50, yet
    // the grandparent stays at 15. Code that changes how growth travels has to keep this
    // difference between adding a child and moving one.
    EXPECT_EQ(parent.m_radius, 50.0f);
    EXPECT_EQ(grandparent.m_radius, 15.0f);
}

TEST(NodeChildren, NanExtentNeverShrinksRadius)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Node parent, wanderer, other;
    wanderer.m_pos = Vec3(3, 0, 0);
    other.m_pos = Vec3(0, 2, 0);
    parent.AddChild("wanderer", &wanderer);
    parent.AddChild("other", &other);
    // Going out to 10 and back leaves a radius that no child needs any more. A recomputation
    // during the steps below would therefore show up as a smaller value.
    wanderer.SetPosition(Vec3(10, 0, 0));
    wanderer.SetPosition(Vec3(3, 0, 0));
    ASSERT_EQ(parent.m_radius, 10.0f) << "moves only widen";

    // Every ordered comparison with NaN is false, so a maximum can keep either operand depending
    // on how it is written. The radius must come through unchanged.
    other.SetPosition(Vec3(nan, 0, 0));
    EXPECT_EQ(parent.m_radius, 10.0f) << "a NaN extent must not shrink the radius";
    parent.GrowRadius(nan);
    EXPECT_EQ(parent.m_radius, 10.0f);
    EXPECT_TRUE(Holds(parent.m_octree, &other)) << "still indexed";

    // Recomputation measures the children it can and passes over the other.
    EXPECT_TRUE(parent.RemoveChild("wanderer"));
    // Only the child with the NaN position is left. It is skipped, so the result is 0 and not NaN.
    EXPECT_EQ(parent.m_radius, 0.0f);
}

TEST(NodePlacement, TopLevelSetPositionTouchesNoOctree)
{
    Node n;
    int cache = 0;
    n.m_valid.insert(&cache);
    CaptureStderr();
    // Without a parent there is no octree to update and nothing to warn about, but the node's own
    // caches still go stale.
    n.SetPosition(Vec3(1, 2, 3));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(n.m_pos, Vec3(1, 2, 3));
    EXPECT_TRUE(n.m_valid.empty());
    EXPECT_EQ(n.m_cell, nullptr);
}

TEST(NodePlacement, SetImageOnlyGrowsAndReplaces)
{
    // The images are declared before the nodes that point to them, so they are destroyed after
    // them.
    GeoImage big = MakeImage(8), small = MakeImage(1);
    Node parent, child;
    child.m_pos = Vec3(5, 0, 0);
    parent.AddChild("c", &child);
    child.SetImage(&big);
    EXPECT_EQ(child.m_radius, 8.0f);
    EXPECT_EQ(parent.m_radius, 13.0f);
    child.SetImage(&small);
    // The smaller image replaces the larger one, as GetRadius(false) shows, but the node's radius
    // stays at the largest it has needed.
    EXPECT_EQ(child.m_radius, 8.0f);
    EXPECT_EQ(child.GetRadius(false), 1.0f);
    int cache = 0;
    parent.m_valid.insert(&cache);
    CaptureStderr();
    child.SetImage(nullptr);
    EXPECT_EQ(GetCapturedStderr(), "") << "re-placed through its recorded cell";
    EXPECT_TRUE(parent.m_valid.empty()) << "detaching still re-places the child in its parent";
    EXPECT_EQ(child.m_radius, 8.0f);
    EXPECT_TRUE(Holds(parent.m_octree, &child));
}

// Rz(c) * Rx(a) * Ry(b) applied to v, in double precision, as an independent reference.
Vec3 Rotate(double a, double b, double c, Vec3 v)
{
    double d = 3.14159265358979323846 / 180;
    a *= d, b *= d, c *= d;
    double x = v.x, y = v.y, z = v.z;
    // The rightmost rotation acts first, so each line works on the result of the one before. With
    // a = 90 and the others 0, (0, 0, 1) becomes (0, -1, 0) and (0, 1, 0) becomes (0, 0, 1).
    double x1 = std::cos(b) * x + std::sin(b) * z, z1 = -std::sin(b) * x + std::cos(b) * z; // about y
    double y2 = std::cos(a) * y - std::sin(a) * z1, z2 = std::sin(a) * y + std::cos(a) * z1;  // about x
    double x3 = std::cos(c) * x1 - std::sin(c) * y2, y3 = std::sin(c) * x1 + std::cos(c) * y2; // about z
    return Vec3((float)x3, (float)y3, (float)z2);
}

TEST(NodePlacement, RotationComposesZXY)
{
    // Turns about a single axis check signs and axes but come out the same in any order. Only the
    // last two rows, which mix all three angles, can tell this order from another.
    const float angles[][3] = {{0, 0, 0}, {90, 0, 0}, {0, 90, 0}, {0, 0, 90}, {30, 45, 60}, {-120, 10, 200}};
    for (const auto& ang : angles)
    {
        Node n;
        n.SetRotation(Vec3(ang[0], ang[1], ang[2]));
        Vec3 dir = Rotate(ang[0], ang[1], ang[2], Vec3(0, 0, 1));
        Vec3 up = Rotate(ang[0], ang[1], ang[2], Vec3(0, 1, 0));
        EXPECT_NEAR(n.m_dir.x, dir.x, 1e-5) << ang[0] << " " << ang[1] << " " << ang[2];
        EXPECT_NEAR(n.m_dir.y, dir.y, 1e-5);
        EXPECT_NEAR(n.m_dir.z, dir.z, 1e-5);
        EXPECT_NEAR(n.m_up.x, up.x, 1e-5);
        EXPECT_NEAR(n.m_up.y, up.y, 1e-5);
        EXPECT_NEAR(n.m_up.z, up.z, 1e-5);
    }
    Node n;
    // These values are written out by hand, so they hold the sign of the turn without leaning on
    // Rotate.
    n.SetRotation(Vec3(90, 0, 0));
    EXPECT_NEAR(n.m_dir.y, -1, 1e-6);
    EXPECT_NEAR(n.m_up.z, 1, 1e-6);
}

TEST(NodePlacement, MatrixIsOrthonormalFrameWithTranslation)
{
    Node n;
    n.SetPosition(Vec3(1, 2, 3));
    std::vector<double> m = n.GetMatrix();
    // The matrix is stored by columns: elements 0 to 2, 4 to 6 and 8 to 10 are the x, y and z
    // axes, and 12 to 14 the position.
    const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    ASSERT_EQ(m.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m[i], identity[i], 1e-6) << i;

    n.SetRotation(Vec3(30, 45, 60));
    m = n.GetMatrix();
    Vec3 x((float)m[0], (float)m[1], (float)m[2]), y((float)m[4], (float)m[5], (float)m[6]),
        z((float)m[8], (float)m[9], (float)m[10]);
    EXPECT_NEAR(Dot(x, y), 0, 1e-5);
    EXPECT_NEAR(Dot(y, z), 0, 1e-5);
    EXPECT_NEAR(Length(x), 1, 1e-5);
    EXPECT_NEAR(z.x, n.m_dir.x, 1e-5);
    // A left-handed frame would give -z here. At these angles z.z is about 0.61, far enough from 0
    // for the sign to show.
    Vec3 handed = Cross(x, y);
    EXPECT_NEAR(handed.z, z.z, 1e-5) << "right-handed";
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(m[15], 1);
}

TEST(NodePlacement, MatrixDegenerateFrames)
{
    // The directions have lengths 2, 0 and 5, so the axes must also be normalised. In the first
    // case up has no part across the direction, and the x axis takes its place as y; in the last,
    // with no up at all, the y axis does.
    struct Case
    {
        Vec3 dir, up, x, y, z;
    } cases[] = {
        {{0, 2, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, // up parallel to dir
        {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, // no direction
        {{0, 0, 5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, // no up
    };
    for (const Case& c : cases)
    {
        Node n;
        // The vectors are written straight into the fields so that GetMatrix meets them
        // unnormalised.
        n.m_dir = c.dir;
        n.m_up = c.up;
        std::vector<double> m = n.GetMatrix();
        const Vec3 expected[3] = {c.x, c.y, c.z};
        for (int col = 0; col < 3; ++col)
        {
            EXPECT_NEAR(m[col * 4 + 0], expected[col].x, 1e-6) << "dir " << c.dir.y << " col " << col;
            EXPECT_NEAR(m[col * 4 + 1], expected[col].y, 1e-6) << "dir " << c.dir.y << " col " << col;
            EXPECT_NEAR(m[col * 4 + 2], expected[col].z, 1e-6) << "dir " << c.dir.y << " col " << col;
        }
        for (double v : m)
            EXPECT_FALSE(std::isnan(v));
    }
}

TEST(NodePlacement, MatrixIsOrthonormalForAnyFiniteDirection)
{
    // Squaring is where float fails on such lengths: 3e19 squared is 9e38, beyond the largest
    // float, and 1e-23 squared rounds to 0. A length taken that way would be infinite or lost,
    // though the direction itself is usable.
    const float big = 3e38f, tiny = 1e-45f; // largest range of float, smallest denormal
    struct Case
    {
        const char* name;
        Vec3 dir, up;
    } cases[] = {
        {"long", {1e19f, 2e19f, -3e19f}, {0, 1, 0}},
        {"longest", {big, -big, big}, {0, 1, 0}},
        {"short", {1e-23f, -2e-23f, 3e-23f}, {0, 1, 0}},
        {"denormal", {tiny, 0, 0}, {0, 1, 0}},
        {"short axis", {0, 0, 1e-30f}, {0, 1, 0}},
        {"long up", {1, 2, 3}, {0, 1e30f, 1}},
        {"long up, axis dir", {0, 0, 1}, {1e30f, 0, 0}},
        {"short up", {1, 2, 3}, {1e-30f, 0, 1e-31f}},
        {"up nearly along dir", {1, 1, 1}, {1, 1, 1.0001f}},
        {"up along a diagonal dir", {2, 2, 2}, {1, 1, 1}},
        {"up along dir", {0.6f, 0.8f, 0}, {3, 4, 0}},
        {"no up", {-3, 1, 2}, {0, 0, 0}},
        {"NaN up", {0, 1, 1}, {std::numeric_limits<float>::quiet_NaN(), 1, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Node n;
        n.m_dir = c.dir;
        n.m_up = c.up;
        std::vector<double> m = n.GetMatrix();
        Vec3 x((float)m[0], (float)m[1], (float)m[2]), y((float)m[4], (float)m[5], (float)m[6]),
            z((float)m[8], (float)m[9], (float)m[10]);
        EXPECT_NEAR(Dot(x, x), 1, 1e-6);
        EXPECT_NEAR(Dot(y, y), 1, 1e-6);
        EXPECT_NEAR(Dot(z, z), 1, 1e-6);
        EXPECT_NEAR(Dot(x, y), 0, 1e-6);
        EXPECT_NEAR(Dot(y, z), 0, 1e-6);
        EXPECT_NEAR(Dot(z, x), 0, 1e-6);
        Vec3 handed = Cross(x, y);
        EXPECT_NEAR(Dot(handed, z), 1, 1e-6) << "right-handed";
        // z points along the direction: compare in double, where the
        // direction's length is representable.
        double dx = c.dir.x, dy = c.dir.y, dz = c.dir.z;
        // In double even 3e38 squared, 9e76, and 1e-45 squared, 1e-90, are ordinary values.
        double length = std::sqrt(dx * dx + dy * dy + dz * dz);
        EXPECT_NEAR((z.x * dx + z.y * dy + z.z * dz) / length, 1, 1e-6);
        // y leans towards a usable up: the hint's part across z is kept.
        if (std::isfinite(c.up.x) && Length(Cross(c.up, z)) > 0)
        {
            EXPECT_GT(Dot(y, c.up), 0);
        }
    }
}

TEST(NodePlacement, MatrixOfUnusableDirectionIsIdentityRotation)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const Vec3 dirs[] = {{0, 0, 0}, {inf, 0, 0}, {1, nan, 0}};
    for (const Vec3& dir : dirs)
    {
        Node n;
        n.m_dir = dir;
        // An up along x shows that the hint is ignored together with the direction: y must still
        // come out as (0, 1, 0). The position is kept, and the comparison is exact because nothing
        // needs to be computed.
        n.m_up = Vec3(1, 0, 0);
        n.m_pos = Vec3(4, 5, 6);
        std::vector<double> m = n.GetMatrix();
        const double expected[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1};
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(m[i], expected[i]) << "dir " << dir.x << " " << dir.y << " element " << i;
    }
}

} // namespace
