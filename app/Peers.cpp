/*
 * Finds the nodes whose cubes touch or overlap a query box, by a linear scan over copied entries
 * or through one of two flat grids, and makes the boxes an R-tree stores and is queried with.
 * Build comes first and fixes a grid's origin, cell size and extent. After that a move is a Remove
 * followed by an Insert, or a Set for the scan. CompactScan and TunedGrid test their own copies of
 * place and radius, so a moved node is seen at its old place until that update.
 */
#include "app/Peers.h"

#include <octree-engine/scene/Node.h>

#include <algorithm>
#include <cmath>

using namespace octree_engine;

// The node cube against the box, touching included: the application's test.
static bool Overlap(const Vec3& aMin, const Vec3& aMax, const Vec3& bMin, const Vec3& bMax)
{
    return !(bMin.x > aMax.x || bMin.y > aMax.y || bMin.z > aMax.z || aMin.x > bMax.x || aMin.y > bMax.y ||
             aMin.z > bMax.z);
}

void CompactScan::Build(const std::vector<Node*>& nodes)
{
    m_entries.resize(nodes.size());
    m_hits.resize(nodes.size() + 1);
    for (uint32_t id = 0; id < nodes.size(); ++id)
        Set(id, nodes[id]->m_pos, nodes[id]->GetRadius(true));
}

size_t CompactScan::Scan(const Vec3& min, const Vec3& max)
{
    const Entry* e = m_entries.data();
    uint32_t* out = m_hits.data();
    size_t count = 0;
    // The id is written before the test and kept only if count advances. With ids 1 and 2 visible
    // out of 0 to 2, slot 0 takes 0, then 1, slot 1 takes 2, and the result is 2. Slots from the
    // returned count on hold leftovers.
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

// R-tree removal matches the whole value, box included, so the box must be rebuilt from the place
// and radius it was inserted with.
RBox NodeBox(const Vec3& p, float r)
{
    return RBox(RPoint(p.x - r, p.y - r, p.z - r), RPoint(p.x + r, p.y + r, p.z + r));
}

RBox QueryRBox(const Vec3& min, const Vec3& max)
{
    return RBox(RPoint(min.x, min.y, min.z), RPoint(max.x, max.y, max.z));
}

// The cell size and extent both grids take from the nodes: cells of about
// `nodesPerCell` nodes over the box of the nodes' centres.
static void GridExtent(const std::vector<Node*>& nodes, float nodesPerCell, float& originX, float& originY,
                       float& cellSize, int& cols, int& rows)
{
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    for (Node* n : nodes)
    {
        minX = std::min(minX, n->m_pos.x), maxX = std::max(maxX, n->m_pos.x);
        minY = std::min(minY, n->m_pos.y), maxY = std::max(maxY, n->m_pos.y);
    }
    // Without this the sentinel extremes would reach the arithmetic below; zeros give a single
    // cell.
    if (nodes.empty())
        minX = minY = maxX = maxY = 0;
    float area = std::max((maxX - minX) * (maxY - minY), 1.0f);
    // For 10000 nodes over 100 by 100 at 8 a cell, this is sqrt(8), about 2.83, giving 36 columns
    // and 36 rows. The floors of 1 keep coincident nodes from producing a zero cell size.
    cellSize = std::max(std::sqrt(area * nodesPerCell / (float)std::max<size_t>(nodes.size(), 1)), 1.0f);
    originX = minX, originY = minY;
    cols = (int)((maxX - minX) / cellSize) + 1;
    rows = (int)((maxY - minY) / cellSize) + 1;
}

void UniformGrid::Build(const std::vector<Node*>& nodes, float nodesPerCell)
{
    GridExtent(nodes, nodesPerCell, m_originX, m_originY, m_cellSize, m_cols, m_rows);
    m_maxRadius = 0;
    m_cells.assign((size_t)m_cols * m_rows, std::vector<Node*>());
    for (Node* n : nodes)
        Insert(n);
}

// Clamping keeps the order of positions, so a query reaching past the grid still visits the border
// cells where outliers are binned.
int UniformGrid::Column(float x) const
{
    return std::clamp((int)std::floor((x - m_originX) / m_cellSize), 0, m_cols - 1);
}

int UniformGrid::Row(float y) const
{
    return std::clamp((int)std::floor((y - m_originY) / m_cellSize), 0, m_rows - 1);
}

void UniformGrid::Insert(Node* n)
{
    // Only grows until the next Build; Remove leaves it alone, so queries may widen more than
    // needed but not less.
    m_maxRadius = std::max(m_maxRadius, n->GetRadius(true));
    CellAt(n->m_pos).push_back(n);
}

// The caller passes the position the node was binned at, since m_pos may already have changed. A
// node not found there leaves the grid as it was.
void UniformGrid::Remove(Node* n, const Vec3& oldpos)
{
    std::vector<Node*>& cell = CellAt(oldpos);
    auto it = std::find(cell.begin(), cell.end(), n);
    if (it != cell.end())
    {
        *it = cell.back();
        cell.pop_back();
    }
}

int UniformGrid::Query(const Vec3& min, const Vec3& max, std::vector<Node*>& visible) const
{
    // Nodes are binned by centre: with a largest radius of 3 and min.x at 10, a node centred at
    // 7.5 can still reach in.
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
                if (Overlap(Vec3(p.x - k, p.y - k, p.z - k), Vec3(p.x + k, p.y + k, p.z + k), min, max))
                {
                    visible.push_back(n);
                    ++count;
                }
            }
        }
    }
    return count;
}

void TunedGrid::Build(const std::vector<Node*>& nodes, float nodesPerCell)
{
    GridExtent(nodes, nodesPerCell, m_originX, m_originY, m_cellSize, m_cols, m_rows);
    // Must be set before the inserts, which bin through it.
    m_inverse = 1.0f / m_cellSize;
    m_maxRadius = 0;
    m_cells.assign((size_t)m_cols * m_rows, std::vector<Entry>());
    m_nodes = &nodes;
    m_cellOf.assign(nodes.size(), 0);
    m_slotOf.assign(nodes.size(), 0);
    for (uint32_t id = 0; id < nodes.size(); ++id)
        Insert(id);
}

int TunedGrid::Column(float x) const
{
    return std::clamp((int)std::floor((x - m_originX) * m_inverse), 0, m_cols - 1);
}

int TunedGrid::Row(float y) const
{
    return std::clamp((int)std::floor((y - m_originY) * m_inverse), 0, m_rows - 1);
}

void TunedGrid::Insert(uint32_t id)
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

void TunedGrid::Remove(uint32_t id)
{
    std::vector<Entry>& entries = m_cells[m_cellOf[id]];
    uint32_t slot = m_slotOf[id];
    // The last entry fills the hole: removing id 7 from 7, 3, 9 leaves 9, 3, and id 9 is now
    // recorded at slot 0. The id must currently be in the grid, as nothing is searched.
    entries[slot] = entries.back();
    m_slotOf[entries[slot].id] = slot;
    entries.pop_back();
}

int TunedGrid::Query(const Vec3& min, const Vec3& max, std::vector<Node*>& visible) const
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
                if (e.x + e.r >= min.x && e.y + e.r >= min.y && e.z + e.r >= min.z && e.x - e.r <= max.x &&
                    e.y - e.r <= max.y && e.z - e.r <= max.z)
                {
                    visible.push_back((*m_nodes)[e.id]);
                    ++count;
                }
            }
        }
    }
    return count;
}
