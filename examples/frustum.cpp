// A world culled from a moving camera on several threads: what an engine's
// renderer does every frame with the octree.
//
//     example-frustum [THREADS]     prints one line per ten frames
//
// Each frame: nodes wander (one thread, the tree changes), the tree is
// prepared, then the screen is cut into vertical strips and each strip's
// view frustum is culled on a thread of its own through the read-only query,
// which never writes to the shared tree. Every strip's result is checked
// against a test of every node.
//
// Build it against an installed engine with the CMakeLists.txt beside it, or
//     c++ -std=c++17 frustum.cpp $(pkg-config --cflags --libs octree-engine) -pthread
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace oe = octree_engine;

typedef std::array<double, 16> Matrix; // column-major, as GL keeps it

static Matrix Multiply(const Matrix& a, const Matrix& b)
{
    Matrix m{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                m[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return m;
}

// As glFrustum: an off-centre perspective, so that one strip of the screen
// has a frustum of its own.
static Matrix Frustum(double left, double right, double bottom, double top, double zNear, double zFar)
{
    Matrix m{};
    m[0] = 2 * zNear / (right - left);
    m[5] = 2 * zNear / (top - bottom);
    m[8] = (right + left) / (right - left);
    m[9] = (top + bottom) / (top - bottom);
    m[10] = -(zFar + zNear) / (zFar - zNear);
    m[11] = -1;
    m[14] = -2 * zFar * zNear / (zFar - zNear);
    return m;
}

// As gluLookAt.
static Matrix LookAt(const oe::Vec3& eye, const oe::Vec3& centre, const oe::Vec3& up)
{
    auto unit = [](oe::Vec3 v) { return v * (1.0f / oe::Length(v)); };
    oe::Vec3 f = unit(centre - eye), s = unit(oe::Cross(f, up)), u = oe::Cross(s, f);
    Matrix m{};
    m[0] = s.x, m[4] = s.y, m[8] = s.z;
    m[1] = u.x, m[5] = u.y, m[9] = u.z;
    m[2] = -f.x, m[6] = -f.y, m[10] = -f.z;
    m[12] = -oe::Dot(s, eye), m[13] = -oe::Dot(u, eye), m[14] = oe::Dot(f, eye);
    m[15] = 1;
    return m;
}

int main(int argc, char** argv)
{
    const int strips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> spread(-2000, 2000), size(0.5f, 6), step(-3, 3);

    // The world: 50 000 nodes on rolling ground. The tree never owns them.
    oe::Octree root(nullptr);
    std::vector<std::unique_ptr<oe::Node>> nodes;
    for (int i = 0; i < 50000; ++i)
    {
        nodes.emplace_back(new oe::Node());
        oe::Node* node = nodes.back().get();
        node->m_radius = size(rng);
        oe::Vec3 p(spread(rng), spread(rng), 0);
        p.z = 20 * std::sin(p.x / 300) * std::cos(p.y / 400);
        node->SetPosition(p);
        root.Insert(node);
    }

    const int frames = 60;
    long visibleTotal = 0;
    int mismatches = 0;
    for (int frame = 0; frame < frames; ++frame)
    {
        // 1. One thread changes the tree: 2000 nodes wander.
        for (int m = 0; m < 2000; ++m)
        {
            oe::Node* node = nodes[rng() % nodes.size()].get();
            oe::RelocateNode(root, node, node->m_pos + oe::Vec3(step(rng), step(rng), 0));
        }
        // 2. Prepared once, the tree is read-only until the next frame's moves.
        root.Prepare();
        const oe::Octree& world = root;

        // 3. The camera circles the middle of the world, looking ahead and down.
        double angle = frame * 0.05;
        oe::Vec3 eye((float)(900 * std::cos(angle)), (float)(900 * std::sin(angle)), 150);
        oe::Vec3 ahead((float)(900 * std::cos(angle + 0.6)), (float)(900 * std::sin(angle + 0.6)), 0);
        Matrix view = LookAt(eye, ahead, oe::Vec3(0, 0, 1));
        const double zNear = 1, zFar = 1500, halfWidth = 0.75, halfHeight = 0.5;

        // 4. Each strip of the screen on a thread of its own.
        std::vector<std::vector<oe::Node*>> seen(strips);
        std::vector<oe::Frustum> frusta(strips);
        std::vector<std::thread> workers;
        for (int s = 0; s < strips; ++s)
        {
            double left = -halfWidth + 2 * halfWidth * s / strips;
            double right = -halfWidth + 2 * halfWidth * (s + 1) / strips;
            Matrix clip = Multiply(Frustum(left, right, -halfHeight, halfHeight, zNear, zFar), view);
            frusta[s] = oe::FrustumFromMatrix(clip.data());
            workers.emplace_back([&world, &frusta, &seen, s] { oe::FindNodesInFrustum(&world, frusta[s], seen[s]); });
        }
        for (std::thread& w : workers)
            w.join();

        // 5. Checked against a test of every node, strip by strip.
        std::vector<oe::Node*> all;
        for (int s = 0; s < strips; ++s)
        {
            std::vector<oe::Node*> expected;
            for (const auto& node : nodes)
            {
                if (oe::NodeInFrustum(node.get(), frusta[s]))
                    expected.push_back(node.get());
            }
            std::sort(seen[s].begin(), seen[s].end());
            std::sort(expected.begin(), expected.end());
            if (seen[s] != expected)
                ++mismatches;
            all.insert(all.end(), seen[s].begin(), seen[s].end());
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        visibleTotal += (long)all.size();
        if (frame % 10 == 0)
            std::printf("frame %2d: %zu of %zu nodes in view, culled on %d threads\n", frame, all.size(),
                        nodes.size(), strips);
    }
    oe::TreeStats stats = oe::GetTreeStats(static_cast<const oe::Octree*>(&root));
    std::printf("tree: %d cells, depth %d, mean node depth %.1f\n", stats.m_cells, stats.m_maxDepth,
                stats.MeanNodeDepth());
    if (mismatches)
    {
        std::printf("%d strips differed from the test of every node\n", mismatches);
        return 1;
    }
    std::printf("%d frames, %ld nodes in view on average: every frame agreed\n", frames, visibleTotal / frames);
    return 0; // the nodes go first (each leaves its cell), then the tree
}
