#include "scene/Node.h"

#include "geoimage/GeoImage.h"

#include <cmath>
#include <iostream>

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
    node.m_cellslot = -1;
    node.m_cellcount = 0;
}

Node::Node() { Init(*this, nullptr); }

Node::Node(GeoImage* image) { Init(*this, image); }

Node::~Node()
{
    delete m_octree;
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
            m_radius = r;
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
}

void Node::ChildMoved(Node* child, const Vec3& oldpos, float oldradius)
{
    if (child->m_cell)
        child->m_cell->Remove(child, oldpos, oldradius);
    else
        std::cerr << "Warning: node " << static_cast<const void*>(this) << " couldn't find child "
                  << static_cast<const void*>(child) << " in octree map" << std::endl;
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
        std::cerr << "Warning: node " << static_cast<const void*>(this) << " requested to remove "
                  << "non-child " << name << std::endl;
        return false;
    }
    Node* child = it->second;
    if (child->m_cell)
        child->m_cell->Locate(child)->Remove(child);
    else
        std::cerr << "Warning: node " << static_cast<const void*>(this) << " couldn't find child " << name
                  << "(" << static_cast<const void*>(child) << ") in octree map" << std::endl;
    m_childmap.erase(it);
    GrowRadius(-1);
    InvalidateCaches();
    return true;
}

void Node::SetPosition(const Vec3& pos)
{
    Vec3 oldpos = m_pos;
    m_pos = pos;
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

std::vector<double> Node::GetMatrix() const
{
    std::vector<double> m(16, 0.0);
    m[0] = m[5] = m[10] = m[15] = 1.0;

    Vec3 z = Normalized(m_dir);
    Vec3 x = Normalized(Cross(m_up, z));
    Vec3 y = Normalized(Cross(z, x));
    if (y == Vec3(0, 0, 0))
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
    const Vec3 columns[4] = {x, y, z, m_pos};
    for (int c = 0; c < 4; ++c)
    {
        m[c * 4 + 0] = columns[c].x;
        m[c * 4 + 1] = columns[c].y;
        m[c * 4 + 2] = columns[c].z;
    }
    return m;
}
