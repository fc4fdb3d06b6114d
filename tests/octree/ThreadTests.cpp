// Read-only queries from several threads at once on a prepared tree. Run in
// the ThreadSanitizer build too (scripts/test.sh), where any write a query
// makes to the shared tree is reported as a race.

#include "QueryTestWorld.h"

#include <atomic>
#include <thread>

namespace
{

// The expected answers are worked out on one thread by testing every node before a worker starts.
// From then on the workers share the tree, the nodes and the queries without a lock, and write
// only to two atomic counters and a result vector of their own.
TEST(QueryThreads, FourThreadsOfReadOnlyQueriesOnAPreparedTreeMatchAScan)
{
    const int NODES = 100000, THREADS = 4, QUERIES = 10000, DISTINCT = 64;
    NodePool pool;
    Octree root(nullptr);
    std::vector<Node*> nodes;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> xy(-5000, 5000), r(1, 10);
    for (int i = 0; i < NODES; ++i)
    {
        nodes.push_back(pool.Make(Vec3(xy(rng), xy(rng), 0), r(rng)));
        root.Insert(nodes.back());
    }
    root.Prepare();
    // The workers see the tree through a const pointer, so the query functions are handed
    // read-only access to it.
    const Octree* world = &root;

    // The queries and what a scan of every node says to each.
    struct Query
    {
        Vec3 min, max, centre;
        float radius;
        Frustum frustum;
        std::vector<Node*> inBox, inSphere, inFrustum, nearest;
    };
    std::vector<Query> queries(DISTINCT);
    for (Query& q : queries)
    {
        q.centre = Vec3(xy(rng), xy(rng), 0);
        float h = 50 + (float)(rng() % 200);
        q.min = q.centre - Vec3(h, h, 5);
        q.max = q.centre + Vec3(h, h, 5);
        q.radius = h;
        Vec3 eye = q.centre + Vec3(0, -300, 200);
        q.frustum = FrustumFromMatrix(
            Multiply(Perspective(40, 1.5, 1, 800), LookAt(eye, q.centre, Vec3(0, 0, 1))).data());
        for (Node* n : nodes)
        {
            if (NodeInBox(n, q.min, q.max))
                q.inBox.push_back(n);
            if (NodeInSphere(n, q.centre, q.radius))
                q.inSphere.push_back(n);
            if (NodeInFrustum(n, q.frustum))
                q.inFrustum.push_back(n);
        }
        // A tree walk may find nodes in another order than the scan, so both sides are sorted by
        // address before they are compared.
        std::sort(q.inBox.begin(), q.inBox.end());
        std::sort(q.inSphere.begin(), q.inSphere.end());
        std::sort(q.inFrustum.begin(), q.inFrustum.end());
        std::vector<std::pair<double, Node*>> all;
        for (Node* n : nodes)
            all.push_back({NodeDistanceSquared(n, q.centre), n});
        // Pairs compare by distance first and by node address on a tie. Only the first eight are
        // put in order, which is all that is asked for.
        std::partial_sort(all.begin(), all.begin() + 8, all.end());
        for (int i = 0; i < 8; ++i)
            q.nearest.push_back(all[i].second);
    }

    std::atomic<int> mismatches{0}, answered{0};
    auto work = [&](int thread) {
        std::vector<Node*> got;
        for (int i = 0; i < QUERIES; ++i)
        {
            // 7 shares no factor with 64, so 64 steps visit each query once. The kind of query
            // follows i % 4, so one thread asks a given query in one kind only; the thread offset
            // shifts that by one, and the four threads together ask it in all four.
            const Query& q = queries[(i * 7 + thread * 13) % DISTINCT];
            got.clear();
            const std::vector<Node*>* expected = nullptr;
            switch (i % 4)
            {
            case 0:
                FindNodesInBox(world, q.min, q.max, got);
                expected = &q.inBox;
                break;
            case 1:
                FindNodesInSphere(world, q.centre, q.radius, got);
                expected = &q.inSphere;
                break;
            case 2:
                FindNodesInFrustum(world, q.frustum, got);
                expected = &q.inFrustum;
                break;
            default:
                FindNearestNodes(world, q.centre, 8, got);
                expected = &q.nearest;
                break;
            }
            // The nearest nodes are left as returned, because their order is part of the answer.
            if (i % 4 != 3)
                std::sort(got.begin(), got.end());
            if (got != *expected)
                mismatches += 1;
            answered += 1;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(work, t);
    for (std::thread& t : threads)
        t.join();
    // 4 * 10000 answers show that no worker stopped early; without this count, zero mismatches
    // could also mean that little was asked.
    EXPECT_EQ(THREADS * QUERIES, answered.load());
    EXPECT_EQ(0, mismatches.load());
    EXPECT_VALID(root);
}

} // namespace
