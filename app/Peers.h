#pragma once
// The indexes the octree is measured against, on the same workload nodes:
// Boost.Geometry's R-tree (quadratic<16>, built by inserts or bulk-loaded), a
// uniform grid of the simplest kind, a lower bound for moves on a flat world
// of bounded node size, the same grid as a user who cares would tune it, and
// brute force over a compact array of the nodes' boxes.
//
// One library (octreepeers) for octree-bench, the benchmarks and octree-test's
// benchmark panel, so that the panel and the benchmarks time the same code.
// Every index tests a node as TestNodes does (the cube of half-side
// GetRadius(true) about m_pos against the box, touching counts), so all of
// them find exactly the nodes brute force finds.

#include <octree-engine/common/Vec3.h>
#include <octree-engine/scene/Node.h>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

using namespace octree_engine;

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

typedef bg::model::point<float, 3, bg::cs::cartesian> RPoint;
typedef bg::model::box<RPoint> RBox;
typedef std::pair<RBox, Node*> RValue;
typedef bgi::rtree<RValue, bgi::quadratic<16>> RTree;

// Brute force as a careful engine would write it: the nodes' centres and
// radii in one array of 16-byte entries, indexed like the world's node list,
// scanned without a branch per node. The test is TestNodes' in the same float
// arithmetic, so it finds exactly the same nodes.
struct CompactScan
{
    struct Entry
    {
        float x, y, z, r;
    };
    std::vector<Entry> m_entries;
    std::vector<uint32_t> m_hits; // one spare slot: every entry is written, the count advances on a hit

    void Build(const std::vector<Node*>& nodes);
    void Set(uint32_t id, const Vec3& p, float r) { m_entries[id] = Entry{p.x, p.y, p.z, r}; }
    // Fills m_hits with the ids of the visible entries, ascending; returns how many.
    size_t Scan(const Vec3& min, const Vec3& max);
};

// The node box every index uses: the cube of half-size GetRadius(true) about m_pos.
RBox NodeBox(const Vec3& p, float r);
RBox QueryRBox(const Vec3& min, const Vec3& max);

// A flat grid over the nodes' initial extent; nodes are binned by centre
// (outliers clamp to the border cells) and a query widens the box by the
// largest radius it has seen.
struct UniformGrid
{
    float m_originX = 0, m_originY = 0, m_cellSize = 1;
    int m_cols = 1, m_rows = 1;
    float m_maxRadius = 0;
    std::vector<std::vector<Node*>> m_cells;

    void Build(const std::vector<Node*>& nodes, float nodesPerCell);
    int Column(float x) const;
    int Row(float y) const;
    std::vector<Node*>& CellAt(const Vec3& p) { return m_cells[(size_t)Row(p.y) * m_cols + Column(p.x)]; }
    void Insert(Node* n);
    void Remove(Node* n, const Vec3& oldpos);
    // Exact test of every node binned in the cells the widened box covers.
    int Query(const Vec3& min, const Vec3& max, std::vector<Node*>& visible) const;
};

// The uniform grid tuned: entries are known by their index in the world's
// node list, so a removal finds its slot from two compact per-index arrays
// instead of searching the cell, and each cell keeps its entries' boxes
// inline, so a query reads one contiguous array per cell and touches a Node
// only to report it. Same binning, same widened query as UniformGrid.
struct TunedGrid
{
    struct Entry
    {
        float x, y, z, r;
        uint32_t id;
    };

    float m_originX = 0, m_originY = 0, m_cellSize = 1, m_inverse = 1;
    int m_cols = 1, m_rows = 1;
    float m_maxRadius = 0;
    std::vector<std::vector<Entry>> m_cells;
    std::vector<uint32_t> m_cellOf, m_slotOf;    // by index: the cell and slot holding the entry
    const std::vector<Node*>* m_nodes = nullptr; // the world's list; ids index it

    // `nodes` must outlive the grid (Insert reads it).
    void Build(const std::vector<Node*>& nodes, float nodesPerCell);
    int Column(float x) const;
    int Row(float y) const;
    void Insert(uint32_t id); // at the node's current place
    void Remove(uint32_t id); // from wherever Insert put it
    int Query(const Vec3& min, const Vec3& max, std::vector<Node*>& visible) const;
};
