// Silhouette extraction: the 2 x 2 cases, seams, running marks, and the
// face-normal cache.
#include <octree-engine/geoimage/GeoImage.h>

#include <gtest/gtest.h>

using namespace octree_engine;

namespace
{

using Edge = std::pair<Vec3, Vec3>;

std::vector<Edge> Edges(const Silhouette& s)
{
    std::vector<Edge> out;
    for (const SilhouetteEdge& e : s.edges)
        out.push_back({e.a, e.b});
    return out;
}

// Flat w x h grid at z = 0: triangle normals (as the silhouette sees them)
// point to +z.
GeoImage Flat(int w, int h)
{
    GeoImage g(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            g.m_pixels[y * w + x] = GeoPixel(Vec3((float)x, (float)y, 0), Vec3(), 0, 0);
    return g;
}

const Vec3 A(0, 0, 0), B(1, 0, 0), C(0, 1, 0), D(1, 1, 0);

TEST(GeoImageSilhouette, SingleCellFacingThePoint)
{
    GeoImage g = Flat(2, 2);
    Silhouette s;
    g.ExtractSilhouette(0.5f, 0.5f, 1, s, true, true);
    EXPECT_EQ(Edges(s), (std::vector<Edge>{{B, A}, {C, D}, {A, C}, {D, B}}));
    ASSERT_EQ(s.faces.size(), 2u);
    EXPECT_EQ(s.faces[0].a, A);
    EXPECT_EQ(s.faces[0].b, B);
    EXPECT_EQ(s.faces[0].c, C);
    EXPECT_EQ(s.faces[1].a, D);
    EXPECT_EQ(s.faces[1].b, C);
    EXPECT_EQ(s.faces[1].c, B);

    // Facing away: nothing marked; the output is emptied first.
    g.ExtractSilhouette(0.5f, 0.5f, 1, s, true, false);
    EXPECT_TRUE(s.edges.empty());
    EXPECT_TRUE(s.faces.empty());
    // Seen from below, away-facing triangles are the marked ones.
    g.ExtractSilhouette(0.5f, 0.5f, -1, s, false, false);
    EXPECT_EQ(s.edges.size(), 4u);
    EXPECT_TRUE(s.faces.empty());
}

TEST(GeoImageSilhouette, WrappedSeamsAreNotBorders)
{
    Silhouette s;
    GeoImage wx = Flat(2, 2);
    wx.m_wrapx = true;
    wx.ExtractSilhouette(0.5f, 0.5f, 1, s, false, true);
    EXPECT_EQ(Edges(s), (std::vector<Edge>{{B, A}, {C, D}}));

    GeoImage wy = Flat(2, 2);
    wy.m_wrapy = true;
    wy.ExtractSilhouette(0.5f, 0.5f, 1, s, false, true);
    EXPECT_EQ(Edges(s), (std::vector<Edge>{{A, C}, {D, B}}));
}

TEST(GeoImageSilhouette, WrappedSeamsCompareWithTheFirstRowAndColumn)
{
    // Columns at x = 0, 2, 1 and rows at y = 0, 2, 1 mirror every other cell:
    // a checkerboard in which cells (0, 0) and (1, 1) face P. On the torus
    // every edge of a marked cell borders an unmarked one and is emitted
    // exactly once, the seams included.
    const float at[3] = {0, 2, 1};
    GeoImage g(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            g.m_pixels[y * 3 + x] = GeoPixel(Vec3(at[x], at[y], 0), Vec3(), 0, 0);
    g.m_wrapx = g.m_wrapy = true;
    Silhouette s;
    g.ExtractSilhouette(1, 1, 1, s, true, true);
    EXPECT_EQ(s.faces.size(), 4u);
    EXPECT_EQ(s.edges.size(), 8u);
    auto count = [&](Vec3 a, Vec3 b) {
        int n = 0;
        for (const SilhouetteEdge& e : s.edges)
            n += e.a == a && e.b == b;
        return n;
    };
    const Vec3 p00(0, 0, 0), p01(0, 2, 0), p10(2, 0, 0), p11(2, 2, 0), p12(2, 1, 0), p21(1, 2, 0), p22(1, 1, 0);
    EXPECT_EQ(count(p22, p21), 1); // cell (1, 1) marked, right seam: (D, B)
    EXPECT_EQ(count(p12, p22), 1); // cell (1, 1) marked, bottom seam: (C, D)
    EXPECT_EQ(count(p00, p01), 1); // cell (1, 0) unmarked, right seam: sample (0, 0) to (0, 1)
    EXPECT_EQ(count(p10, p00), 1); // cell (0, 1) unmarked, bottom seam: sample (1, 0) to (0, 0)
    EXPECT_EQ(count(p11, p10), 1); // cell (0, 0)'s right edge, emitted by cell (1, 0)
    EXPECT_EQ(count(p01, p11), 1); // cell (0, 0)'s bottom edge, emitted by cell (0, 1)
}

TEST(GeoImageSilhouette, EdgeOnTrianglesTakeTheRunningMark)
{
    // Cell 0 is tilted and faces away from P; cell 1 lies in a plane through P
    // (d = 0) and takes the running mark, marked, so the outline runs around
    // both cells. Only the triangles with d < 0 are emitted as faces.
    GeoImage g = Flat(3, 2);
    g.m_pixels[0].pos.z = -1;
    g.m_pixels[3].pos.z = -1;
    Silhouette s;
    g.ExtractSilhouette(1.5f, 0.5f, 0, s, true, false);
    EXPECT_EQ(s.faces.size(), 2u);
    const Vec3 a0(0, 0, -1), c0(0, 1, -1), b0(1, 0, 0), d0(1, 1, 0), b1(2, 0, 0), d1(2, 1, 0);
    EXPECT_EQ(Edges(s), (std::vector<Edge>{{b0, a0}, {c0, d0}, {a0, c0}, {b1, b0}, {d0, d1}, {d1, b1}}));

    // The running mark starts unmarked on each row: the same cells mirrored
    // put the edge-on cell first, and it stays unmarked.
    GeoImage m = Flat(3, 2);
    m.m_pixels[2].pos.z = -1;
    m.m_pixels[5].pos.z = -1;
    m.ExtractSilhouette(0.5f, 0.5f, 0, s, true, false);
    EXPECT_EQ(s.faces.size(), 2u);
    for (const SilhouetteEdge& e : s.edges)
        EXPECT_TRUE(e.a.x >= 1 && e.b.x >= 1) << "edge-on cell 0 must stay unmarked";
}

TEST(GeoImageSilhouette, DegenerateTrianglesUseNoCacheEntry)
{
    GeoImage g = Flat(3, 2);
    g.m_pixels[1].pos = g.m_pixels[0].pos; // B = A in cell 0: first triangle degenerate
    Silhouette s;
    g.ExtractSilhouette(1, 0.5f, 1, s, false, true);
    ASSERT_EQ(g.m_facenormals.size(), 12u);
    // The first entry is the second triangle of cell 0: (C - D) x (B - D).
    EXPECT_EQ(g.m_facenormals[0], Cross(Vec3(0, 1, 0) - Vec3(1, 1, 0), Vec3(0, 0, 0) - Vec3(1, 1, 0)));
    EXPECT_EQ(g.m_facenormals[3], Vec3(0, 0, 0)); // only three triangles used entries
    for (const SilhouetteEdge& e : s.edges)
        EXPECT_NE(e.a, e.b);
}

TEST(GeoImageSilhouette, FaceNormalCacheIsReusedUntilInvalidated)
{
    GeoImage g = Flat(4, 3);
    Silhouette first, second;
    g.ExtractSilhouette(1.5f, 1, 1, first, true, true);
    ASSERT_EQ(g.m_valid.count(&g.m_facenormals), 1u);
    ASSERT_EQ(first.faces.size(), 12u);
    // Reversed cached normals reverse the classification: proof the second
    // call read the cache instead of recomputing.
    for (Vec3& n : g.m_facenormals)
        n = n * -1;
    g.ExtractSilhouette(1.5f, 1, 1, second, true, true);
    EXPECT_TRUE(second.faces.empty());
    EXPECT_EQ(g.m_facenormals[0], Vec3(0, 0, -1));

    // ComputeDerived invalidates: the next call computes the normals again.
    g.ComputeDerived(false);
    EXPECT_TRUE(g.m_valid.empty());
    g.ExtractSilhouette(1.5f, 1, 1, second, true, true);
    EXPECT_EQ(second.faces.size(), 12u);
    EXPECT_EQ(g.m_facenormals[0], Vec3(0, 0, 1));

    // So do assignment and Halve; a copy starts without a cache.
    g.m_facenormals[0] = Vec3(9, 9, 9);
    GeoImage copy(g);
    copy.ExtractSilhouette(1.5f, 1, 1, second, false, true);
    EXPECT_EQ(copy.m_facenormals[0], Vec3(0, 0, 1));
    g = copy;
    EXPECT_TRUE(g.m_valid.empty());
}

TEST(GeoImageSilhouette, CacheOfAnotherSizeIsNotRead)
{
    // SetSize keeps m_valid; a cache sized for the old grid is recomputed
    // rather than read past its end.
    GeoImage g = Flat(2, 2);
    Silhouette s;
    g.ExtractSilhouette(0.5f, 0.5f, 1, s, false, true);
    g.SetSize(4, 4);
    for (int i = 0; i < 16; ++i)
        g.m_pixels[i] = GeoPixel(Vec3((float)(i % 4), (float)(i / 4), 0), Vec3(), 0, 0);
    g.ExtractSilhouette(1.5f, 1.5f, 1, s, false, true);
    EXPECT_EQ(g.m_facenormals.size(), 32u);
    EXPECT_EQ(s.edges.size(), 12u); // the outline of the 3 x 3 cells
}

TEST(GeoImageSilhouette, ThinImagesHaveNoTriangles)
{
    for (int w : {1, 5})
    {
        GeoImage g = Flat(w, w == 1 ? 5 : 1);
        Silhouette s;
        s.edges.push_back({});
        g.ExtractSilhouette(0, 0, 1, s, true, true);
        EXPECT_TRUE(s.edges.empty());
        EXPECT_TRUE(s.faces.empty());
        EXPECT_EQ(g.m_facenormals.size(), 10u);
        EXPECT_EQ(g.m_valid.count(&g.m_facenormals), 1u);
    }
}

} // namespace
