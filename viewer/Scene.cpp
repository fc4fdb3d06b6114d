#include "viewer/Viewer.h"
#include "viewer/VisDump.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

void GlPush(void*)
{
    glPushMatrix();
}
void GlPop(void*)
{
    glPopMatrix();
}
void GlMultMatrix(void*, const double* m)
{
    glMultMatrixd(m);
}
void GlTranslate(void*, float x, float y, float z)
{
    glTranslatef(x, y, z);
}
void GlColor(void*, float r, float g, float b, float a)
{
    glColor4f(r, g, b, a);
}
void GlLineWidth(void*, float width)
{
    glLineWidth(width);
}
void GlBegin(void*, DumpPrimitive primitive)
{
    static const GLenum MODES[] = {GL_LINES, GL_LINE_LOOP, GL_QUAD_STRIP};
    glBegin(MODES[primitive]);
}
void GlVertex(void*, float x, float y, float z)
{
    glVertex3f(x, y, z);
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

void GlSphere(void*, float radius, int slices, int stacks)
{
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

const DumpOps GL_OPS = {nullptr, GlPush,   GlPop, GlMultMatrix, GlTranslate,   GlColor,   GlLineWidth,
                        GlBegin, GlVertex, GlEnd, GlSphere,     GlTranslucent, GlWordDone};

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
    glDisable(GL_CULL_FACE);
    if (!opened)
    {
        fprintf(stderr, "Could not open %s\n", path);
        // Closed all the same, so that a caller going on does not compile
        // its own drawing into a list nobody calls.
        glEndList();
        return false;
    }

    DumpStats stats;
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
    EmitFrustum(GL_OPS);

    glEndList();
    ReportGlError("init", 227);
    return true;
}
