/*
 * Finds the nodes that lie in a box around the view, times the search and turns the figures into
 * texts for the screen. Display has CullBox make the box and CullingPass fill the visible list,
 * either from the candidates of an octree walk or by testing every node. The resulting CullStats
 * goes to BuildOverlay, whose texts SpaceOverlay then moves apart. Drawing hangs on optional hooks
 * that get each decision but do not change it. The lists belong to the caller; only the list of
 * candidate runs is kept here, one per thread.
 */
#include "app/Culling.h"

#include "app/Clock.h"
#include <octree-engine/octree/Octree.h>
#include <octree-engine/scene/Node.h>

#include <cstdarg>
#include <cstdio>

using namespace octree_engine;

void CullBox(float viewX, float viewY, float cullSize, int width, int height, Vec3& boxMin, Vec3& boxMax)
{
    // The float cast keeps the aspect from being cut to a whole number: size 100 in a 640 x 480
    // window gives a half-width of about 133.3.
    float cw = cullSize * (float)width / (float)(height < 1 ? 1 : height);
    boxMin = Vec3(viewX - cw, viewY - cullSize, -10000);
    boxMax = Vec3(viewX + cw, viewY + cullSize, 10000);
}

bool BoxesOverlap(const Vec3& aMin, const Vec3& aMax, const Vec3& bMin, const Vec3& bMax)
{
    // Boxes are apart as soon as one axis separates them. The comparisons are strict, so a box
    // ending at x = 5 still meets one starting at x = 5.
    return !(bMin.x > aMax.x || bMin.y > aMax.y || bMin.z > aMax.z || aMin.x > bMax.x || aMin.y > bMax.y ||
             aMin.z > bMax.z);
}

namespace
{

void VisitCell(void* user, const Vec3& min, const Vec3& max, bool searched)
{
    const CullDraw* draw = static_cast<const CullDraw*>(user);
    if (draw && draw->m_cell)
        draw->m_cell(min, max, searched);
}

} // namespace

QueryVisitor CullVisitor(const CullDraw* draw)
{
    // The cast only fits the pointer into the visitor's user field; VisitCell turns it back into a
    // pointer to const and writes nothing through it.
    QueryVisitor visitor = {VisitCell, const_cast<CullDraw*>(draw)};
    return visitor;
}

int TestNodes(const std::vector<Node*>& list, Vec3 boxMin, Vec3 boxMax, std::vector<Node*>& visible,
              const CullDraw* draw)
{
    int count = 0;
    for (Node* node : list)
    {
        bool inside = NodeInBox(node, boxMin, boxMax);
        if (inside)
        {
            // The list is appended to, not emptied, so the count covers this call alone;
            // CullingPass clears the list beforehand.
            visible.push_back(node);
            ++count;
        }
        if (draw && draw->m_node)
            draw->m_node(node, inside);
    }
    return count;
}

// Hands every candidate to draw->m_node with its verdict: `visible` is the
// candidates that passed, in their order.
static void DrawDecided(const std::vector<Node*>& candidates, const std::vector<Node*>& visible, const CullDraw* draw)
{
    size_t next = 0;
    for (Node* node : candidates)
    {
        // One forward pass suffices because visible keeps the order of candidates. For candidates
        // A B C with A and C visible, next goes to 1 at A, stays at B and reaches 2 at C. In
        // another order, visible nodes would be drawn as hidden.
        bool inside = next < visible.size() && visible[next] == node;
        if (inside)
            ++next;
        draw->m_node(node, inside);
    }
}

CullStats CullingPass(bool useOctree, Octree& root, const std::vector<Node*>& nodes, const Vec3& boxMin,
                      const Vec3& boxMax, std::vector<Node*>& candidates, std::vector<Node*>& visible,
                      const CullDraw* draw)
{
    CullStats stats = {};
    stats.m_octree = useOctree;
    stats.m_total = (int)nodes.size();
    visible.clear();
    if (useOctree)
    {
        candidates.clear();
        // Where each cell's nodes went in `candidates`, so that the exact
        // test reads the cells' copies of the boxes instead of the nodes.
        static thread_local std::vector<CandidateRun> runs;
        // The vector keeps its storage between passes, but its old runs describe the previous
        // candidates and must go before the walk adds new ones.
        runs.clear();
        int32_t t1 = NowMicros();
        QueryVisitor visitor = CullVisitor(draw);
        QueryBox(&root, boxMin, boxMax, candidates, runs, &visitor);
        stats.m_octreeTime = MicrosBetween(t1, NowMicros());
        stats.m_workingSet = (int)candidates.size();
        int32_t t2 = NowMicros();
        stats.m_visible = TestCandidates(candidates, runs, boxMin, boxMax, visible);
        if (draw && draw->m_node)
            DrawDecided(candidates, visible, draw);
        stats.m_testTime = MicrosBetween(t2, NowMicros());
    }
    else
    {
        stats.m_octreeTime = 0;
        // Every node gets the exact test here, so the working set equals the total.
        stats.m_workingSet = (int)nodes.size();
        int32_t t2 = NowMicros();
        stats.m_visible = TestNodes(nodes, boxMin, boxMax, visible, draw);
        stats.m_testTime = MicrosBetween(t2, NowMicros());
    }
    return stats;
}

int OverlayRight(int width, int height)
{
    if (height < 1)
        height = 1;
    // Each division drops its remainder, so the order matters: 640 x 480 gives 1536000 / 480 =
    // 3200, then 16000 / 3 = 5333, then 5213.
    return (5 * ((2400 * width) / height)) / 3 - 120;
}

static void AddText(Overlay& out, int x, int row, const char* format, ...) __attribute__((format(printf, 4, 5)));

static void AddText(Overlay& out, int x, int row, const char* format, ...)
{
    // No bound is checked: the array holds 8 texts and BuildOverlay, which resets the count first,
    // adds at most 7. Longer text is cut to 63 characters.
    OverlayText& text = out.m_texts[out.m_count++];
    text.m_x = x;
    text.m_row = row;
    va_list args;
    va_start(args, format);
    vsnprintf(text.m_text, sizeof text.m_text, format, args);
    va_end(args);
}

void BuildOverlay(const CullStats& stats, bool paused, int32_t shuffleTime, int right, Overlay& out)
{
    out.m_count = 0;
    const int second = 2 * right / 5, third = 3 * right / 4;
    if (stats.m_octree)
        AddText(out, 0, 0, "Octree  %.2fms", stats.m_octreeTime / 1000.0);
    else
        AddText(out, 0, 0, "Brute-force");
    // The guard avoids a division by zero. The integer share is rounded down, so 3 of 1000 shows
    // as 0%.
    if (stats.m_total != 0)
        AddText(out, second, 0, "Working set: %d/%d (%u%%)", stats.m_workingSet, stats.m_total,
                (unsigned)stats.m_workingSet * 100u / (unsigned)stats.m_total);
    else
        AddText(out, second, 0, "Working set: %d/%d", stats.m_workingSet, stats.m_total);

    AddText(out, 0, 1, "Visible: %d", stats.m_visible);
    AddText(out, second, 1, "Exact test: %.2fms", stats.m_testTime / 1000.0);
    // Widening the first term makes the sum a double, so two large times cannot overflow 32 bits.
    AddText(out, third, 1, "Total=%.2fms", ((double)stats.m_octreeTime + stats.m_testTime) / 1000.0);

    if (!paused)
        AddText(out, 0, 2, "Shuffle time: %.2fms", shuffleTime / 1000.0);
    if (stats.m_workingSet != 0)
        AddText(out, second, 2, "Cull Efficiency: %.3f%%", stats.m_visible * 100.0 / stats.m_workingSet);
}

void SpaceOverlay(Overlay& overlay, int (*width)(const char* text), int gap)
{
    // Comparing with the previous entry alone works because BuildOverlay adds texts row by row and
    // from left to right. A moved text pushes the next in turn: one at 0 of width 2000 with gap
    // 200 shifts its neighbour from 2085 to 2200.
    for (int i = 1; i < overlay.m_count; ++i)
    {
        OverlayText& text = overlay.m_texts[i];
        const OverlayText& before = overlay.m_texts[i - 1];
        if (before.m_row != text.m_row)
            continue;
        int end = before.m_x + width(before.m_text) + gap;
        if (text.m_x < end)
            text.m_x = end;
    }
}

float UpdateFps(float fps, bool first, uint32_t micros)
{
    // A frame faster than the clock's resolution would divide by zero.
    double dt = micros ? (double)micros : 1.0;
    // The first frame seeds the average and then passes through it unchanged: 20000 us gives 50,
    // and 0.7 * 50 + 15 is 50 again. A following frame of 10000 us gives 35 + 30 = 65.
    if (first)
        fps = (float)(1000000.0 / dt);
    return (float)(0.7 * fps + 300000.0 / dt);
}
