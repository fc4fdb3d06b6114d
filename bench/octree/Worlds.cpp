#include "Worlds.h"

#include "app/Clock.h"
#include "app/Workload.h"
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace octree_engine;

namespace
{

const char* const NAMES[WORLD_KINDS] = {"flat", "clustered", "volume"};

const int CLUSTERS = 8;

// random() scaled to [0, scale), as the application scales it.
double ScaledRandom(double scale)
{
    return (double)random() * scale * (1.0 / 2147483648.0);
}

// A bell-shaped offset in (-2 sigma, 2 sigma): the mean of four uniform draws,
// centred. No libm call, so every build draws the same floats.
float ClusterOffset(float sigma)
{
    double sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += ScaledRandom(1.0);
    return (float)((sum - 2.0) * 2.0 * sigma);
}

// The node, its child at distance 1..10 and its insertion, in the order the
// application's Populate makes them (the allocation order decides the
// address order, and with it the float sums of every split).
void AddWorkloadNode(Octree& root, std::vector<Node*>& nodes, GeoImage* terrain, const Vec3& pos)
{
    Node* node = new Node(terrain);
    node->SetPosition(pos);
    Node* child = new Node(terrain);
    node->AddChild("", child);
    float k = (float)(random() % 10 + 1);
    child->SetPosition(Vec3(k, 0, 0));
    root.Insert(node);
    nodes.push_back(node);
}

} // namespace

const char* WorldName(int kind)
{
    return kind >= 0 && kind < WORLD_KINDS ? NAMES[kind] : nullptr;
}

int WorldByName(const char* name)
{
    for (int kind = 0; kind < WORLD_KINDS; ++kind)
    {
        if (strcmp(name, NAMES[kind]) == 0)
            return kind;
    }
    return -1;
}

void PopulateWorld(WorldKind kind, Octree& root, std::vector<Node*>& nodes, GeoImage* terrain, float viewX,
                   float viewY, int count, float spread)
{
    if (kind == WORLD_FLAT)
    {
        PopulateNodes(root, nodes, terrain, viewX, viewY, count, spread);
        return;
    }
    float cx = viewX + (float)(random() & 127);
    float cy = viewY + (float)(random() & 127);
    if (kind == WORLD_CLUSTERED)
    {
        // Cluster 0 sits at the batch centre, the others anywhere in the square.
        float centreX[CLUSTERS], centreY[CLUSTERS];
        for (int c = 0; c < CLUSTERS; ++c)
        {
            centreX[c] = c ? cx + (float)ScaledRandom(spread) - spread / 2 : cx;
            centreY[c] = c ? cy + (float)ScaledRandom(spread) - spread / 2 : cy;
        }
        float sigma = spread / 50;
        for (int i = 0; i < count; ++i)
        {
            long pick = random() % (10 * CLUSTERS);
            float x, y;
            if (pick < 9 * CLUSTERS)
            {
                int c = (int)(pick % CLUSTERS);
                x = centreX[c] + ClusterOffset(sigma);
                y = centreY[c] + ClusterOffset(sigma);
            }
            else
            {
                x = cx + (float)ScaledRandom(spread) - spread / 2;
                y = cy + (float)ScaledRandom(spread) - spread / 2;
            }
            AddWorkloadNode(root, nodes, terrain, Vec3(x, y, 0));
        }
        return;
    }
    float depth = spread / 10;
    for (int i = 0; i < count; ++i)
    {
        float x = cx + (float)ScaledRandom(spread) - spread / 2;
        float y = cy + (float)ScaledRandom(spread) - spread / 2;
        float z = (float)ScaledRandom(depth) - depth / 2;
        AddWorkloadNode(root, nodes, terrain, Vec3(x, y, z));
    }
}

Vec3 MoveStep(WorldKind kind, const Vec3& pos, float r)
{
    float dx = (float)ScaledRandom(r) - r / 2;
    float dy = (float)ScaledRandom(r) - r / 2;
    float dz = kind == WORLD_VOLUME ? (float)ScaledRandom(r) - r / 2 : 0.0f;
    return Vec3(pos.x + dx, pos.y + dy, pos.z + dz);
}

bool ShuffleWorld(WorldKind kind, Octree& root, const std::vector<Node*>& nodes, int32_t& micros)
{
    if (kind != WORLD_VOLUME)
        return ShuffleNodes(root, nodes, micros);
    if (nodes.empty())
        return false;
    int32_t t0 = NowMicros();
    for (int move = 0; move < SHUFFLE_MOVES; ++move)
    {
        Node* node = nodes[(unsigned long)random() % nodes.size()];
        RelocateNode(root, node, MoveStep(kind, node->m_pos, node->GetRadius(true)));
    }
    micros = MicrosBetween(t0, NowMicros());
    return true;
}
