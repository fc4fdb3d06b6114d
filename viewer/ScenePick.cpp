// Picking: the records near the pointer drawn in colours that number them,
// offscreen, and read back.
#include "viewer/ScenePick.h"

#include "viewer/SceneDraw.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>

namespace
{

// The widest line a record draws with, in pixels: a line reaches half of it
// to each side, and GL's wide-line rule a pixel more.
const int WIDEST_LINE = 2;

// An offscreen buffer of the window's size with colour and depth, through
// the framebuffer functions GL 3.0 made core (the software renderer has
// them); absent, the back buffer serves, which is drawn again before it is
// shown.
struct PickBuffer
{
    PFNGLGENFRAMEBUFFERSPROC m_genFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC m_bindFramebuffer = nullptr;
    PFNGLGENRENDERBUFFERSPROC m_genRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC m_bindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC m_renderbufferStorage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC m_framebufferRenderbuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC m_checkFramebufferStatus = nullptr;
    bool m_looked = false;
    GLuint m_framebuffer = 0, m_color = 0, m_depth = 0;
    int m_width = 0, m_height = 0;
    bool m_complete = false;

    // Binds a buffer of the size for drawing and reading; false: the back
    // buffer is to be used.
    bool Bind(int width, int height)
    {
        if (!m_looked)
        {
            m_looked = true;
            m_genFramebuffers = (PFNGLGENFRAMEBUFFERSPROC)glutGetProcAddress("glGenFramebuffers");
            m_bindFramebuffer = (PFNGLBINDFRAMEBUFFERPROC)glutGetProcAddress("glBindFramebuffer");
            m_genRenderbuffers = (PFNGLGENRENDERBUFFERSPROC)glutGetProcAddress("glGenRenderbuffers");
            m_bindRenderbuffer = (PFNGLBINDRENDERBUFFERPROC)glutGetProcAddress("glBindRenderbuffer");
            m_renderbufferStorage = (PFNGLRENDERBUFFERSTORAGEPROC)glutGetProcAddress("glRenderbufferStorage");
            m_framebufferRenderbuffer = (PFNGLFRAMEBUFFERRENDERBUFFERPROC)glutGetProcAddress("glFramebufferRenderbuffer");
            m_checkFramebufferStatus = (PFNGLCHECKFRAMEBUFFERSTATUSPROC)glutGetProcAddress("glCheckFramebufferStatus");
        }
        if (!m_genFramebuffers || !m_bindFramebuffer || !m_genRenderbuffers || !m_bindRenderbuffer ||
            !m_renderbufferStorage || !m_framebufferRenderbuffer || !m_checkFramebufferStatus)
            return false;
        if (m_framebuffer == 0)
        {
            m_genFramebuffers(1, &m_framebuffer);
            m_genRenderbuffers(1, &m_color);
            m_genRenderbuffers(1, &m_depth);
        }
        m_bindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        if (width != m_width || height != m_height)
        {
            m_width = width, m_height = height;
            m_bindRenderbuffer(GL_RENDERBUFFER, m_color);
            m_renderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
            m_bindRenderbuffer(GL_RENDERBUFFER, m_depth);
            // The window's depth buffer has 24 bits: the same depths, the
            // same winner where two records meet.
            m_renderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
            m_bindRenderbuffer(GL_RENDERBUFFER, 0);
            m_framebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_color);
            m_framebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depth);
            m_complete = m_checkFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        }
        if (!m_complete)
        {
            m_bindFramebuffer(GL_FRAMEBUFFER, 0);
            return false;
        }
        return true;
    }

    void Unbind()
    {
        if (m_bindFramebuffer) m_bindFramebuffer(GL_FRAMEBUFFER, 0);
    }
};

PickBuffer g_pickBuffer;

} // namespace

std::vector<ScenePicked> PickCandidates(const Scene& scene, const View& view, const bool shown[DUMP_KINDS], int x0, int y0,
                                        int x1, int y1)
{
    // The planes of the part of the view frustum that the rectangle,
    // widened by the widest line, sees: x_clip >= a w_clip, and so on,
    // with a the rectangle's edge in normalised device coordinates.
    const int pad = WIDEST_LINE + 1;
    double edges[4] = {2.0 * (x0 - pad) / view.m_width - 1, 2.0 * (x1 + pad) / view.m_width - 1,
                       2.0 * (y0 - pad) / view.m_height - 1, 2.0 * (y1 + pad) / view.m_height - 1};
    double planes[6][4];
    for (int i = 0; i < 4; ++i)
    {
        int row = i / 2;
        double sign = i % 2 ? -1 : 1; // x >= a w, or x <= a w
        double length = 0;
        for (int c = 0; c < 4; ++c)
        {
            planes[i][c] = sign * (view.m_clip[c * 4 + row] - edges[i] * view.m_clip[c * 4 + 3]);
            if (c < 3) length += planes[i][c] * planes[i][c];
        }
        length = std::sqrt(length);
        for (int c = 0; c < 4; ++c)
            planes[i][c] = length > 0 ? planes[i][c] / length : 0;
    }
    for (int c = 0; c < 4; ++c)
        planes[4][c] = view.m_planes[4][c], planes[5][c] = view.m_planes[5][c];

    std::vector<ScenePicked> records;
    std::vector<uint32_t> numbers;
    auto outside = [&planes](const float* b)
    {
        for (const double* plane : planes)
            if (plane[0] * b[0] + plane[1] * b[1] + plane[2] * b[2] + plane[3] < -b[3]) return true;
        return false;
    };
    auto take = [&](int kind, uint32_t i)
    {
        if (!shown[kind] || !CategoryShown(scene, kind, i)) return;
        records.push_back(ScenePicked{kind, i});
        numbers.push_back(scene.m_kinds[kind].m_number[i]);
    };
    // Through the culling hierarchy: only the nodes whose spheres reach
    // the rectangle's part of the view are opened.
    const SceneTree& tree = scene.m_tree;
    for (const ScenePicked& r : tree.m_unbounded)
        take(r.m_kind, r.m_index);
    std::vector<std::pair<int, uint32_t>> stack;
    if (!tree.m_levels.empty()) stack.push_back({(int)tree.m_levels.size() - 1, 0});
    while (!stack.empty())
    {
        std::pair<int, uint32_t> at = stack.back();
        stack.pop_back();
        const SceneTree::Node& node = tree.m_levels[at.first][at.second];
        if (outside(node.m_sphere)) continue;
        if (at.first > 0)
        {
            for (uint32_t i = node.m_first; i < node.m_first + node.m_count; ++i)
                stack.push_back({at.first - 1, i});
            continue;
        }
        for (uint32_t i = node.m_first; i < node.m_first + node.m_count; ++i)
            if (!outside(BoundOf(scene, tree.m_kind[i], tree.m_index[i]))) take(tree.m_kind[i], tree.m_index[i]);
    }
    // The dump's order: of two records that draw one pixel at one depth,
    // the first drawn shows.
    std::vector<uint32_t> order(records.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return numbers[a] < numbers[b]; });
    std::vector<ScenePicked> sorted(records.size());
    for (size_t i = 0; i < order.size(); ++i)
        sorted[i] = records[order[i]];
    return sorted;
}

ScenePicked PickScene(const Scene& scene, const SceneCamera& camera, const bool shown[DUMP_KINDS], int x, int y)
{
    ScenePicked none;
    int width = camera.m_width, height = camera.m_height;
    if (width <= 0 || height <= 0) return none;
    View view;
    view.Take(camera);
    const int reach = (int)SCENE_PICK_PIXELS;
    int px = x, py = height - 1 - y; // the pixel, y up
    int x0 = std::max(0, px - reach), x1 = std::min(width, px + reach + 1);
    int y0 = std::max(0, py - reach), y1 = std::min(height, py + reach + 1);
    if (x0 >= x1 || y0 >= y1) return none;
    std::vector<ScenePicked> records = PickCandidates(scene, view, shown, x0, y0, x1, y1);
    if (records.empty()) return none;
    if (records.size() >= (1u << 24) - 1) records.resize((1u << 24) - 2); // what 24 bits can number
    // As the frame draws them: records beneath the others first, in their
    // own depth range, each part in the dump's order.
    size_t beneath = 0;
    if (SceneHasBeneath(scene))
        beneath = (size_t)(std::stable_partition(records.begin(), records.end(), [&scene](const ScenePicked& r)
                                                 { return CategoryBeneath(scene, r.m_kind, r.m_index); }) -
                           records.begin());

    // Record i is drawn in the colour that spells i + 1; 0 is the background.
    std::vector<float> colors(records.size() * 3);
    for (size_t i = 0; i < records.size(); ++i)
    {
        uint32_t id = (uint32_t)i + 1;
        colors[i * 3] = (float)(id & 0xFF) / 255.0f;
        colors[i * 3 + 1] = (float)((id >> 8) & 0xFF) / 255.0f;
        colors[i * 3 + 2] = (float)((id >> 16) & 0xFF) / 255.0f;
    }

    glPushAttrib(GL_ALL_ATTRIB_BITS);
    bool offscreen = g_pickBuffer.Bind(width, height);
    if (!offscreen) glDrawBuffer(GL_BACK), glReadBuffer(GL_BACK);
    glViewport(0, 0, width, height);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x0, y0, x1 - x0, y1 - y0);
    glDisable(GL_FOG);
    glDisable(GL_BLEND);
    glDisable(GL_DITHER);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (beneath == 0)
        DrawRecordsExact(scene, records, colors);
    else
    {
        SetSceneDepthRange(scene, true);
        DrawRecordsExact(scene, std::vector<ScenePicked>(records.begin(), records.begin() + beneath),
                         std::vector<float>(colors.begin(), colors.begin() + beneath * 3));
        SetSceneDepthRange(scene, false);
        DrawRecordsExact(scene, std::vector<ScenePicked>(records.begin() + beneath, records.end()),
                         std::vector<float>(colors.begin() + beneath * 3, colors.end()));
    }
    int w = x1 - x0, h = y1 - y0;
    std::vector<unsigned char> pixels((size_t)w * h * 4);
    std::vector<float> depths((size_t)w * h);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x0, y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glReadPixels(x0, y0, w, h, GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
    if (offscreen) g_pickBuffer.Unbind();
    glPopAttrib();

    // The drawn pixel nearest the pointer's; of pixels as near, the one
    // nearer the eye.
    ScenePicked best;
    int bestDistance = 0;
    float bestDepth = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
        {
            const unsigned char* p = &pixels[((size_t)j * w + i) * 4];
            uint32_t id = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
            if (id == 0 || id > records.size()) continue;
            int dx = x0 + i - px, dy = y0 + j - py, d = dx * dx + dy * dy;
            if (d > reach * reach) continue;
            float depth = depths[(size_t)j * w + i];
            if (best.m_kind < 0 || d < bestDistance || (d == bestDistance && depth < bestDepth))
            {
                best = records[id - 1];
                bestDistance = d;
                bestDepth = depth;
            }
        }
    return best;
}
