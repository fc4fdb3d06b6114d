#pragma once
// Visibility dump reader: turns the text dump of a visibility computation into
// drawing commands.
//
// The dump is a sequence of words separated by white space, with no line
// structure. A record is a keyword ("abb", "rej", "node", "ptl", "tiny",
// "bound", compared case included) followed by its numbers; any other word is
// skipped alone, so the numbers of an unknown record are skipped one by one.
// Everything is in the frame of the camera that made the computation: at the
// origin, looking along -z.
//
// The reader has no OpenGL in it. It pulls words from a std::istream and
// issues commands through DumpOps, a table of function pointers: the viewer
// points it at OpenGL to compile a display list, the tests at a recorder.
//
// Safe on any input: words and numbers go through fixed buffers, so memory
// stays bounded however long a word is; a number that cannot be read keeps its
// field's default and ends the reading (the record it belongs to is still
// drawn and counted), exactly as formatted stream input would.

#include <istream>

enum DumpPrimitive
{
    DUMP_LINES,      // pairs of vertices
    DUMP_LINE_LOOP,  // closed polyline
    DUMP_QUAD_STRIP, // pairs of vertices forming a strip of quadrilaterals
};

// Drawing commands. Every pointer must be set; m_context is passed to each
// call and is not owned.
struct DumpOps
{
    void* m_context;
    void (*m_push)(void* context); // push the model-view matrix
    void (*m_pop)(void* context);
    void (*m_multmatrix)(void* context, const double* m); // 16 values, column-major
    void (*m_translate)(void* context, float x, float y, float z);
    void (*m_color)(void* context, float r, float g, float b, float a);
    void (*m_linewidth)(void* context, float width);
    void (*m_begin)(void* context, DumpPrimitive primitive);
    void (*m_vertex)(void* context, float x, float y, float z);
    void (*m_end)(void* context);
    void (*m_sphere)(void* context, float radius, int slices, int stacks); // wire sphere about the origin
    void (*m_translucent)(void* context, bool on); // on: no depth writes, alpha blending; off: back
    void (*m_worddone)(void* context);             // after every word, outside its push and pop
};

// Spheres above this radius are counted but not drawn.
const float DUMP_MAX_RADIUS = 140.0f;
// Boxes whose largest corner coordinate reaches this are left out of the extent.
const float DUMP_EXTENT_LIMIT = 1000.0f;

// Reads the dump to its end (or to the first unreadable number) and issues
// each record's commands, every word between m_push and m_pop followed by
// m_worddone. *extent is raised to the largest corner coordinate of any box
// below DUMP_EXTENT_LIMIT (signed values; spheres never change it). Returns the
// number of records, skipped words not included.
unsigned long EmitDump(std::istream& in, const DumpOps& ops, float* extent);

// Issues the drawing of the dumped camera's view frustum: 60 degrees
// vertical, 4:3, near 0.1, far 1e6; blue edges of width 4, then the four
// sides as one translucent quad strip.
void EmitFrustum(const DumpOps& ops);
