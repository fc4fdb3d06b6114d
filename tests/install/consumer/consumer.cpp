// Uses the installed engine from outside: indexes nodes in an octree, finds
// them with a region query, and saves and loads a GeoImage.
// usage: consumer SCRATCH_FILE; prints one line and exits 0 when all worked.
#include <octree-engine/geoimage/Codec.h>
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace octree_engine;

// Nodes in a region, through the octree's cells (splitting as it goes).
static int CountInside(Octree* cell, const Vec3& lo, const Vec3& hi)
{
    Vec3 min, max;
    cell->GetBounds(min, max, true);
    if (lo.x > max.x || lo.y > max.y || lo.z > max.z || min.x > hi.x || min.y > hi.y || min.z > hi.z)
        return 0;
    std::vector<Node*> held;
    cell->GetNodes(held);
    int count = 0;
    for (Node* n : held)
    {
        const Vec3& p = n->m_pos;
        count += p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y;
    }
    for (Octree* child : cell->m_children)
    {
        if (child) count += CountInside(child, lo, hi);
    }
    return count;
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: consumer SCRATCH_FILE\n");
        return 2;
    }

    GeoImage terrain(4, 4);
    for (int y = 0; y < 4; ++y)
    {
        for (int x = 0; x < 4; ++x)
            terrain.m_pixels[y * 4 + x] =
                GeoPixel(Vec3((float)x, (float)y, (float)(x * y)), Vec3(), 0.5f, 0.25f);
    }
    terrain.ComputeDerived(true);

    // 1. Octree: a 30 x 30 lattice of nodes, 10 units apart.
    Octree root(nullptr);
    std::vector<Node*> nodes;
    for (int i = 0; i < 900; ++i)
    {
        Node* n = new Node(&terrain);
        n->SetPosition(Vec3((float)(i % 30) * 10, (float)(i / 30) * 10, 0));
        root.Insert(n);
        nodes.push_back(n);
    }
    int inside = CountInside(&root, Vec3(-1, -1, -1), Vec3(49, 49, 1)); // 5 x 5 lattice points
    std::string problem;
    bool valid = root.Validate(&problem);
    for (Node* n : nodes)
    {
        n->m_cell->Remove(n);
        delete n;
    }
    if (inside != 25 || !valid)
    {
        fprintf(stderr, "consumer: octree query found %d nodes (expected 25); %s\n", inside, problem.c_str());
        return 1;
    }

    // 2. GeoImage: save with the pyramid codec, load, compare.
    if (!terrain.Save(argv[1], CODEC_PYRAMID)) return 1;
    GeoImage back;
    if (!back.Load(argv[1]) || !back.m_complete || back.m_width != 4 || back.m_height != 4) return 1;
    for (int i = 0; i < 16; ++i)
    {
        const GeoPixel& a = terrain.m_pixels[i];
        const GeoPixel& b = back.m_pixels[i];
        if (a.pos.x != b.pos.x || a.pos.y != b.pos.y || a.pos.z != b.pos.z || a.u != b.u || a.v != b.v)
        {
            fprintf(stderr, "consumer: sample %d changed on saving and loading\n", i);
            return 1;
        }
    }
    printf("consumer: octree query found %d of %zu nodes; 4 x 4 GeoImage saved and loaded, radius %g\n",
           inside, nodes.size(), back.m_radius);
    return 0;
}
