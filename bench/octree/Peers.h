#pragma once
// The indexes the octree is measured against, on the same workload nodes:
// Boost.Geometry's R-tree (quadratic<16>, built by inserts or bulk-loaded), a
// uniform grid of the simplest kind, a lower bound for moves on a flat world
// of bounded node size, the same grid as a user who cares would tune it, and
// brute force over a compact array of the nodes' boxes.

#include "app/Culling.h"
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
// scanned without a branch per node. The test is TestNodes' (the cube of
// half-side r about the centre, touching counts), in the same float
// arithmetic, so it finds exactly the same nodes.
struct CompactScan
{
    struct Entry
    {
        float x, y, z, r;
    };
    std::vector<Entry> m_entries;
    std::vector<uint32_t> m_hits; // one spare slot: every entry is written, the count advances on a hit

    void Build(const std::vector<Node*>& nodes)
    {
        m_entries.resize(nodes.size());
        m_hits.resize(nodes.size() + 1);
        for (uint32_t id = 0; id < nodes.size(); ++id)
            Set(id, nodes[id]->m_pos, nodes[id]->GetRadius(true));
    }

    void Set(uint32_t id, const Vec3& p, float r) { m_entries[id] = Entry{p.x, p.y, p.z, r}; }

    // Fills m_hits with the ids of the visible entries, ascending; returns how many.
    size_t Scan(const Vec3& min, const Vec3& max)
    {
        const Entry* e = m_entries.data();
        uint32_t* out = m_hits.data();
        size_t count = 0;
        for (uint32_t id = 0, n = (uint32_t)m_entries.size(); id < n; ++id)
        {
            out[count] = id;
            float r = e[id].r;
            bool hit = (e[id].x - r <= max.x) & (e[id].x + r >= min.x) & (e[id].y - r <= max.y) &
                       (e[id].y + r >= min.y) & (e[id].z - r <= max.z) & (e[id].z + r >= min.z);
            count += hit;
        }
        return count;
    }
};

// The node box every index uses: the cube of half-size GetRadius(true) about m_pos.
inline RBox NodeBox(const Vec3& p, float r)
{
    return RBox(RPoint(p.x - r, p.y - r, p.z - r), RPoint(p.x + r, p.y + r, p.z + r));
}

inline RBox QueryRBox(const Vec3& min, const Vec3& max)
{
    return RBox(RPoint(min.x, min.y, min.z), RPoint(max.x, max.y, max.z));
}

// A flat grid over the nodes' initial extent; nodes are binned by centre
// (outliers clamp to the border cells) and a query widens the box by the
// largest radius it has seen.
struct UniformGrid
{
    float m_originX = 0, m_originY = 0, m_cellSize = 1;
    int m_cols = 1, m_rows = 1;
    float m_maxRadius = 0;
    std::vector<std::vector<Node*>> m_cells;

    void Build(const std::vector<Node*>& nodes, float nodesPerCell)
    {
        float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
        for (Node* n : nodes)
        {
            minX = std::min(minX, n->m_pos.x), maxX = std::max(maxX, n->m_pos.x);
            minY = std::min(minY, n->m_pos.y), maxY = std::max(maxY, n->m_pos.y);
        }
        float area = std::max((maxX - minX) * (maxY - minY), 1.0f);
        m_cellSize =
            std::max(std::sqrt(area * nodesPerCell / (float)std::max<size_t>(nodes.size(), 1)), 1.0f);
        m_originX = minX, m_originY = minY;
        m_cols = (int)((maxX - minX) / m_cellSize) + 1;
        m_rows = (int)((maxY - minY) / m_cellSize) + 1;
        m_cells.assign((size_t)m_cols * m_rows, std::vector<Node*>());
        for (Node* n : nodes)
            Insert(n);
    }

    int Column(float x) const
    {
        return std::clamp((int)std::floor((x - m_originX) / m_cellSize), 0, m_cols - 1);
    }
    int Row(float y) const
    {
        return std::clamp((int)std::floor((y - m_originY) / m_cellSize), 0, m_rows - 1);
    }
    std::vector<Node*>& CellAt(const Vec3& p) { return m_cells[(size_t)Row(p.y) * m_cols + Column(p.x)]; }

    void Insert(Node* n)
    {
        m_maxRadius = std::max(m_maxRadius, n->GetRadius(true));
        CellAt(n->m_pos).push_back(n);
    }

    void Remove(Node* n, const Vec3& oldpos)
    {
        std::vector<Node*>& cell = CellAt(oldpos);
        auto it = std::find(cell.begin(), cell.end(), n);
        if (it != cell.end())
        {
            *it = cell.back();
            cell.pop_back();
        }
    }

    // Exact test of every node binned in the cells the widened box covers.
    int Query(const Vec3& min, const Vec3& max, std::vector<Node*>& visible) const
    {
        int c0 = Column(min.x - m_maxRadius), c1 = Column(max.x + m_maxRadius);
        int r0 = Row(min.y - m_maxRadius), r1 = Row(max.y + m_maxRadius);
        int count = 0;
        for (int r = r0; r <= r1; ++r)
        {
            for (int c = c0; c <= c1; ++c)
            {
                for (Node* n : m_cells[(size_t)r * m_cols + c])
                {
                    float k = n->GetRadius(true);
                    Vec3 p = n->m_pos;
                    if (BoxesOverlap(Vec3(p.x - k, p.y - k, p.z - k), Vec3(p.x + k, p.y + k, p.z + k), min,
                                     max))
                    {
                        visible.push_back(n);
                        ++count;
                    }
                }
            }
        }
        return count;
    }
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

    void Build(const std::vector<Node*>& nodes, float nodesPerCell)
    {
        float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
        for (Node* n : nodes)
        {
            minX = std::min(minX, n->m_pos.x), maxX = std::max(maxX, n->m_pos.x);
            minY = std::min(minY, n->m_pos.y), maxY = std::max(maxY, n->m_pos.y);
        }
        float area = std::max((maxX - minX) * (maxY - minY), 1.0f);
        m_cellSize =
            std::max(std::sqrt(area * nodesPerCell / (float)std::max<size_t>(nodes.size(), 1)), 1.0f);
        m_inverse = 1.0f / m_cellSize;
        m_originX = minX, m_originY = minY;
        m_cols = (int)((maxX - minX) / m_cellSize) + 1;
        m_rows = (int)((maxY - minY) / m_cellSize) + 1;
        m_cells.assign((size_t)m_cols * m_rows, std::vector<Entry>());
        m_nodes = &nodes;
        m_cellOf.assign(nodes.size(), 0);
        m_slotOf.assign(nodes.size(), 0);
        for (uint32_t id = 0; id < nodes.size(); ++id)
            Insert(id);
    }

    int Column(float x) const
    {
        return std::clamp((int)std::floor((x - m_originX) * m_inverse), 0, m_cols - 1);
    }
    int Row(float y) const { return std::clamp((int)std::floor((y - m_originY) * m_inverse), 0, m_rows - 1); }

    void Insert(uint32_t id)
    {
        const Node* n = (*m_nodes)[id];
        float r = n->GetRadius(true);
        m_maxRadius = std::max(m_maxRadius, r);
        uint32_t cell = (uint32_t)(Row(n->m_pos.y) * m_cols + Column(n->m_pos.x));
        std::vector<Entry>& entries = m_cells[cell];
        m_cellOf[id] = cell;
        m_slotOf[id] = (uint32_t)entries.size();
        entries.push_back(Entry{n->m_pos.x, n->m_pos.y, n->m_pos.z, r, id});
    }

    void Remove(uint32_t id)
    {
        std::vector<Entry>& entries = m_cells[m_cellOf[id]];
        uint32_t slot = m_slotOf[id];
        entries[slot] = entries.back();
        m_slotOf[entries[slot].id] = slot;
        entries.pop_back();
    }

    int Query(const Vec3& min, const Vec3& max, std::vector<Node*>& visible) const
    {
        int c0 = Column(min.x - m_maxRadius), c1 = Column(max.x + m_maxRadius);
        int r0 = Row(min.y - m_maxRadius), r1 = Row(max.y + m_maxRadius);
        int count = 0;
        for (int r = r0; r <= r1; ++r)
        {
            for (int c = c0; c <= c1; ++c)
            {
                for (const Entry& e : m_cells[(size_t)r * m_cols + c])
                {
                    if (e.x + e.r >= min.x && e.y + e.r >= min.y && e.z + e.r >= min.z &&
                        e.x - e.r <= max.x && e.y - e.r <= max.y && e.z - e.r <= max.z)
                    {
                        visible.push_back((*m_nodes)[e.id]);
                        ++count;
                    }
                }
            }
        }
        return count;
    }
};
