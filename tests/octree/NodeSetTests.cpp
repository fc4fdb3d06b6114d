// The cell's node array must behave exactly as an ordered set of pointers,
// including when a caller lists one node in several cells.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace
{

TEST(NodeSet, MatchesOrderedSetUnderRandomUse)
{
    NodePool pool;
    std::vector<Node*> nodes;
    for (int i = 0; i < 40; ++i)
        nodes.push_back(pool.Make(Vec3((float)i, 0, 0), 1));
    Octree cells[3] = {Octree(nullptr), Octree(nullptr), Octree(nullptr)};
    std::set<Node*> model[3];
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step)
    {
        int c = (int)(rng() % 3);
        Node* n = nodes[rng() % nodes.size()];
        switch (rng() % 5)
        {
        case 0:
        case 1:
            // AddNode records the cell; a bare insert leaves m_cell elsewhere,
            // as when a caller lists a node in a second cell.
            if (rng() % 4)
                cells[c].AddNode(n);
            else
                cells[c].m_nodes.insert(n);
            model[c].insert(n);
            break;
        case 2:
        case 3:
            ASSERT_EQ(cells[c].m_nodes.erase(n), model[c].erase(n)) << "step " << step;
            break;
        default:
            ASSERT_EQ(cells[c].m_nodes.count(n), model[c].count(n)) << "step " << step;
            break;
        }
        if (step % 97 == 0)
        {
            for (int k = 0; k < 3; ++k)
            {
                ASSERT_EQ(cells[k].m_nodes.size(), model[k].size()) << "step " << step;
                ASSERT_EQ(cells[k].m_nodes.empty(), model[k].empty()) << "step " << step;
                // Storage order, holes skipped: the same nodes.
                std::set<Node*> stored;
                for (Node* n : cells[k].m_nodes.Unordered())
                {
                    if (n)
                    {
                        ASSERT_TRUE(stored.insert(n).second) << "step " << step;
                    }
                }
                ASSERT_EQ(stored, model[k]) << "step " << step;
                std::vector<Node*> got(cells[k].m_nodes.begin(), cells[k].m_nodes.end());
                ASSERT_EQ(got, std::vector<Node*>(model[k].begin(), model[k].end())) << "step " << step;
            }
        }
    }
}

// A removal leaves a hole and writes no other node's bookkeeping; the node
// inserted again into the cell it left takes its hole back, so a move that
// stays in its cell neither grows the array nor disturbs its order.
TEST(NodeSet, RemovalLeavesAHoleThatTheNodeTakesBack)
{
    NodePool pool;
    Octree cell(nullptr);
    std::vector<Node*> nodes;
    for (int i = 0; i < 6; ++i)
    {
        nodes.push_back(pool.Make(Vec3((float)i, 0, 0), 1));
        cell.AddNode(nodes.back());
    }
    std::vector<Node*> sorted(cell.m_nodes.begin(), cell.m_nodes.end());
    std::vector<int> slots;
    for (Node* n : nodes)
        slots.push_back(n->CellSlot());

    Node* moved = sorted[2];
    ASSERT_EQ(cell.m_nodes.erase(moved), 1u);
    EXPECT_EQ(cell.m_nodes.size(), 5u);
    EXPECT_EQ(cell.m_nodes.Unordered().size(), 6u);
    EXPECT_EQ(cell.m_nodes.Unordered()[2], nullptr);
    for (size_t i = 0; i < nodes.size(); ++i)
    {
        if (nodes[i] != moved)
        {
            EXPECT_EQ(nodes[i]->CellSlot(), slots[i]) << "node " << i;
        }
    }
    EXPECT_EQ(cell.m_nodes.count(moved), 0u);

    cell.AddNode(moved);
    EXPECT_EQ(cell.m_nodes.Unordered().size(), 6u);
    EXPECT_EQ(cell.m_nodes.Unordered()[2], moved);
    EXPECT_EQ(std::vector<Node*>(cell.m_nodes.begin(), cell.m_nodes.end()), sorted);
    EXPECT_VALID(cell);
}

// A node destroyed while its cell still lists it leaves the cell: the cell
// goes on working with the others.
TEST(NodeSet, DestroyedNodeLeavesItsCell)
{
    NodePool pool;
    Octree root(nullptr);
    Node* keep[3] = {pool.Make(Vec3(1, 0, 0), 1), pool.Make(Vec3(2, 0, 0), 1), pool.Make(Vec3(3, 0, 0), 1)};
    Node* doomed = new Node();
    root.Insert(keep[0]);
    root.Insert(doomed);
    root.Insert(keep[1]);
    root.Insert(keep[2]);
    delete doomed;
    EXPECT_EQ(root.m_nodes.size(), 3u);
    StderrCapture warnings;
    EXPECT_TRUE(root.Remove(keep[0]));
    EXPECT_EQ(std::vector<Node*>(root.m_nodes.begin(), root.m_nodes.end()),
              (keep[1] < keep[2] ? std::vector<Node*>{keep[1], keep[2]} : std::vector<Node*>{keep[2], keep[1]}));
    EXPECT_EQ(warnings.Take(), "");
    EXPECT_VALID(root);
}

// The hole a node remembers may hold, after a sort and a compaction moved
// other nodes about, a place that is wrong for it: refilled there, the set is
// out of order and must be sorted again before it is iterated.
TEST(NodeSet, RefilledHoleAfterASortKeepsIterationInOrder)
{
    NodePool pool;
    std::vector<Node*> n = {pool.Make(Vec3(0, 0, 0), 1), pool.Make(Vec3(1, 0, 0), 1), pool.Make(Vec3(2, 0, 0), 1)};
    std::sort(n.begin(), n.end());
    Octree cell(nullptr);
    cell.AddNode(n[2]); // stored first, though the largest address
    cell.AddNode(n[0]);
    cell.AddNode(n[1]);
    ASSERT_EQ(cell.m_nodes.erase(n[2]), 1u); // remembers the hole at 0
    ASSERT_EQ(std::vector<Node*>(cell.m_nodes.begin(), cell.m_nodes.end()), (std::vector<Node*>{n[0], n[1]}));
    ASSERT_EQ(cell.m_nodes.erase(n[0]), 1u); // a hole at 0 again, now between nothing and n[1]
    ASSERT_EQ(cell.m_nodes.Unordered()[0], nullptr);
    cell.AddNode(n[2]);
    EXPECT_EQ(std::vector<Node*>(cell.m_nodes.begin(), cell.m_nodes.end()), (std::vector<Node*>{n[1], n[2]}));
    EXPECT_VALID(cell);
}

// Nodes leaving and others arriving, with nobody iterating: the holes are
// squeezed out as they come to outnumber the entries, so the array stays
// within twice the entries however long the churn lasts.
TEST(NodeSet, ChurnWithoutIterationKeepsHolesBounded)
{
    NodePool pool;
    std::vector<Node*> held, spare;
    Octree cell(nullptr);
    for (int i = 0; i < 64; ++i)
    {
        Node* node = pool.Make(Vec3((float)i, 0, 0), 1);
        if (i < 32)
        {
            cell.AddNode(node);
            held.push_back(node);
        }
        else
            spare.push_back(node);
    }
    std::mt19937 rng(5);
    for (int step = 0; step < 5000; ++step)
    {
        size_t out = rng() % held.size(), in = rng() % spare.size();
        ASSERT_EQ(cell.m_nodes.erase(held[out]), 1u);
        ASSERT_LE(cell.m_nodes.Unordered().size(), 2 * cell.m_nodes.size() + 1) << "step " << step;
        cell.AddNode(spare[in]);
        std::swap(held[out], spare[in]);
        ASSERT_LE(cell.m_nodes.Unordered().size(), 2 * cell.m_nodes.size() + 1) << "step " << step;
    }
    EXPECT_EQ(cell.m_nodes.size(), 32u);
    EXPECT_VALID(cell);
}

// A node destroyed in a leaf of a divided tree leaves as a removal does: the
// leaf it emptied is pruned, and the boxes its box touched go stale.
TEST(NodeSet, DestroyedNodeInALeafPrunesItAndStalesBoxes)
{
    NodePool pool;
    Octree root(nullptr);
    Divide(root, true, false, false);
    root.Insert(pool.Make(Vec3(-5, 0, 0), 1));
    root.Insert(pool.Make(Vec3(-8, 0, 0), 1));
    Node* doomed = new Node();
    doomed->m_pos = Vec3(5, 0, 0);
    doomed->m_radius = 1;
    Octree* leaf = root.Insert(doomed);
    ASSERT_NE(leaf, &root);
    Vec3 min, max;
    root.GetBounds(min, max, false);
    ASSERT_EQ(max.x, 6.0f);
    delete doomed;
    EXPECT_EQ(root.m_children[0], nullptr) << "the emptied leaf is pruned";
    EXPECT_FALSE(root.m_boundsvalid) << "the destroyed node touched the root's x-maximum face";
    root.GetBounds(min, max, false);
    EXPECT_EQ(max.x, -4.0f);
    EXPECT_VALID(root);
}

// A cell holding `count` new nodes along x. The misuses below run in the
// child process of a death test, which dies: nothing there is freed.
Octree* FilledCell(int count)
{
    auto* cell = new Octree(nullptr);
    for (int i = 0; i < count; ++i)
    {
        Node* n = new Node();
        n->m_pos = Vec3((float)i, 0, 0);
        cell->Insert(n);
    }
    return cell;
}

TEST(NodeSetDeathTest, ChangeDuringIterationIsCaught)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    struct Misuse
    {
        const char* name;
        void (*run)();
    } cases[] = {
        {"insert while iterating",
         [] {
             Octree* cell = FilledCell(8);
             for (Node* n : cell->m_nodes)
             {
                 (void)n;
                 cell->AddNode(new Node());
             }
         }},
        {"erase(*it++), a std::set idiom",
         [] {
             Octree* cell = FilledCell(8);
             for (auto it = cell->m_nodes.begin(); it != cell->m_nodes.end();)
                 cell->m_nodes.erase(*it++);
         }},
        {"delete each node while iterating (each leaves the cell)",
         [] {
             Octree* cell = FilledCell(8);
             for (Node* n : cell->m_nodes)
                 delete n;
         }},
        {"split while iterating (every node moves)",
         [] {
             Octree* cell = FilledCell(30);
             Vec3 min, max;
             for (Node* n : cell->m_nodes)
             {
                 (void)n;
                 cell->GetBounds(min, max, true);
             }
         }},
    };
    for (const Misuse& m : cases)
        EXPECT_DEATH(m.run(), "NodeSet changed while iterated") << m.name;
#endif
}

TEST(NodeSetDeathTest, DestroyingNodeListedByAnotherCellIsCaught)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    auto run = [] {
        auto* first = new Octree(nullptr);
        auto* second = new Octree(nullptr);
        Node* n = new Node();
        first->Insert(n);
        second->AddNode(n); // the cell primitive, which does not refuse a listed node
        delete n;
    };
    EXPECT_DEATH(run(), "Node destroyed while a cell other than m_cell lists it");
#endif
}

} // namespace
