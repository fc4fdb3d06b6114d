#include "Octree.h"

#include "../common/Log.h"
#include "../scene/Node.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace octree_engine
{

Octree::Octree(Octree* parent)
    : m_parent(parent), m_issplit(false), m_splitx(false), m_splity(false), m_splitz(false),
      m_boundsvalid(false), m_nodes(this)
{
}

Octree::~Octree()
{
    for (Octree* child : m_children)
        delete child;
    // Every node still listed here exists (a destroyed node leaves its cell):
    // take them off the books, so that their next insertion elsewhere is not
    // taken for a second listing.
    m_nodes.Release();
}

int Octree::ChildIndex(const Vec3& pos, float radius) const
{
    if (!m_issplit)
        return -1;
    int index = 0;
    const bool split[3] = {m_splitx, m_splity, m_splitz};
    const float p[3] = {pos.x, pos.y, pos.z};
    const float s[3] = {m_splitpoint.x, m_splitpoint.y, m_splitpoint.z};
    for (int axis = 0; axis < 3; ++axis)
    {
        if (!split[axis])
            continue;
        if (p[axis] + radius < s[axis])
            index |= 1 << axis; // wholly below: the low side sets the bit
        else if (!(p[axis] - radius > s[axis]))
            return -1; // touches or crosses the plane
    }
    return index;
}

Octree* Octree::GetChild(int index)
{
    if (index < 0)
        return this;
    assert(m_issplit && index < 8);
    if (m_children.size() != 8)
        m_children.resize(8, nullptr);
    if (!m_children[index])
        m_children[index] = new Octree(this);
    return m_children[index];
}

void Octree::AddNode(Node* node)
{
    m_nodes.Place(node);
}

// Widens [min, max] to include [bmin, bmax] component by component.
static void MergeBox(Vec3& min, Vec3& max, const Vec3& bmin, const Vec3& bmax)
{
    if (bmin.x < min.x) min.x = bmin.x;
    if (bmin.y < min.y) min.y = bmin.y;
    if (bmin.z < min.z) min.z = bmin.z;
    if (bmax.x > max.x) max.x = bmax.x;
    if (bmax.y > max.y) max.y = bmax.y;
    if (bmax.z > max.z) max.z = bmax.z;
}

// Adds a box to a running union: the first box found starts it. A NaN
// component never enters the union (MergeBox skips it), so one node with a
// NaN coordinate cannot turn a cell's box into NaN, which every overlap test
// rejects and which would hide the whole subtree from region queries. An axis
// on which every box was NaN stays empty (+inf..-inf): nothing there can be
// found, as by a brute-force scan.
static void Include(bool& any, Vec3& min, Vec3& max, const Vec3& bmin, const Vec3& bmax)
{
    if (!any)
    {
        const float inf = std::numeric_limits<float>::infinity();
        min = Vec3(inf, inf, inf);
        max = Vec3(-inf, -inf, -inf);
        any = true;
    }
    MergeBox(min, max, bmin, bmax);
}

static bool IsFinite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

void Octree::UpdateBounds()
{
    // The nodes' part comes from the cell's copies of their boxes (exact
    // faces, or one pass over a contiguous block): no node is read. It is
    // the fold the nodes always gave, so the box keeps its bits.
    Vec3 min = m_min, max = m_max;
    bool any = m_nodes.Bounds(min, max);
    for (Octree* child : m_children)
    {
        if (!child)
            continue;
        if (!child->m_boundsvalid)
            child->UpdateBounds();
        Include(any, min, max, child->m_min, child->m_max);
    }
    m_min = min;
    m_max = max;
    m_boundsvalid = true;
}

void Octree::GrowBounds(const Vec3& min, const Vec3& max)
{
    for (Octree* cell = this; cell; cell = cell->m_parent)
    {
        if (cell->m_boundsvalid)
            MergeBox(cell->m_min, cell->m_max, min, max);
    }
}

void Octree::InvalidateBounds(const Vec3& pos, float radius)
{
    for (Octree* cell = this; cell; cell = cell->m_parent)
    {
        if (pos.x - radius <= cell->m_min.x || pos.y - radius <= cell->m_min.y ||
            pos.z - radius <= cell->m_min.z || pos.x + radius >= cell->m_max.x ||
            pos.y + radius >= cell->m_max.y || pos.z + radius >= cell->m_max.z)
            cell->m_boundsvalid = false;
    }
}

Octree* Octree::Locate(const Vec3& pos, float radius)
{
    Octree* cell = this;
    for (int i = cell->ChildIndex(pos, radius); i >= 0; i = cell->ChildIndex(pos, radius))
        cell = cell->GetChild(i);
    return cell;
}

Octree* Octree::Locate(Node* node)
{
    if (!node)
        return nullptr;
    return Locate(node->m_pos, node->GetRadius(true));
}

// The cell the descent would reach without creating one; null when it would
// need a cell that does not exist yet.
static const Octree* Descend(const Octree* cell, const Vec3& pos, float radius)
{
    for (int i = cell->ChildIndex(pos, radius); i >= 0; i = cell->ChildIndex(pos, radius))
    {
        if ((size_t)i >= cell->m_children.size() || !cell->m_children[i])
            return nullptr;
        cell = cell->m_children[i];
    }
    return cell;
}

Octree* Octree::Insert(Node* node)
{
    if (!node)
        return nullptr;
    Vec3 pos = node->m_pos;
    float r = node->GetRadius(true);
    if (node->CellCount() > 0)
    {
        // Already listed: inserting it again where it is changes nothing,
        // anywhere else would list it twice (a query would return it twice,
        // and a cell would keep a pointer past the node's destruction).
        const Octree* listing = node->ListingCell();
        if (!listing || Descend(this, pos, r) != listing)
        {
            LogMessage(LOG_WARNING, "octree", "Warning: octree %s refused node %s, which cell %s already holds",
                       LogAddress(this).c_str(), LogAddress(node).c_str(), LogAddress(listing).c_str());
            return nullptr;
        }
    }
    Octree* cell = Locate(pos, r);
    cell->AddNode(node);
    cell->GrowBounds(Vec3(pos.x - r, pos.y - r, pos.z - r), Vec3(pos.x + r, pos.y + r, pos.z + r));
    return cell;
}

bool Octree::Remove(Node* node)
{
    return Remove(node, node->m_pos, node->GetRadius(true));
}

bool Octree::Remove(Node* node, const Vec3& oldpos, float oldradius)
{
    InvalidateBounds(oldpos, oldradius);
    if (m_nodes.erase(node))
    {
        PruneIfEmpty();
        return true;
    }
    // The first line is the warning; the two after it explain the retry, and
    // go out as information so that a handler can keep one line per failing
    // level.
    LogMessage(LOG_WARNING, "octree", "Warning: octree %s tried to remove node %s which it doesn't contain",
               LogAddress(this).c_str(), LogAddress(node).c_str());
    if (!m_parent)
        return false;
    Octree* parent = m_parent;
    Octree* expected = parent->Locate(node);
    LogMessage(LOG_INFO, "octree", "Parent says it should be in %s", LogAddress(expected).c_str());
    LogMessage(LOG_INFO, "octree", "Trying parent");
    return parent->Remove(node);
}

void Octree::PruneIfEmpty()
{
    if (!m_parent || !m_nodes.empty())
        return;
    for (Octree* child : m_children)
    {
        if (child)
            return;
    }
    m_parent->DeleteChild(this);
}

void Octree::DeleteChild(Octree* child)
{
    bool none = true;
    for (Octree*& slot : m_children)
    {
        if (!slot)
            continue;
        if (slot == child)
        {
            delete slot;
            slot = nullptr;
        }
        else
            none = false;
    }
    if (none)
        m_issplit = false;
    PruneIfEmpty();
}

void Octree::DoSplit()
{
    assert(!m_issplit);

    // Walked in ascending address order: the float sums below depend on it.
    const std::vector<Node*>& nodes = m_nodes.Sorted();

    // The split point is the mean of the nodes' maximum corners. A corner
    // that is not finite (NaN or infinite position or radius) is left out:
    // one such node would otherwise make the split point NaN, and a NaN plane
    // keeps every node, present and future, in this cell for good.
    m_splitpoint = Vec3(0, 0, 0);
    float count = 0;
    for (Node* node : nodes)
    {
        float r = node->GetRadius(true);
        Vec3 corner(node->m_pos.x + r, node->m_pos.y + r, node->m_pos.z + r);
        if (!IsFinite(corner))
            continue;
        m_splitpoint += corner;
        count += 1;
    }
    if (count == 0)
        return; // nothing to divide by: stays unsplit until a finite node arrives
    if (!IsFinite(m_splitpoint))
    {
        // Finite corners whose float sum overflows (two nodes of radius 3e38
        // among ordinary ones): the sum is taken again in double, whose range
        // holds it, so the plane lands at the finite mean instead of at
        // infinity, where it would divide nothing for good. A sum that fits
        // in float keeps its float bits.
        double sum[3] = {0, 0, 0};
        for (Node* node : nodes)
        {
            float r = node->GetRadius(true);
            Vec3 corner(node->m_pos.x + r, node->m_pos.y + r, node->m_pos.z + r);
            if (!IsFinite(corner))
                continue;
            sum[0] += corner.x;
            sum[1] += corner.y;
            sum[2] += corner.z;
        }
        m_splitpoint = Vec3((float)(sum[0] / count), (float)(sum[1] / count), (float)(sum[2] / count));
    }
    else
        m_splitpoint = m_splitpoint * (1.0f / count);

    // Divide along the axes that the fewest nodes strictly straddle.
    int cx = 0, cy = 0, cz = 0;
    for (Node* node : nodes)
    {
        float r = node->GetRadius(true);
        const Vec3& p = node->m_pos;
        if (p.x + r > m_splitpoint.x && p.x - r < m_splitpoint.x) ++cx;
        if (p.y + r > m_splitpoint.y && p.y - r < m_splitpoint.y) ++cy;
        if (p.z + r > m_splitpoint.z && p.z - r < m_splitpoint.z) ++cz;
    }
    m_splitx = cx <= cy && cx <= cz;
    m_splity = cy <= cz; // compared with z only: x and y may both divide
    m_splitz = cz <= cx && cz <= cy;
    m_issplit = true;

    // A division that would send every node into one and the same child
    // divides nothing, and that child would split the same way again, without
    // bound: the float mean can land above every maximum corner through
    // rounding, or at infinity when the sum overflows. Such a split is not
    // made; the cell stays unsplit, and the next qualifying query tries again
    // with the contents it has then.
    int first = ChildIndex(nodes[0]->m_pos, nodes[0]->GetRadius(true));
    bool oneChild = first >= 0;
    for (size_t i = 1; oneChild && i < nodes.size(); ++i)
        oneChild = ChildIndex(nodes[i]->m_pos, nodes[i]->GetRadius(true)) == first;
    if (oneChild)
    {
        m_issplit = false;
        return;
    }

    m_children.resize(8, nullptr);

    // Nodes on a dividing plane stay, still in ascending order.
    for (Node* node : m_nodes.TakeSorted())
    {
        int index = ChildIndex(node->m_pos, node->GetRadius(true));
        GetChild(index)->AddNode(node);
    }

    for (Octree* child : m_children)
    {
        if (child)
            child->UpdateBounds();
    }
}

void Octree::GetBounds(Vec3& min, Vec3& max, bool allowsplit)
{
    if (allowsplit && !m_issplit && (int)m_nodes.size() > SPLIT_THRESHOLD)
        DoSplit();
    if (!m_boundsvalid)
        UpdateBounds();
    min = m_min;
    max = m_max;
}

void Octree::Prepare()
{
    // Depth first with a stack of our own: a split creates the children the
    // loop then visits, so the whole subtree ends divided as far as the rule
    // allows, each cell split at most once.
    std::vector<Octree*> stack = {this};
    while (!stack.empty())
    {
        Octree* cell = stack.back();
        stack.pop_back();
        if (!cell->m_issplit && (int)cell->m_nodes.size() > SPLIT_THRESHOLD)
            cell->DoSplit();
        cell->m_nodes.Sorted(); // sorts now, so that no later read reorders it
        for (Octree* child : cell->m_children)
        {
            if (child)
                stack.push_back(child);
        }
    }
    // One recomputation from the leaves up refreshes every stale box.
    UpdateBounds();
}

int Octree::GetNodes(std::vector<Node*>& out) const
{
    const std::vector<Node*>& nodes = m_nodes.Sorted();
    out.insert(out.end(), nodes.begin(), nodes.end());
    return (int)m_nodes.size();
}

namespace
{
struct Validator
{
    std::set<const Node*> seen;
    std::string problem;

    bool Fail(const Octree* cell, const char* what)
    {
        char text[160];
        snprintf(text, sizeof text, "cell %p: %s", static_cast<const void*>(cell), what);
        problem = text;
        return false;
    }

    static bool Covers(const Octree* cell, const Vec3& min, const Vec3& max)
    {
        return cell->m_min.x <= min.x && cell->m_min.y <= min.y && cell->m_min.z <= min.z &&
               cell->m_max.x >= max.x && cell->m_max.y >= max.y && cell->m_max.z >= max.z;
    }

    // Checks `cell` and returns, through min/max/any, the current box of
    // everything under it, so each valid ancestor box can be checked.
    bool Check(const Octree* cell, Vec3& min, Vec3& max, bool& any)
    {
        if (!cell->m_children.empty() && cell->m_children.size() != 8)
            return Fail(cell, "child slots neither 0 nor 8");
        bool hasChild = false;
        for (const Octree* child : cell->m_children)
            hasChild = hasChild || child;
        if (hasChild && !cell->m_issplit)
            return Fail(cell, "children under an unsplit cell");
        if (cell->m_parent && cell->m_nodes.empty() && !hasChild)
            return Fail(cell, "empty non-root cell");

        const Node* differs = nullptr;
        if (!cell->m_nodes.CopiesMatch(&differs))
        {
            char text[200];
            snprintf(text, sizeof text,
                     "node %p: m_pos or m_radius written directly while listed (the cell's copy differs)",
                     static_cast<const void*>(differs));
            return Fail(cell, text);
        }
        any = false;
        for (Node* node : cell->m_nodes)
        {
            if (node->m_cell != cell)
                return Fail(cell, "held node's m_cell designates another cell");
            if (!seen.insert(node).second)
                return Fail(cell, "node held by two cells");
            float r = node->GetRadius(true);
            if (cell->ChildIndex(node->m_pos, r) >= 0)
                return Fail(cell, "node fits a child slot but is held by the cell");
            Include(any, min, max, Vec3(node->m_pos.x - r, node->m_pos.y - r, node->m_pos.z - r),
                    Vec3(node->m_pos.x + r, node->m_pos.y + r, node->m_pos.z + r));
        }
        for (size_t slot = 0; slot < cell->m_children.size(); ++slot)
        {
            const Octree* child = cell->m_children[slot];
            if (!child)
                continue;
            if (child->m_parent != cell)
                return Fail(child, "parent link does not designate the holding cell");
            Vec3 cmin, cmax;
            bool childAny = false;
            if (!Check(child, cmin, cmax, childAny))
                return false;
            for (Node* node : child->m_nodes)
            {
                if (cell->ChildIndex(node->m_pos, node->GetRadius(true)) != (int)slot)
                    return Fail(child, "node held by a child it does not fit");
            }
            if (childAny)
                Include(any, min, max, cmin, cmax);
        }
        if (cell->m_boundsvalid && any && !Covers(cell, min, max))
            return Fail(cell, "valid cached box does not cover its contents");
        return true;
    }
};
} // namespace

bool Octree::Validate(std::string* problem) const
{
    if (m_parent)
    {
        bool listed = false;
        for (const Octree* sibling : m_parent->m_children)
            listed = listed || sibling == this;
        if (!listed)
        {
            if (problem)
                *problem = "cell not in its parent's slots";
            return false;
        }
    }
    Validator validator;
    Vec3 min, max;
    bool any = false;
    bool ok = validator.Check(this, min, max, any);
    if (!ok && problem)
        *problem = validator.problem;
    return ok;
}

} // namespace octree_engine
