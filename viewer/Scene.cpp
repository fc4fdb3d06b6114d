#include "viewer/Viewer.h"
#include "viewer/VisDump.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// What the compiling list has done so far. It follows the records'
// transforms on the processor, in double precision, to find the box around
// everything they draw (the target of the f key); GL keeps its own matrices,
// this copy is only for the bounds.
struct ListState
{
    static const int DEPTH = 4; // the reader pushes one level per word
    double m_stack[DEPTH][16];
    int m_depth = 0;
    int m_beyond = 0; // pushes past DEPTH, not followed; their pops come first
    bool m_on = true; // off for the frustum, which reaches 1e6 away
    bool m_any = false;
    double m_min[3], m_max[3];

    // The colour and line width the list has set so far, once m_colored and m_widened.
    // Records of one kind in a row set them once: a change of line width
    // costs the software renderer a change of rasterizer state at the next
    // draw.
    bool m_colored, m_widened;
    float m_color[4];
    float m_width;

    void Reset()
    {
        m_depth = m_beyond = 0;
        for (int i = 0; i < 16; ++i)
            m_stack[0][i] = i % 5 == 0;
        m_on = true;
        m_any = false;
        m_colored = m_widened = false;
    }
    double* Top() { return m_stack[m_depth]; }

    void Add(double x, double y, double z)
    {
        const double* m = Top();
        double p[4];
        for (int r = 0; r < 4; ++r)
            p[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
        // A projective matrix may send a point to infinity or behind; such
        // points bound nothing.
        if (!(p[3] > 0)) return;
        for (int r = 0; r < 3; ++r)
        {
            double v = p[r] / p[3];
            if (!std::isfinite(v)) return;
            p[r] = v;
        }
        for (int r = 0; r < 3; ++r)
        {
            m_min[r] = m_any ? std::min(m_min[r], p[r]) : p[r];
            m_max[r] = m_any ? std::max(m_max[r], p[r]) : p[r];
        }
        m_any = true;
    }
};

ListState g_listState;

ListState* B(void* context)
{
    return static_cast<ListState*>(context);
}

void GlPush(void* c)
{
    glPushMatrix();
    ListState* b = B(c);
    if (b->m_depth + 1 < ListState::DEPTH)
    {
        memcpy(b->m_stack[b->m_depth + 1], b->Top(), sizeof b->m_stack[0]);
        ++b->m_depth;
    }
    else
        ++b->m_beyond;
}
void GlPop(void* c)
{
    glPopMatrix();
    ListState* b = B(c);
    if (b->m_beyond > 0)
        --b->m_beyond;
    else if (b->m_depth > 0)
        --b->m_depth;
}
void MultBounds(ListState* b, const double* m)
{
    double r[16];
    const double* a = b->Top();
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row)
        {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + row] * m[col * 4 + k];
            r[col * 4 + row] = sum;
        }
    memcpy(b->Top(), r, sizeof r);
}
void GlMultMatrix(void* c, const double* m)
{
    glMultMatrixd(m);
    MultBounds(B(c), m);
}
void GlTranslate(void* c, float x, float y, float z)
{
    glTranslatef(x, y, z);
    const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
    MultBounds(B(c), m);
}
void GlColor(void* c, float r, float g, float b, float a)
{
    float* last = B(c)->m_color;
    if (B(c)->m_colored && last[0] == r && last[1] == g && last[2] == b && last[3] == a) return;
    glColor4f(r, g, b, a);
    last[0] = r, last[1] = g, last[2] = b, last[3] = a;
    B(c)->m_colored = true;
}
void GlLineWidth(void* c, float width)
{
    if (B(c)->m_widened && B(c)->m_width == width) return;
    glLineWidth(width);
    B(c)->m_width = width;
    B(c)->m_widened = true;
}
void GlBegin(void*, DumpPrimitive primitive)
{
    static const GLenum MODES[] = {GL_LINES, GL_LINE_LOOP, GL_QUAD_STRIP};
    glBegin(MODES[primitive]);
}
void GlVertex(void* c, float x, float y, float z)
{
    glVertex3f(x, y, z);
    if (B(c)->m_on) B(c)->Add(x, y, z);
}
void GlEnd(void*)
{
    glEnd();
}
// One unit wire sphere per tessellation the dump uses, compiled before the
// scene list (lists cannot be compiled inside one another) and called by it
// through a scale. Tessellating every record anew cost 28 us per sphere and
// a copy of its vertices in the list; the call costs a scale and a call.
struct UnitSphere
{
    int m_slices, m_stacks;
    GLuint m_list; // 0 until compiled
};
UnitSphere g_unitSpheres[DUMP_KINDS];
int g_unitSphereCount = 0;

void CompileUnitSpheres()
{
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        int slices = 0, stacks = 0;
        if (!DumpSphereTessellation((DumpKind)kind, &slices, &stacks)) continue;
        bool known = false;
        for (int i = 0; i < g_unitSphereCount; ++i)
            known |= g_unitSpheres[i].m_slices == slices && g_unitSpheres[i].m_stacks == stacks;
        if (known) continue;
        GLuint list = glGenLists(1);
        glNewList(list, GL_COMPILE);
        glutWireSphere(1.0, slices, stacks);
        glEndList();
        g_unitSpheres[g_unitSphereCount++] = UnitSphere{slices, stacks, list};
    }
}

void GlSphere(void* c, float radius, int slices, int stacks)
{
    for (int i = 0; i < 8; ++i)
        B(c)->Add(i & 1 ? radius : -radius, i & 2 ? radius : -radius, i & 4 ? radius : -radius);
    for (int i = 0; i < g_unitSphereCount; ++i)
        if (g_unitSpheres[i].m_slices == slices && g_unitSpheres[i].m_stacks == stacks)
        {
            glScalef(radius, radius, radius);
            glCallList(g_unitSpheres[i].m_list);
            return;
        }
    glutWireSphere(radius, slices, stacks);
}
void GlTranslucent(void*, bool on)
{
    glDepthMask(on ? GL_FALSE : GL_TRUE);
    if (on)
    {
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    else
        glDisable(GL_BLEND);
}
void GlWordDone(void*)
{
    ReportGlError("init", 167);
}

const DumpOps GL_OPS = {&g_listState, GlPush,   GlPop, GlMultMatrix, GlTranslate,   GlColor,   GlLineWidth,
                        GlBegin,      GlVertex, GlEnd, GlSphere,     GlTranslucent, GlWordDone};

} // namespace

void ReportGlError(const char* place, int site)
{
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) fprintf(stderr, "GLError %p at %s:%d\n", (void*)(uintptr_t)error, place, site);
}

bool BuildScene(const char* path)
{
    if (g_unitSphereCount == 0) CompileUnitSpheres();
    g_sceneList = glGenLists(1);
    glNewList(g_sceneList, GL_COMPILE);
    DumpFile file;
    bool opened = file.Open(path);
    int openError = errno;
    glDisable(GL_CULL_FACE);
    if (!opened)
    {
        fprintf(stderr, "Could not open %s: %s\n", path, strerror(openError));
        // Closed all the same, so that a caller going on does not compile
        // its own drawing into a list nobody calls.
        glEndList();
        return false;
    }

    DumpStats stats;
    g_listState.Reset();
    EmitDump(file.Source(), GL_OPS, &g_sceneExtent, &stats);
    file.Close();
    if (stats.m_readError)
    {
        // A directory, a disk error: nothing trustworthy was read, so this
        // ends the program as a file that cannot be opened does.
        fprintf(stderr, "Could not read %s: %s\n", path, strerror(file.m_error));
        glEndList();
        return false;
    }
    printf("Processed %lu commands\n", stats.m_records);
    printf("%s\n", DumpCountsLine(stats).c_str());
    fflush(stdout);
    if (stats.m_stopped) fprintf(stderr, "%s\n", DumpStopLine(path, stats).c_str());
    if (stats.m_truncated) fprintf(stderr, "%s\n", DumpTruncatedLine(path, stats).c_str());
    g_sceneBounded = g_listState.m_any;
    if (g_listState.m_any)
    {
        g_sceneMin =
            Vec3((float)g_listState.m_min[0], (float)g_listState.m_min[1], (float)g_listState.m_min[2]);
        g_sceneMax =
            Vec3((float)g_listState.m_max[0], (float)g_listState.m_max[1], (float)g_listState.m_max[2]);
    }
    g_listState.m_on = false;
    EmitFrustum(GL_OPS);

    glEndList();
    ReportGlError("init", 227);
    return true;
}
