// The cell's node array must behave exactly as an ordered set of pointers,
// including when a caller lists one node in several cells.
#include "TestNodes.h"

#include <gtest/gtest.h>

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
                std::vector<Node*> got(cells[k].m_nodes.begin(), cells[k].m_nodes.end());
                ASSERT_EQ(got, std::vector<Node*>(model[k].begin(), model[k].end())) << "step " << step;
            }
        }
    }
}

} // namespace
