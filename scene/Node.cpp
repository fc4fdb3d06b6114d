#include "Node.h"

#include "../common/Log.h"
#include "../geoimage/GeoImage.h"

#include <cassert>
#include <cmath>

namespace octree_engine
{

static void Init(Node& node, GeoImage* image)
{
    node.m_pos = Vec3(0, 0, 0);
    node.m_dir = Vec3(0, 0, 1);
    node.m_up = Vec3(0, 1, 0);
    node.m_image = image;
    node.m_radius = image ? image->m_radius : 0.0f;
    node.m_parent = nullptr;
    node.m_octree = new Octree(nullptr);
    node.m_cell = nullptr;
}

Node::Node() : m_cellslot(-1), m_cellcount(0), m_home(nullptr) { Init(*this, nullptr); }

Node::Node(GeoImage* image) : m_cellslot(-1), m_cellcount(0), m_home(nullptr) { Init(*this, image); }

Node::~Node()
{
    // A node still listed by a cell leaves it as any removal does (stale
    // boxes marked, the cell pruned when it empties), so that no cell keeps a
    // pointer to a destroyed node: the cell's later changes and its
    // destruction read the nodes it lists. The cell comes from the private
    // bookkeeping, not from m_cell, which a caller may have cleared. A node
    // listed by another cell as well (inserted there without being removed
    // here) would leave that pointer dangling: a caller error.
    Octree* listing = ListingCell();
    assert(m_cellcount == (listing ? 1 : 0) && "Node destroyed while a cell other than m_cell lists it");
    if (listing)
        listing->Remove(this);
    // Children outlive their parent: each forgets it, so that a later move
    // does not report to a destroyed node. The children are found through
    // the octree, which lists every child that exists (a destroyed child left
    // it, a child replaced under its name stays in it); m_childmap is not
    // read, since it may still hold children destroyed before their parent.
    std::vector<Octree*> cells = {m_octree};
    while (!cells.empty())
    {
        Octree* cell = cells.back();
        cells.pop_back();
        for (Node* child : cell->m_nodes.Unordered())
        {
            if (child && child->m_parent == this)
                child->m_parent = nullptr;
        }
        for (Octree* c : cell->m_children)
        {
            if (c)
                cells.push_back(c);
        }
    }
    delete m_octree; // clears the m_cell of every child it still lists
}

float Node::ImageRadius() const
{
    return m_image ? m_image->m_radius : 0.0f;
}

void Node::InvalidateCaches()
{
    m_valid.clear();
}

void Node::AddRecord(int key, const NodeRecord& record)
{
    m_records[key].push_back(record);
    InvalidateCaches();
}

std::vector<NodeRecord>& Node::GetRecords(int key)
{
    return m_records[key];
}

std::map<int, std::vector<NodeRecord>>& Node::GetRecordMap()
{
    return m_records;
}

bool Node::HasRecords(int key) const
{
    auto it = m_records.find(key);
    return it != m_records.end() && !it->second.empty();
}

float ChildExtent(const Node* child)
{
    if (!child)
        return 0.0f;
    return Length(child->m_pos) + child->GetRadius(true);
}

void Node::GrowRadius(float r)
{
    // A NaN extent (a child moved to a NaN position) says nothing about the
    // size: it must not take the recomputation path and shrink the radius.
    if (std::isnan(r))
        return;
    if (r >= 0)
    {
        if (r > m_radius)
        {
            m_radius = r;
            NodeSet::Refresh(this);
        }
        return;
    }
    // The node's own geometry is its image: start from the image's radius so
    // the recomputed bound still covers what the node shows.
    m_radius = GetRadius(false);
    for (const auto& entry : m_childmap)
    {
        float extent = ChildExtent(entry.second);
        if (extent > m_radius)
            m_radius = extent;
    }
    NodeSet::Refresh(this);
}

void Node::ChildMoved(Node* child, const Vec3& oldpos, float oldradius)
{
    // The child's listing, not m_cell, says where it is: m_cell may have been
    // cleared, or may designate a cell pruned since the child was removed.
    Octree* listing = child->ListingCell();
    if (!child->m_cell || !listing)
        LogMessage(LOG_WARNING, "scene", "Warning: node %s couldn't find child %s in octree map",
                   LogAddress(this).c_str(), LogAddress(child).c_str());
    // Still listed although m_cell was cleared: taken out all the same, so
    // that the insertion below leaves it listed once.
    if (listing)
        listing->Remove(child, oldpos, oldradius);
    m_octree->Insert(child);
    GrowRadius(ChildExtent(child));
    InvalidateCaches();
}

void Node::Moved(const Vec3& oldpos, float oldradius)
{
    if (m_parent)
        m_parent->ChildMoved(this, oldpos, oldradius);
}

void Node::AddChild(const std::string& name, Node* child)
{
    float oldradius = m_radius;
    m_childmap[name] = child;
    child->m_parent = this;
    m_octree->Insert(child);
    GrowRadius(ChildExtent(child));
    InvalidateCaches();
    Moved(m_pos, oldradius);
}

bool Node::RemoveChild(const std::string& name)
{
    auto it = m_childmap.find(name);
    if (it == m_childmap.end())
    {
        LogMessage(LOG_WARNING, "scene", "Warning: node %s requested to remove non-child %s",
                   LogAddress(this).c_str(), name.c_str());
        return false;
    }
    Node* child = it->second;
    // A cleared m_cell means the octree lost the child: it stays listed
    // where it is, and its destruction still takes it out. A child no cell
    // lists (its m_cell may designate a pruned cell) is not looked for.
    Octree* listing = child->ListingCell();
    if (child->m_cell && listing)
        listing->Locate(child)->Remove(child);
    else
        LogMessage(LOG_WARNING, "scene", "Warning: node %s couldn't find child %s(%s) in octree map",
                   LogAddress(this).c_str(), name.c_str(), LogAddress(child).c_str());
    m_childmap.erase(it);
    GrowRadius(-1);
    InvalidateCaches();
    return true;
}

void Node::SetPosition(const Vec3& pos)
{
    Vec3 oldpos = m_pos;
    m_pos = pos;
    NodeSet::Refresh(this);
    InvalidateCaches();
    Moved(oldpos, m_radius);
}

void Node::SetImage(GeoImage* image)
{
    float oldradius = m_radius;
    m_image = image;
    if (image)
        GrowRadius(image->m_radius);
    InvalidateCaches();
    Moved(m_pos, oldradius);
}

void Node::SetRotation(const Vec3& degrees)
{
    const double pi = 3.14159265358979323846;
    float a = (float)(degrees.x * pi / 180.0);
    float b = (float)(degrees.y * pi / 180.0);
    float c = (float)(degrees.z * pi / 180.0);
    float sa = (float)std::sin((double)a), ca = (float)std::cos((double)a);
    float sb = (float)std::sin((double)b), cb = (float)std::cos((double)b);
    float sc = (float)std::sin((double)c), cc = (float)std::cos((double)c);
    m_up = Vec3(-sc * ca, ca * cc, sa);
    m_dir = Vec3(sa * cb * sc + sb * cc, sb * sc - sa * cb * cc, ca * cb);
    InvalidateCaches();
}

// v / (|v| + 1e-12), the denominator rounded to float first: a zero vector
// stays zero instead of dividing by zero.
static Vec3 Normalized(const Vec3& v)
{
    float denominator = (float)(Length(v) + 1e-12);
    return v * (1.0f / denominator);
}

static bool IsFinite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Unit length and pairwise perpendicular to within 1e-5 (float rounding
// leaves about 1e-7); false for any NaN.
static bool IsOrthonormal(const Vec3& x, const Vec3& y, const Vec3& z)
{
    const float tolerance = 1e-5f;
    return std::fabs(Dot(x, x) - 1) <= tolerance && std::fabs(Dot(y, y) - 1) <= tolerance &&
           std::fabs(Dot(z, z) - 1) <= tolerance && std::fabs(Dot(x, y)) <= tolerance &&
           std::fabs(Dot(y, z)) <= tolerance && std::fabs(Dot(z, x)) <= tolerance;
}

namespace
{
struct Vec3d
{
    double x, y, z;
};
} // namespace

static Vec3d Widen(const Vec3& v) { return {v.x, v.y, v.z}; }
static Vec3 Narrow(const Vec3d& v) { return Vec3((float)v.x, (float)v.y, (float)v.z); }
static Vec3d CrossD(const Vec3d& a, const Vec3d& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Scales v to unit length; false (v unchanged) when it is zero.
static bool MakeUnit(Vec3d& v)
{
    double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (!(length > 0))
        return false;
    v = {v.x / length, v.y / length, v.z / length};
    return true;
}

// The frame of a finite, non-zero direction, in double precision, where the
// squared length of every finite float vector is a normal number (the float
// formulas overflow from a length of about 1.8e19 and lose the length below
// about 1e-19, and the 1e-12 guard dominates short vectors), and where the
// cross product of two float vectors is exact up to one rounding, so that a
// hint nearly parallel to the direction still gives perpendicular axes.
// Same construction as the float formulas; the fallback around z when the
// hint is unusable is made orthonormal. The hint is crossed with the
// direction as given, not with its normalised (rounded) copy: each product of
// two floats is exact in double, so a hint parallel to the direction gives
// exactly zero and takes the fallback, instead of rounding noise that would be
// normalised into an axis unrelated to z.
static void FrameInDouble(const Vec3& dir, const Vec3& up, Vec3& x, Vec3& y, Vec3& z)
{
    Vec3d zd = Widen(dir);
    Vec3d hint = IsFinite(up) ? Widen(up) : Vec3d{0, 0, 0};
    Vec3d xd = CrossD(hint, zd);
    MakeUnit(zd);
    if (!MakeUnit(xd))
    {
        // The hint is zero or parallel to z: take z with its components
        // rotated, and when that is z itself (a diagonal), the unit axis of
        // z's smallest component, which z is never parallel to.
        hint = {zd.y, zd.z, zd.x};
        xd = CrossD(hint, zd);
        if (!MakeUnit(xd))
        {
            double ax = std::fabs(zd.x), ay = std::fabs(zd.y), az = std::fabs(zd.z);
            hint = ax <= ay && ax <= az ? Vec3d{1, 0, 0} : ay <= az ? Vec3d{0, 1, 0} : Vec3d{0, 0, 1};
            xd = CrossD(hint, zd);
            MakeUnit(xd);
        }
    }
    Vec3d yd = CrossD(zd, xd);
    MakeUnit(yd);
    x = Narrow(xd);
    y = Narrow(yd);
    z = Narrow(zd);
}

std::vector<double> Node::GetMatrix() const
{
    std::vector<double> m(16, 0.0);
    m[0] = m[5] = m[10] = m[15] = 1.0;

    Vec3 z = Normalized(m_dir);
    Vec3 x = Normalized(Cross(m_up, z));
    Vec3 y = Normalized(Cross(z, x));
    bool fellBack = y == Vec3(0, 0, 0);
    if (fellBack)
    {
        // Up parallel to the direction (or either zero): take any frame
        // around z, unnormalised; the unit axes when z itself is zero.
        y = Vec3(z.y, z.z, z.x);
        x = Vec3(z.z * z.z - z.y * z.x, z.x * z.x - z.z * z.y, z.y * z.y - z.z * z.x);
        if (x == Vec3(0, 0, 0))
        {
            x = Vec3(1, 0, 0);
            y = Vec3(0, 1, 0);
            z = Vec3(0, 0, 1);
        }
    }
    // The float formulas above are kept wherever they give a frame around the
    // direction and the up hint. Where they do not (a direction or hint too
    // long or too short for float, a hint nearly parallel to the direction)
    // or where they fell back, a finite direction gets its frame in double
    // precision, which gives the same axes as the fallback above when z lies
    // on a unit axis, and anything else the unit axes.
    // A hint within about a thousandth of a radian of the direction leaves
    // the float cross product mostly rounding noise, which can pass the check
    // yet point anywhere: such hints take the double path too.
    bool usable = IsFinite(m_dir) && m_dir != Vec3(0, 0, 0);
    bool nearlyParallel = !(Length(Cross(m_up, z)) > 1e-3f * Length(m_up));
    if (!IsOrthonormal(x, y, z) || (usable && (fellBack || nearlyParallel)))
    {
        x = Vec3(1, 0, 0);
        y = Vec3(0, 1, 0);
        z = Vec3(0, 0, 1);
        if (usable)
            FrameInDouble(m_dir, m_up, x, y, z);
    }
    const Vec3 columns[4] = {x, y, z, m_pos};
    for (int c = 0; c < 4; ++c)
    {
        m[c * 4 + 0] = columns[c].x;
        m[c * 4 + 1] = columns[c].y;
        m[c * 4 + 2] = columns[c].z;
    }
    return m;
}

} // namespace octree_engine
