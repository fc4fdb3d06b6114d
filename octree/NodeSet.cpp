#include "NodeSet.h"

#include "../scene/Node.h"
#include "CopyArena.h"
#include "Octree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace octree_engine
{

// The header of a copy block; the copies follow it. Faces 0 to 2 are the
// minimum x, y, z of the entries' boxes, 3 to 5 the maximum: the value a
// fold of the entries in storage order gives, and how many entries have that
// component; a face whose last holder left is unknown until the next scan.
// Beside each extreme the face keeps the next one (the extreme of the
// entries beyond it, or infinity for none) and its count, so that losing the
// last holder of the extreme promotes the next instead of a scan.
struct alignas(16) CellCopies
{
    size_t m_bytes;      // the block's size as the arena granted it
    uint32_t m_capacity; // copies the block holds
    uint32_t m_known;    // bit f: face f is exact
    float m_face[6];
    uint32_t m_count[6];
    uint32_t m_known2; // bit f: face f's next extreme is exact
    float m_face2[6];
    uint32_t m_count2[6];
    // Nonzero once an entry may have a copy its node's setters do not keep:
    // a node listed by more than one cell, or by one it was not placed in
    // (only the placing cell's copy is refreshed). Cleared when the set
    // empties; until then, work that would trust the copies reads the nodes.
    uint32_t m_shared;
};
static_assert(sizeof(CellCopies) == NodeSet::COPY_OFFSET, "copies start COPY_OFFSET bytes into the block");

static_assert(std::is_standard_layout<Octree>::value, "NodeSet finds its cell by offset");

// A copy that differs from its node: a direct write. Builds that keep
// assertions stop here, naming the node, when the node is taken out; debug
// builds also check every copy of a cell whose box is recomputed. Validate
// checks them all in every build.
#ifndef NDEBUG
static void DirectWrite(const void* node)
{
    fprintf(stderr,
            "octree: node %p: m_pos or m_radius written directly while a cell lists it; use "
            "Node::SetPosition and the radius setters, or take the node out first (see Octree.h)\n",
            node);
    abort();
}
#define CHECK_COPY(ok, node)                                                                                \
    do                                                                                                      \
    {                                                                                                       \
        if (!(ok))                                                                                          \
            DirectWrite(node);                                                                              \
    } while (0)
#else
#define CHECK_COPY(ok, node) ((void)0)
#endif

namespace
{

BoxCopy CopyOf(const Node* node)
{
    return BoxCopy{node->m_pos.x, node->m_pos.y, node->m_pos.z, node->m_radius};
}

bool SameBits(const BoxCopy& a, const BoxCopy& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The six face components of a box, computed as the recomputation does.
void FaceValues(const BoxCopy& b, float v[6])
{
    v[0] = b.m_x - b.m_r;
    v[1] = b.m_y - b.m_r;
    v[2] = b.m_z - b.m_r;
    v[3] = b.m_x + b.m_r;
    v[4] = b.m_y + b.m_r;
    v[5] = b.m_z + b.m_r;
}

} // namespace

NodeSet::NodeSet(Octree* owner) : m_count(0), m_sorted(1)
{
    (void)owner;
    assert(owner == Owner() && "a NodeSet is the m_nodes of its cell");
}

NodeSet::~NodeSet() { FreeCopies(); }

Octree* NodeSet::Owner() const
{
    return reinterpret_cast<Octree*>(reinterpret_cast<char*>(const_cast<NodeSet*>(this)) - offsetof(Octree, m_nodes));
}

BoxCopy* NodeSet::Copies() const { return reinterpret_cast<BoxCopy*>(m_copies + 1); }

void NodeSet::FreeCopies()
{
    if (m_copies)
        copy_arena::Free(m_copies, m_copies->m_bytes);
    m_copies = nullptr;
}

void NodeSet::ResetFaces() const
{
    const float inf = std::numeric_limits<float>::infinity();
    for (int f = 0; f < 6; ++f)
    {
        m_copies->m_face[f] = m_copies->m_face2[f] = f < 3 ? inf : -inf;
        m_copies->m_count[f] = m_copies->m_count2[f] = 0;
    }
    m_copies->m_known = m_copies->m_known2 = 63;
}

// Face f takes value x: "better" is smaller for the minimum faces, larger for
// the maximum ones; a NaN is neither better nor equal, and counts nowhere.
void NodeSet::AddFaces(const BoxCopy& box) const
{
    float v[6];
    FaceValues(box, v);
    CellCopies& c = *m_copies;
    for (int f = 0; f < 6; ++f)
    {
        const uint32_t bit = 1u << f;
        if (!(c.m_known & bit))
            continue; // rescanned before it is used
        const float x = v[f];
        if (f < 3 ? x < c.m_face[f] : x > c.m_face[f])
        {
            c.m_face2[f] = c.m_face[f]; // the old extreme is now the next one
            c.m_count2[f] = c.m_count[f];
            c.m_known2 |= bit;
            c.m_face[f] = x;
            c.m_count[f] = 1;
        }
        else if (x == c.m_face[f])
            c.m_count[f] += 1;
        else if (c.m_known2 & bit)
        {
            if (f < 3 ? x < c.m_face2[f] : x > c.m_face2[f])
            {
                c.m_face2[f] = x;
                c.m_count2[f] = 1;
            }
            else if (x == c.m_face2[f])
                c.m_count2[f] += 1;
        }
    }
}

void NodeSet::RemoveFaces(const BoxCopy& box) const
{
    float v[6];
    FaceValues(box, v);
    CellCopies& c = *m_copies;
    for (int f = 0; f < 6; ++f)
    {
        const uint32_t bit = 1u << f;
        if (!(c.m_known & bit))
            continue;
        const float x = v[f];
        if (x == c.m_face[f])
        {
            if (--c.m_count[f] > 0)
                continue;
            if (c.m_known2 & bit)
            {
                // The next extreme takes over (with no entry beyond, the
                // infinity the fold starts from); the one after it is unknown.
                c.m_face[f] = c.m_face2[f];
                c.m_count[f] = c.m_count2[f];
                c.m_known2 &= ~bit;
            }
            else
                c.m_known &= ~bit;
        }
        else if ((c.m_known2 & bit) && x == c.m_face2[f] && --c.m_count2[f] == 0)
            c.m_known2 &= ~bit;
    }
}

// Folds every entry in storage order, as the recomputation always did: the
// faces become exact again, the first of equal extremes kept (which decides
// the sign of a zero extreme).
void NodeSet::ScanFaces() const
{
#if defined(__SSE2__)
    // Four lanes at a time, two running extremes: minps(v, m) is "v < m ? v :
    // m", the fold's own step (a NaN, a hole's copy, leaves m). Equal extremes
    // are the same bits unless they are zeros of two signs, so the order of
    // the two running extremes matters only for a zero, which the fold in
    // storage order below settles.
    const BoxCopy* copies = Copies();
    const size_t n = m_items.size();
    const float inf = std::numeric_limits<float>::infinity();
    __m128 lo0 = _mm_set1_ps(inf), lo1 = lo0, hi0 = _mm_set1_ps(-inf), hi1 = hi0;
    size_t i = 0;
    for (; i + 2 <= n; i += 2)
    {
        __m128 a = _mm_load_ps(&copies[i].m_x), b = _mm_load_ps(&copies[i + 1].m_x);
        __m128 ra = _mm_shuffle_ps(a, a, 0xff), rb = _mm_shuffle_ps(b, b, 0xff);
        lo0 = _mm_min_ps(_mm_sub_ps(a, ra), lo0);
        hi0 = _mm_max_ps(_mm_add_ps(a, ra), hi0);
        lo1 = _mm_min_ps(_mm_sub_ps(b, rb), lo1);
        hi1 = _mm_max_ps(_mm_add_ps(b, rb), hi1);
    }
    if (i < n)
    {
        __m128 a = _mm_load_ps(&copies[i].m_x), ra = _mm_shuffle_ps(a, a, 0xff);
        lo0 = _mm_min_ps(_mm_sub_ps(a, ra), lo0);
        hi0 = _mm_max_ps(_mm_add_ps(a, ra), hi0);
    }
    __m128 lo = _mm_min_ps(lo1, lo0), hi = _mm_max_ps(hi1, hi0);
    float l[4], h[4];
    _mm_storeu_ps(l, lo);
    _mm_storeu_ps(h, hi);
    if (l[0] != 0 && l[1] != 0 && l[2] != 0 && h[0] != 0 && h[1] != 0 && h[2] != 0)
    {
        // Second pass: the extremes' counts, and the next extremes (the
        // extreme of the values beyond them); third: the next ones' counts.
        const __m128 pinf = _mm_set1_ps(inf), ninf = _mm_set1_ps(-inf);
        __m128i nlo = _mm_setzero_si128(), nhi = _mm_setzero_si128();
        __m128 lo2 = pinf, hi2 = ninf;
        for (size_t k = 0; k < n; ++k)
        {
            __m128 a = _mm_load_ps(&copies[k].m_x), ra = _mm_shuffle_ps(a, a, 0xff);
            __m128 vl = _mm_sub_ps(a, ra), vh = _mm_add_ps(a, ra);
            nlo = _mm_sub_epi32(nlo, _mm_castps_si128(_mm_cmpeq_ps(vl, lo)));
            nhi = _mm_sub_epi32(nhi, _mm_castps_si128(_mm_cmpeq_ps(vh, hi)));
            __m128 beyondLo = _mm_cmpgt_ps(vl, lo), beyondHi = _mm_cmplt_ps(vh, hi);
            lo2 = _mm_min_ps(_mm_or_ps(_mm_and_ps(beyondLo, vl), _mm_andnot_ps(beyondLo, pinf)), lo2);
            hi2 = _mm_max_ps(_mm_or_ps(_mm_and_ps(beyondHi, vh), _mm_andnot_ps(beyondHi, ninf)), hi2);
        }
        __m128i nlo2 = _mm_setzero_si128(), nhi2 = _mm_setzero_si128();
        for (size_t k = 0; k < n; ++k)
        {
            __m128 a = _mm_load_ps(&copies[k].m_x), ra = _mm_shuffle_ps(a, a, 0xff);
            nlo2 = _mm_sub_epi32(nlo2, _mm_castps_si128(_mm_cmpeq_ps(_mm_sub_ps(a, ra), lo2)));
            nhi2 = _mm_sub_epi32(nhi2, _mm_castps_si128(_mm_cmpeq_ps(_mm_add_ps(a, ra), hi2)));
        }
        uint32_t cl[4], ch[4], cl2[4], ch2[4];
        float l2[4], h2[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cl), nlo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ch), nhi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cl2), nlo2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ch2), nhi2);
        _mm_storeu_ps(l2, lo2);
        _mm_storeu_ps(h2, hi2);
        for (int axis = 0; axis < 3; ++axis)
        {
            m_copies->m_face[axis] = l[axis];
            m_copies->m_count[axis] = cl[axis];
            m_copies->m_face[3 + axis] = h[axis];
            m_copies->m_count[3 + axis] = ch[axis];
            m_copies->m_face2[axis] = l2[axis];
            m_copies->m_count2[axis] = cl2[axis];
            m_copies->m_face2[3 + axis] = h2[axis];
            m_copies->m_count2[3 + axis] = ch2[axis];
        }
        m_copies->m_known = m_copies->m_known2 = 63;
        return;
    }
#endif
    ResetFaces();
    const BoxCopy* all = Copies();
    for (size_t k = 0; k < m_items.size(); ++k)
    {
        if (m_items[k])
            AddFaces(all[k]);
    }
}

void NodeSet::Reserve(size_t entries)
{
    if (m_copies && m_copies->m_capacity >= entries)
        return;
    size_t capacity = m_copies ? 2 * (size_t)m_copies->m_capacity : 4;
    if (capacity < entries)
        capacity = entries;
    size_t granted;
    CellCopies* block =
        static_cast<CellCopies*>(copy_arena::Allocate(sizeof(CellCopies) + capacity * sizeof(BoxCopy), granted));
    block->m_bytes = granted;
    block->m_capacity = (uint32_t)((granted - sizeof(CellCopies)) / sizeof(BoxCopy));
    if (m_copies)
    {
        // The faces, as they are (everything after the block's own size).
        std::memcpy(&block->m_known, &m_copies->m_known, sizeof(CellCopies) - offsetof(CellCopies, m_known));
        std::memcpy(reinterpret_cast<BoxCopy*>(block + 1), Copies(), m_items.size() * sizeof(BoxCopy));
        FreeCopies();
        m_copies = block;
    }
    else
    {
        m_copies = block;
        ResetFaces();
        m_copies->m_shared = 0;
    }
}

bool NodeSet::Bounds(Vec3& min, Vec3& max) const
{
    if (m_count == 0)
        return false;
    if (m_copies->m_shared)
    {
        // Some copies may have been left behind by another cell's placement:
        // take every box from its node again, and fold them all.
        BoxCopy* copies = Copies();
        for (size_t i = 0; i < m_items.size(); ++i)
        {
            if (m_items[i])
                copies[i] = CopyOf(m_items[i]);
        }
        ScanFaces();
    }
#ifdef OCTREE_ENGINE_CHECK_COPIES
    // Debug builds: every copy, at every recomputation (linear in the cell).
    const Node* differs = nullptr;
    CHECK_COPY(CopiesMatch(&differs), differs);
#endif
    const float* face = m_copies->m_face;
    // A zero extreme's sign is that of the first entry holding it, which
    // only a fold in storage order tells.
    bool zero = face[0] == 0 || face[1] == 0 || face[2] == 0 || face[3] == 0 || face[4] == 0 || face[5] == 0;
    if (m_copies->m_known != 63 || zero)
        ScanFaces();
    min = Vec3(face[0], face[1], face[2]);
    max = Vec3(face[3], face[4], face[5]);
    return true;
}

void NodeSet::Refresh(Node* node)
{
    if (node->m_cellslot < 0 || !node->m_home)
        return;
    NodeSet& set = node->m_home->m_nodes;
    size_t slot = (size_t)node->m_cellslot;
    if (slot >= set.m_items.size() || set.m_items[slot] != node)
        return;
    BoxCopy& copy = set.Copies()[slot];
    set.RemoveFaces(copy);
    copy = CopyOf(node);
    set.AddFaces(copy);
}

bool NodeSet::CopiesMatch(const Node** node) const
{
    for (size_t i = 0; i < m_items.size(); ++i)
    {
        if (m_items[i] && !SameBits(Copies()[i], CopyOf(m_items[i])))
        {
            if (node)
                *node = m_items[i];
            return false;
        }
    }
    return true;
}

size_t NodeSet::CopyBytes() const { return m_copies ? m_copies->m_bytes : 0; }

long NodeSet::Find(Node* node) const
{
    if (node->m_cellcount <= 0)
        return -1;
    if (node->m_home == Owner())
    {
        // The slot is kept up to date for the cell the node was placed in.
        long slot = node->m_cellslot;
        return slot >= 0 && slot < (long)m_items.size() && m_items[slot] == node ? slot : -1;
    }
    // Listed somewhere else as well: only a search can tell.
    auto it = std::find(m_items.begin(), m_items.end(), node);
    return it == m_items.end() ? -1 : (long)(it - m_items.begin());
}

long NodeSet::Append(Node* node)
{
    node->m_cellcount += 1;
    m_count += 1;
    Changed();
    if (node->m_cellcount > 1 || node->m_home != Owner())
    {
        Reserve(m_items.size() + 1);
        m_copies->m_shared = 1;
        if (node->m_cellslot >= 0 && node->m_home && node->m_home != Owner())
            node->m_home->m_nodes.MarkShared(); // m_home is live only while it lists the node
    }
    long hole = node->m_home == Owner() ? -2 - (long)node->m_cellslot : -1;
    BoxCopy copy = CopyOf(node);
    if (hole >= 0 && hole < (long)m_items.size() && !m_items[hole])
    {
        Copies()[hole] = copy;
        AddFaces(copy);
        // The hole the node left (or one that took its place after a
        // compaction): the order holds if the neighbours bracket it; a hole
        // beside it could hide anything, so it counts as disorder.
        m_items[hole] = node;
        if (m_sorted)
        {
            bool below = hole == 0 || (m_items[hole - 1] && m_items[hole - 1] < node);
            bool above = hole + 1 == (long)m_items.size() || (m_items[hole + 1] && node < m_items[hole + 1]);
            m_sorted = below && above;
        }
        return hole;
    }
    if (m_sorted && !m_items.empty() && !(m_items.back() && m_items.back() < node))
        m_sorted = false;
    Reserve(m_items.size() + 1);
    Copies()[m_items.size()] = copy;
    AddFaces(copy);
    m_items.push_back(node);
    return (long)m_items.size() - 1;
}

bool NodeSet::insert(Node* node)
{
    if (Find(node) >= 0)
        return false;
    long slot = Append(node);
    // The slot belongs to the cell the node was placed in, and only to it.
    if (node->m_home == Owner())
        node->m_cellslot = (int)slot;
    return true;
}

void NodeSet::Place(Node* node)
{
    long slot = Find(node);
    // A cell that lists the node and stops being its home stops having its
    // copy refreshed.
    if (node->m_cellslot >= 0 && node->m_home && node->m_home != Owner())
        node->m_home->m_nodes.MarkShared();
    if (slot < 0)
    {
        // A hole remembered from another cell means nothing here.
        if (node->m_home != Owner())
            node->m_cellslot = -1;
        node->m_home = Owner();
        slot = Append(node);
    }
    node->m_home = Owner();
    node->m_cell = Owner();
    node->m_cellslot = (int)slot;
}

void NodeSet::MarkShared()
{
    if (m_copies)
        m_copies->m_shared = 1;
}

bool NodeSet::CopiesTrusted() const { return !m_copies || !m_copies->m_shared; }

const BoxCopy* NodeSet::SortedCopies() const
{
    Tidy();
    return m_copies && !m_items.empty() ? Copies() : nullptr;
}

size_t NodeSet::erase(Node* node)
{
    long slot = Find(node);
    if (slot < 0)
        return 0;
    CHECK_COPY(m_copies->m_shared || SameBits(Copies()[slot], CopyOf(node)), node);
    RemoveFaces(Copies()[slot]);
    m_items[slot] = nullptr;
    // A hole's copy is NaN, which no fold takes and no face counts.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Copies()[slot] = BoxCopy{nan, nan, nan, nan};
    m_count -= 1;
    node->m_cellcount -= 1;
    // Not listed there any more, but inserted again it takes the hole back.
    if (node->m_home == Owner())
        node->m_cellslot = (int)(-2 - slot);
    if (m_count == 0)
    {
        m_items.clear();
        ResetFaces();
        m_copies->m_shared = 0;
    }
    else if (m_items.size() - m_count > m_count)
        Compact();
    Changed();
    return 1;
}

void NodeSet::Compact() const
{
    size_t live = 0;
    for (size_t i = 0; i < m_items.size(); ++i)
    {
        Node* node = m_items[i];
        if (!node)
            continue;
        if (live != i)
        {
            m_items[live] = node;
            Copies()[live] = Copies()[i];
            if (node->m_home == Owner())
                node->m_cellslot = (int)live;
        }
        ++live;
    }
    m_items.resize(live);
}

void NodeSet::Tidy() const
{
    if (m_items.size() != m_count)
        Compact();
    if (m_sorted)
        return;
    // Entries and copies are sorted together, in storage of the library's
    // own: a temporary on the C heap could change where later nodes go.
    struct Entry
    {
        Node* m_node;
        BoxCopy m_copy;
    };
    size_t n = m_items.size(), granted;
    Entry* entries = static_cast<Entry*>(copy_arena::Allocate(n * sizeof(Entry), granted));
    for (size_t i = 0; i < n; ++i)
        entries[i] = Entry{m_items[i], Copies()[i]};
    std::sort(entries, entries + n, [](const Entry& a, const Entry& b) { return a.m_node < b.m_node; });
    for (size_t i = 0; i < n; ++i)
    {
        m_items[i] = entries[i].m_node;
        Copies()[i] = entries[i].m_copy;
        if (m_items[i]->m_home == Owner())
            m_items[i]->m_cellslot = (int)i;
    }
    copy_arena::Free(entries, granted);
    m_sorted = true;
}

NodeSet::const_iterator NodeSet::begin() const
{
    Tidy();
    return const_iterator(this, 0);
}

NodeSet::const_iterator NodeSet::end() const
{
    Tidy();
    return const_iterator(this, m_items.size());
}

const std::vector<Node*>& NodeSet::Sorted() const
{
    Tidy();
    return m_items;
}

// Takes every entry off the books of its node: one listing fewer, and no
// slot in this set any more.
void NodeSet::Forget(const std::vector<Node*>& items, const Octree* owner)
{
    for (Node* node : items)
    {
        if (!node)
            continue;
        node->m_cellcount -= 1;
        if (node->m_home == owner)
            node->m_cellslot = -1;
    }
}

std::vector<Node*> NodeSet::TakeSorted()
{
    Tidy();
    std::vector<Node*> items;
    items.swap(m_items);
    m_count = 0;
    // The array went with the entries; the copies' block goes too, as large
    // as the cell was before its split.
    FreeCopies();
    Forget(items, Owner());
    Changed();
    return items;
}

void NodeSet::Release()
{
    // The cell is going away: a node whose m_cell or bookkeeping designates
    // it learns that no cell holds it, so that nothing follows a link into
    // the destroyed cell (the owner's clean-up, a later move).
    for (Node* node : m_items)
    {
        if (!node)
            continue;
        if (node->m_cell == Owner())
            node->m_cell = nullptr;
    }
    Forget(m_items, Owner());
    for (Node* node : m_items)
    {
        if (node && node->m_home == Owner())
            node->m_home = nullptr;
    }
    m_items.clear();
    m_count = 0;
    m_sorted = true;
    FreeCopies();
    Changed();
}

} // namespace octree_engine
