/*
 * Builds a reproducible set of nodes in an octree and answers each query a second time by testing
 * every node directly, so a tree walk can be compared with a plain loop. The seed fills the world,
 * Shuffle then moves nodes through the tree, and the scans read the current positions from the
 * node list without consulting any cell. Scan results come back in a fixed order, by address or by
 * distance with address ties, which callers must match before comparing. The matrix helpers chain
 * projection and view into the frustum of a random camera.
 */
#pragma once
// A world of moving nodes for the query tests, the scans every query is
// checked against, and the GL matrices a camera gives.

#include "TestNodes.h"

#include <octree-engine/octree/Query.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>

// ASSERT_TRUE returns from the enclosing function, so this can be used only where that function
// returns void. The do/while makes it a single statement that takes a semicolon.
#define ASSERT_VALID_TREE(tree)                                                                              \
    do                                                                                                       \
    {                                                                                                        \
        std::string problem_;                                                                                \
        ASSERT_TRUE((tree).Validate(&problem_)) << problem_;                                                 \
    } while (0)

// 4×4 matrices in GL's column-major order.
typedef std::array<double, 16> Matrix;

inline Matrix Multiply(const Matrix& a, const Matrix& b)
{
    // Zeroed because the products are summed into it. The result applies b first and then a, so a
    // camera is the projection times the view.
    Matrix m{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                m[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return m;
}

// As gluPerspective.
inline Matrix Perspective(double fovyDegrees, double aspect, double zNear, double zFar)
{
    // Dividing by 360 instead of 180 halves the angle while turning it into radians: 90 degrees
    // gives tan 45° = 1 and f = 1.
    double f = 1.0 / std::tan(fovyDegrees * 3.14159265358979323846 / 360.0);
    Matrix m{};
    m[0] = f / aspect;
    m[5] = f;
    // Together with element 14 this maps the near plane to -1 and the far plane to 1 after
    // division by w. With near 1 and far 10, z = -10 gives 110/9 - 20/9 = 10 and w = 10.
    m[10] = (zFar + zNear) / (zNear - zFar);
    m[11] = -1;
    m[14] = 2 * zFar * zNear / (zNear - zFar);
    return m;
}

// As gluLookAt.
inline Matrix LookAt(const Vec3& eye, const Vec3& centre, const Vec3& up)
{
    // A zero length would divide by zero, so eye and centre must differ and up must not be
    // parallel to the view direction.
    auto unit = [](Vec3 v) { return v * (1.0f / Length(v)); };
    Vec3 f = unit(centre - eye);
    Vec3 s = unit(Cross(f, up));
    // Already of unit length, since s and f are perpendicular unit vectors.
    Vec3 u = Cross(s, f);
    Matrix m{};
    m[0] = s.x, m[4] = s.y, m[8] = s.z;
    m[1] = u.x, m[5] = u.y, m[9] = u.z;
    m[2] = -f.x, m[6] = -f.y, m[10] = -f.z;
    m[15] = 1;
    // Moves the eye to the origin after the rotation. From (0, 0, 5) looking at the origin,
    // element 14 is -5, so the origin lands 5 in front of the camera, which looks down negative z.
    m[12] = -Dot(s, eye), m[13] = -Dot(u, eye), m[14] = Dot(f, eye);
    return m;
}

struct QueryWorld
{
    // Declared before the tree on purpose of lifetime: members are destroyed in reverse order, so
    // the nodes still exist while the root goes.
    NodePool pool;
    Octree root{nullptr};
    std::vector<Node*> nodes;

    // `count` nodes spread over a 1000 × 1000 × 100 volume, radii 0.5 to 8.
    QueryWorld(int count, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> xy(-500, 500), z(-50, 50), r(0.5f, 8);
        for (int i = 0; i < count; ++i)
        {
            Node* n = pool.Make(Vec3(xy(rng), xy(rng), z(rng)), r(rng));
            root.Insert(n);
            nodes.push_back(n);
        }
    }

    void Shuffle(std::mt19937& rng, int moves)
    {
        std::uniform_real_distribution<float> step(-30, 30);
        for (int m = 0; m < moves; ++m)
        {
            // The same node may be drawn several times in a round, and its steps then add up.
            // Nothing holds it within the starting volume.
            Node* n = nodes[rng() % nodes.size()];
            EXPECT_TRUE(RelocateNode(root, n, n->m_pos + Vec3(step(rng), step(rng), step(rng) / 10)));
        }
    }

    std::vector<Node*> Scan(const std::function<bool(const Node*)>& test) const
    {
        std::vector<Node*> out;
        for (Node* n : nodes)
        {
            if (test(n))
                out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<RayHit> ScanRay(const Ray& ray) const
    {
        std::vector<RayHit> out;
        for (Node* n : nodes)
        {
            float t;
            if (NodeOnRay(n, ray, &t))
                out.push_back(RayHit{n, t});
        }
        // Ties are settled by address to give one definite order, the one the ray query is held
        // to.
        std::sort(out.begin(), out.end(), [](const RayHit& a, const RayHit& b) {
            return a.m_t < b.m_t || (a.m_t == b.m_t && a.m_node < b.m_node);
        });
        return out;
    }

    std::vector<Node*> ScanNearest(const Vec3& point, int k) const
    {
        std::vector<std::pair<double, Node*>> all;
        for (Node* n : nodes)
        {
            double d = NodeDistanceSquared(n, point);
            // NaN has no place in an ordering and would break the sort below.
            if (!std::isnan(d))
                all.push_back({d, n});
        }
        // Pairs compare by distance first and by address when distances are equal.
        std::sort(all.begin(), all.end());
        std::vector<Node*> out;
        for (int i = 0; i < k && i < (int)all.size(); ++i)
            out.push_back(all[i].second);
        return out;
    }

    // The depth of the cell listing each node, counted up its parent links.
    std::vector<int> NodesPerDepth() const
    {
        std::vector<int> perDepth;
        for (Node* n : nodes)
        {
            int depth = 0;
            // The root has no parent and counts as depth 0.
            for (const Octree* cell = n->ListingCell(); cell && cell->m_parent; cell = cell->m_parent)
                ++depth;
            if ((int)perDepth.size() <= depth)
                perDepth.resize(depth + 1, 0);
            perDepth[depth] += 1;
        }
        return perDepth;
    }

    // A camera somewhere over the world looking at a point of it.
    static Frustum RandomFrustum(std::mt19937& rng)
    {
        std::uniform_real_distribution<float> xy(-600, 600), height(20, 300), fov(20, 90);
        Vec3 eye(xy(rng), xy(rng), height(rng));
        // Halving keeps the target within 300 of the centre, so the camera looks towards the nodes
        // even from outside their area.
        Vec3 at(xy(rng) / 2, xy(rng) / 2, 0);
        Matrix m = Multiply(Perspective(fov(rng), 4.0 / 3.0, 1, 400 + height(rng)), LookAt(eye, at, Vec3(0, 0, 1)));
        return FrustumFromMatrix(m.data());
    }
};
