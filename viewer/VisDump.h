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
// The reader has no OpenGL in it. It pulls bytes from a DumpSource (a file
// through DumpFile, or a std::istream) and issues commands through DumpOps, a
// table of function pointers: the viewer points it at OpenGL to compile a
// display list, the tests at a recorder. What it met on the way (records by
// kind, hidden spheres, skipped words, where and why it stopped) comes back
// in a DumpStats.
//
// Safe on any input: words and numbers go through fixed buffers, so memory
// stays bounded however long a word is; a number that cannot be read keeps its
// field's default and ends the reading (the record it belongs to is still
// drawn and counted), exactly as formatted stream input would. An input that
// ends inside a record, before its last number, leaves that record out (it
// is neither drawn nor counted) and says so in the stats. A read error ends
// the reading too and is never thrown.

#include <atomic>
#include <cstdio>
#include <istream>
#include <string>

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

// Record kinds, in the order of DumpStats::m_kinds.
enum DumpKind
{
    DUMP_ABB,
    DUMP_REJ,
    DUMP_NODE,
    DUMP_PTL,
    DUMP_TINY,
    DUMP_BOUND,
    DUMP_KINDS
};

// The keyword of a kind: "abb", ... "bound".
const char* DumpKeyword(DumpKind kind);

// The wire-sphere resolution of a sphere kind; false for the box kinds.
bool DumpSphereTessellation(DumpKind kind, int* slices, int* stacks);

// Bytes of a dump. m_read fills up to size bytes of buffer and returns how
// many it wrote, 0 at the end, -1 on a read error (the source keeps the
// reason). m_context is passed to each call and is not owned.
struct DumpSource
{
    void* m_context;
    long (*m_read)(void* context, char* buffer, unsigned long size);
};

// Longest excerpt of the word an unreadable number stopped at, before "...".
const int DUMP_STOP_WORD_CAP = 32;

// What one reading met.
struct DumpStats
{
    unsigned long m_records = 0;            // keyword records: the "Processed N commands" count
    unsigned long m_kinds[DUMP_KINDS] = {}; // records by kind; they add up to m_records
    unsigned long m_hidden = 0;             // sphere records above DUMP_MAX_RADIUS: counted, not drawn
    unsigned long m_skipped = 0;            // words that are no keyword
    bool m_readError = false;               // the source failed; reading ended there

    // An unreadable number ended the reading: the record it belongs to
    // (1 for the first record), the byte offset of its first character from
    // the start of the dump, and the word from there to the next white space
    // with every byte outside printable ASCII, '"' and '\' escaped, cut at
    // DUMP_STOP_WORD_CAP characters of the dump and then ended by "...".
    bool m_stopped = false;
    unsigned long m_stopRecord = 0;
    unsigned long long m_stopOffset = 0;
    char m_stopWord[DUMP_STOP_WORD_CAP * 4 + 4] = {};

    // The dump ended inside a record, before its last number: that record
    // is left out (neither counted nor drawn). Its kind, its number (1 for
    // the first record), the byte offset of its keyword and how many of its
    // numbers were there.
    bool m_truncated = false;
    DumpKind m_truncatedKind = DUMP_ABB;
    unsigned long m_truncatedRecord = 0;
    unsigned long long m_truncatedOffset = 0;
    int m_truncatedNumbers = 0;
};

// The identity matrix, column-major: a sphere's m_matrix, and a box's
// before its numbers are read.
extern const double DUMP_IDENTITY[16];

// One record as read: its kind, its number in the dump (1 for the first
// record; skipped words are not counted), the byte offset of its keyword, and
// its numbers. Boxes: m_matrix (column-major) and m_values A.x A.y A.z B.x
// B.y B.z; spheres: m_values centre x y z and radius, m_matrix the identity.
// Numbers after an unreadable one keep these defaults (identity, 0).
struct DumpRecord
{
    DumpKind m_kind = DUMP_ABB;
    unsigned long m_number = 0;
    unsigned long long m_offset = 0;
    double m_matrix[16];
    float m_values[6];
};

// How many numbers a record of this kind has: 22 for boxes, 4 for spheres.
int DumpRecordNumbers(DumpKind kind);

// The record as a dump line: its keyword and its numbers, each in the
// fewest digits (6 at least) that read back as the same value; no newline.
std::string DumpRecordText(const DumpRecord& record);

// Spheres above this radius are counted but not drawn.
const float DUMP_MAX_RADIUS = 140.0f;
// Boxes whose largest corner coordinate reaches this are left out of the extent.
const float DUMP_EXTENT_LIMIT = 1000.0f;

// Reads the dump to its end (or to the first unreadable number, or a read
// error) and issues each record's commands, every word between m_push and
// m_pop followed by m_worddone. *extent is raised to the largest corner
// coordinate of any box below DUMP_EXTENT_LIMIT (signed values; spheres never
// change it). Returns the number of records, skipped words not included;
// stats, when given, receives the rest (it is filled from its start values).
unsigned long EmitDump(const DumpSource& source, const DumpOps& ops, float* extent,
                       DumpStats* stats = nullptr);

// One line (no newline) of the counts: records by kind, spheres not drawn,
// words skipped. "abb 2, rej 1, node 5, ptl 0, tiny 0, bound 1; 1 sphere not
// drawn (radius above 140); 3 words skipped".
std::string DumpCountsLine(const DumpStats& stats);

// The warning (no newline) for a dump whose reading an unreadable number
// stopped: "PATH: reading stopped at record R, byte B: \"WORD\" is not a
// number; the rest of the dump is left out". Empty when it did not stop.
std::string DumpStopLine(const char* path, const DumpStats& stats);

// The warning (no newline) for a dump that ends inside a record: "PATH: the
// dump ends inside record R (\"rej\" at byte B, 7 of 22 numbers); the record
// is left out". Empty when it did not.
std::string DumpTruncatedLine(const char* path, const DumpStats& stats);

// Reads the dump as EmitDump does but hands each complete record to sink, in
// the dump's order, instead of issuing drawing commands. Returns the number
// of records; stats, when given, receives the rest.
unsigned long ReadDumpRecords(const DumpSource& source, void (*sink)(void* context, const DumpRecord& record),
                              void* context, DumpStats* stats = nullptr);

// The same over a stream: a stream that is not good at the start gives
// nothing; an exception from its buffer is caught by the stream (badbit) and
// counts as a read error.
unsigned long EmitDump(std::istream& in, const DumpOps& ops, float* extent, DumpStats* stats = nullptr);

// Dumps at least this long show their progress while they load.
const unsigned long long DUMP_PROGRESS_FROM = 4ull << 20;

// A dump file read in large blocks through its descriptor. A file that
// starts with the gzip signature is decompressed on the way (any number of
// gzip members, as gunzip reads them). For a regular file of at least
// m_progressFrom bytes each read that crosses a whole percent of the file
// (of its compressed bytes, for a compressed one) writes "Loading PATH: N%"
// and a carriage return on m_progress (a terminal overwrites the readout in
// place); Close ends a readout with a newline.
struct DumpFile
{
    int m_fd = -1;
    void* m_gz = nullptr; // zlib's gzFile while a compressed file is open
    const char* m_path = nullptr;  // not owned; for the readout
    unsigned long long m_size = 0; // bytes; 0 when the file is not a regular file
    unsigned long long m_read = 0; // bytes read so far
    unsigned long long m_progressFrom = DUMP_PROGRESS_FROM;
    FILE* m_progress = stderr; // not owned
    int m_percent = -1;        // last percentage shown, -1 before the first
    int m_error = 0;           // errno of a failed read, 0 while none failed
    std::string m_gzError;     // zlib's reason for a damaged compressed stream
    bool m_cutShort = false;   // the compressed stream ended inside a member: what came before is read
    const std::atomic<bool>* m_cancel = nullptr; // not owned; once true, reads find the end

    // False, with errno set, when the file cannot be opened.
    bool Open(const char* path);
    DumpSource Source();
    void Close();
    // Why the last read failed: the system's reason, or zlib's.
    std::string ErrorText() const;
    ~DumpFile() { Close(); }
};

// Issues the drawing of the dumped camera's view frustum: 60 degrees
// vertical, 4:3, near 0.1, far 1e6; blue edges of width 4, then the four
// sides as one translucent quad strip.
void EmitFrustum(const DumpOps& ops);
