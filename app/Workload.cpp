#include "app/Workload.h"

#include "app/Clock.h"
#include "app/Culling.h"
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <cstdlib>
#include <iostream>

using namespace octree_engine;

// random() scaled to [0, scale): random() * scale * 2^-31.
static double ScaledRandom(double scale)
{
    // The largest draw is 2^31 - 1, so the factor stays below 1: a draw of 2^30 with scale 8 gives
    // 4.
    return (double)random() * scale * (1.0 / 2147483648.0);
}

GeoImage* MakeTerrain()
{
    GeoImage* terrain = new GeoImage(4, 4);
    for (int i = 0; i < 16; ++i)
        terrain->m_pixels[i] = GeoPixel();
    terrain->ComputeDerived(false);
    return terrain;
}

void PopulateNodes(Octree& root, std::vector<Node*>& nodes, GeoImage* terrain, float viewX, float viewY,
                   int count, float spread)
{
    float cx = viewX + (float)(random() & 127);
    float cy = viewY + (float)(random() & 127);
    for (int i = 0; i < count; ++i)
    {
        Node* node = new Node(terrain);
        // With spread 100, a scaled draw of 25 lands at cx - 25. Separate statements for x and y
        // fix the order of the draws.
        float x = cx + (float)ScaledRandom(spread) - spread / 2;
        float y = cy + (float)ScaledRandom(spread) - spread / 2;
        node->SetPosition(Vec3(x, y, 0));
        Node* child = new Node(terrain);
        node->AddChild("", child);
        float k = (float)(random() % 10 + 1);
        child->SetPosition(Vec3(k, 0, 0));
        // Inserted only after the child is placed, because the child's offset determines the
        // radius.
        root.Insert(node);
        nodes.push_back(node);
    }
}

bool ShuffleNodes(Octree& root, const std::vector<Node*>& list, int32_t& micros)
{
    if (list.empty())
        return false;
    int32_t t0 = NowMicros();
    // The batch's draws first, in the order the moves make them (index, then
    // dx, then dy): the same calls in the same order, so the same moves.
    // Knowing the nodes ahead, the loop asks for each node a few moves before
    // it moves, and for what its move reads (its cell and entry) a little
    // later, so that the misses overlap instead of following one another.
    long draws[3 * SHUFFLE_MOVES];
    for (long& draw : draws)
        draw = random();
    const size_t count = list.size();
    auto nodeOf = [&](int move) { return list[(unsigned long)draws[3 * move] % count]; };
    const int NODE_AHEAD = 8, CELL_AHEAD = 4;
    for (int move = 0; move < SHUFFLE_MOVES; ++move)
    {
        if (move + NODE_AHEAD < SHUFFLE_MOVES)
            __builtin_prefetch(nodeOf(move + NODE_AHEAD));
        if (move + CELL_AHEAD < SHUFFLE_MOVES)
            PrefetchMove(nodeOf(move + CELL_AHEAD));
        Node* node = nodeOf(move);
        float r = node->GetRadius(true);
        float dx = (float)((double)draws[3 * move + 1] * r * (1.0 / 2147483648.0)) - r / 2;
        float dy = (float)((double)draws[3 * move + 2] * r * (1.0 / 2147483648.0)) - r / 2;
        const Vec3& p = node->m_pos;
        RelocateNode(root, node, Vec3(p.x + dx, p.y + dy, p.z));
    }
    micros = MicrosBetween(t0, NowMicros());
    return true;
}

void DeleteWorkloadNodes(Octree& root, std::vector<Node*>& nodes)
{
    for (size_t i = 0; i < nodes.size(); ++i)
    {
        Node* node = nodes[i];
        if (!node)
            continue;
        // A null m_cell short-circuits to the diagnostics, where FindCell searches from the root
        // instead.
        if (!node->m_cell || !node->m_cell->Remove(node))
        {
            std::cerr << "Couldn't remove " << static_cast<const void*>(node) << std::endl;
            std::cerr << "It seems to be in: " << static_cast<const void*>(FindCell(&root, node)) << std::endl;
        }
        // The children are freed with their parent: nothing else refers to
        // them, and a leak checker would report every one at exit.
        std::vector<Node*> children;
        // Copied first because m_childmap is gone once its node is deleted.
        for (const auto& entry : node->m_childmap)
            children.push_back(entry.second);
        delete node;
        for (Node* child : children)
            delete child;
    }
    nodes.clear();
}
