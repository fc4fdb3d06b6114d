// Uses the installed engine from outside, as an engine with classes of its
// own named Vec3 and Node would: indexes nodes in an octree, moves some and
// asks for a region with the library's helpers, and saves and loads a
// GeoImage. Its own common/Vec3.h is first on the include path.
// usage: consumer SCRATCH_FILE; prints one line and exits 0 when all worked.
#include "common/Vec3.h" // the consumer's own

#include <octree-engine/Version.h>
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef CONSUMER_OWN_VEC3
#error "the consumer's own common/Vec3.h was not the one included"
#endif

// The consumer's own scene node, in the global namespace beside the engine's.
class Node
{
public:
    std::string m_name;
    Vec3 m_where;
    octree_engine::Node* m_indexed; // the engine's node standing for it
};

namespace oe = octree_engine;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: consumer SCRATCH_FILE\n");
        return 2;
    }
    static_assert(sizeof(Vec3) == 4 * sizeof(double), "the consumer's Vec3");
    static_assert(sizeof(oe::Vec3) == 3 * sizeof(float), "the engine's Vec3");
    static_assert(OCTREE_ENGINE_VERSION >= 200, "version macros");

    oe::GeoImage terrain(4, 4);
    for (int y = 0; y < 4; ++y)
    {
        for (int x = 0; x < 4; ++x)
            terrain.m_pixels[y * 4 + x] =
                oe::GeoPixel(oe::Vec3((float)x, (float)y, (float)(x * y)), oe::Vec3(), 0.5f, 0.25f);
    }
    terrain.ComputeDerived(true);

    // 1. Octree: a 30 x 30 lattice of nodes, 100 units apart, each standing for
    //    one of the consumer's own nodes.
    oe::Octree root(nullptr);
    std::vector<Node> mine(900);
    for (int i = 0; i < 900; ++i)
    {
        mine[i].m_name = "n" + std::to_string(i);
        mine[i].m_where = Vec3{(double)(i % 30) * 100, (double)(i / 30) * 100, 0, 1};
        mine[i].m_indexed = new oe::Node(&terrain);
        mine[i].m_indexed->SetPosition(oe::Vec3((float)mine[i].m_where.x, (float)mine[i].m_where.y, 0));
        root.Insert(mine[i].m_indexed);
    }
    std::vector<oe::Node*> found;
    oe::FindNodesInBox(&root, oe::Vec3(-1, -1, -1), oe::Vec3(401, 401, 1), found); // 5 x 5 lattice points
    int inside = (int)found.size();
    // Move the first row out of the region, then ask again.
    for (int i = 0; i < 30; ++i)
        oe::RelocateNode(root, mine[i].m_indexed, oe::Vec3((float)(i * 100), 10000, 0));
    found.clear();
    int afterMove = oe::FindNodesInBox(&root, oe::Vec3(-1, -1, -1), oe::Vec3(401, 401, 1), found);
    std::string problem;
    bool valid = root.Validate(&problem);
    for (Node& n : mine)
    {
        n.m_indexed->m_cell->Remove(n.m_indexed);
        delete n.m_indexed;
    }
    if (inside != 25 || afterMove != 20 || !valid)
    {
        fprintf(stderr, "consumer: octree query found %d then %d nodes (expected 25, 20); %s\n", inside, afterMove,
                problem.c_str());
        return 1;
    }

    // 2. GeoImage: save with the pyramid codec, load, compare.
    if (!terrain.Save(argv[1], oe::CODEC_PYRAMID)) return 1;
    oe::GeoImage back;
    if (!back.Load(argv[1]) || !back.m_complete || back.m_width != 4 || back.m_height != 4) return 1;
    for (int i = 0; i < 16; ++i)
    {
        const oe::GeoPixel& a = terrain.m_pixels[i];
        const oe::GeoPixel& b = back.m_pixels[i];
        if (a.pos.x != b.pos.x || a.pos.y != b.pos.y || a.pos.z != b.pos.z || a.u != b.u || a.v != b.v)
        {
            fprintf(stderr, "consumer: sample %d changed on saving and loading\n", i);
            return 1;
        }
    }
    printf("consumer: octree query found %d of %zu nodes, %d after a move; 4 x 4 GeoImage saved and loaded, "
           "radius %g; engine %s\n",
           inside, mine.size(), afterMove, back.m_radius, OCTREE_ENGINE_VERSION_STRING);
    return 0;
}
