// A world of moving nodes and the region queries over it: the two things an
// engine asks of the octree every frame.
//
//     example-world            prints what each frame found
//
// Build it against an installed engine with the CMakeLists.txt beside it, or
//     c++ -std=c++17 world.cpp $(pkg-config --cflags --libs octree-engine)
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace oe = octree_engine;

static float Random(float lo, float hi) { return lo + (hi - lo) * (float)rand() / (float)RAND_MAX; }

int main()
{
    srand(1);
    // 1. The world: one root cell, kept by value. It never owns the nodes.
    oe::Octree root(nullptr);
    std::vector<oe::Node*> nodes;
    for (int i = 0; i < 20000; ++i)
    {
        oe::Node* node = new oe::Node(); // no image: a radius of its own
        node->m_radius = Random(0.5f, 4.0f);
        node->SetPosition(oe::Vec3(Random(-1000, 1000), Random(-1000, 1000), Random(-20, 20)));
        root.Insert(node);
        nodes.push_back(node);
    }

    // 2. Frames: move some nodes, then ask what lies in the camera's box. The
    //    first queries split the crowded root where they look.
    const oe::Vec3 boxMin(-150, -100, -50), boxMax(150, 100, 50);
    std::vector<oe::Node*> visible;
    int mismatches = 0;
    for (int frame = 0; frame < 10; ++frame)
    {
        for (int m = 0; m < 1000; ++m)
        {
            oe::Node* node = nodes[(size_t)rand() % nodes.size()];
            oe::Vec3 to = node->m_pos + oe::Vec3(Random(-5, 5), Random(-5, 5), 0);
            oe::RelocateNode(root, node, to); // remove with the old box, move, insert from the root
        }
        visible.clear();
        int found = oe::FindNodesInBox(&root, boxMin, boxMax, visible);

        // The same question without the octree, to show they agree.
        int scanned = 0;
        for (oe::Node* node : nodes)
            scanned += oe::NodeInBox(node, boxMin, boxMax);
        mismatches += found != scanned;
        printf("frame %d: %d of %zu nodes in the box\n", frame, found, nodes.size());
    }

    // 3. A node whose radius grows without a move (here: a child far away)
    //    must be re-placed where it is, or queries can miss it.
    oe::Node* ship = nodes[0];
    oe::Node* mast = new oe::Node();
    ship->AddChild("mast", mast);
    mast->SetPosition(oe::Vec3(0, 0, 300)); // widens the ship's radius
    oe::RelocateNode(root, ship, ship->m_pos);

    std::string problem;
    bool valid = root.Validate(&problem);

    // 4. Clean-up: the owner takes each node out of its cell, then deletes it.
    ship->RemoveChild("mast");
    delete mast;
    for (oe::Node* node : nodes)
    {
        node->m_cell->Remove(node);
        delete node;
    }
    if (mismatches || !valid)
    {
        fprintf(stderr, "example-world: %d frames disagreed with the scan; %s\n", mismatches, problem.c_str());
        return 1;
    }
    printf("every frame agreed with a scan of all nodes\n");
    return 0;
}
