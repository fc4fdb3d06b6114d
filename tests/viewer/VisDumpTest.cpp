// The dump reader, through a recorder of its drawing commands: every record
// kind with its colour, width and sphere resolution, defaults, skipped words,
// the count, the extent rule, the frustum, and hostile input.
#include "viewer/VisDump.h"
#include "ReadRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// One line of text per command, numbers in %g.
struct Recorder
{
    // The command log in call order. Tests compare it whole or pick lines by index, so one extra
    // or missing command shifts the lines after it.
    std::vector<std::string> m_lines;
    // The hidden object pointer is argument 1 of a member function, so the format is argument 2
    // and its values start at 3. With the attribute the compiler checks the calls like printf.
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // vsnprintf cuts text that does not fit. The longest line recorded here is the matrix:
        // "mult" and 16 numbers of at most 14 characters with their space, 228 in all, well inside
        // 512.
        char line[512];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof line, format, args);
        va_end(args);
        m_lines.push_back(line);
    }
};

// Gets the Recorder back from the untyped context. The lambdas below capture nothing, which lets
// them convert to plain function pointers, so the context is their one way to the log.
Recorder* R(void* context)
{
    return static_cast<Recorder*>(context);
}

// Filled by position, so the entries must stay in the order of the members of DumpOps. The context
// is null here: a test copies the table and points the copy at its own Recorder before use, since
// R would otherwise hand out a null pointer.
const DumpOps RECORD_OPS = {
    nullptr,
    [](void* c) { R(c)->Add("push"); },
    [](void* c) { R(c)->Add("pop"); },
    [](void* c, const double* m)
    {
        // The 16 numbers are joined first and added as one line, in the order they arrive, so a
        // transposed matrix would show in the comparison.
        std::string s = "mult";
        for (int i = 0; i < 16; ++i)
        {
            char v[32];
            snprintf(v, sizeof v, " %g", m[i]);
            s += v;
        }
        R(c)->Add("%s", s.c_str());
    },
    [](void* c, float x, float y, float z) { R(c)->Add("translate %g %g %g", x, y, z); },
    [](void* c, float r, float g, float b, float a) { R(c)->Add("color %g %g %g %g", r, g, b, a); },
    [](void* c, float w) { R(c)->Add("width %g", w); },
    [](void* c, DumpPrimitive p) {
        // A value other than lines or loop is written as "strip".
        R(c)->Add("begin %s", p == DUMP_LINES ? "lines" : p == DUMP_LINE_LOOP ? "loop" : "strip");
    },
    [](void* c, float x, float y, float z) { R(c)->Add("v %g %g %g", x, y, z); },
    [](void* c) { R(c)->Add("end"); },
    [](void* c, float r, int slices, int stacks) { R(c)->Add("sphere %g %d %d", r, slices, stacks); },
    [](void* c, bool on) { R(c)->Add("translucent %d", on ? 1 : 0); },
    [](void* c) { R(c)->Add("word"); },
};

// The outcome of one reading, copied out of the recorder and the stream, which are gone once Emit
// returns.
struct Emitted
{
    std::vector<std::string> m_lines;
    unsigned long m_count;
    // The extent after the reading. It starts from the value given to Emit, so an unchanged number
    // means that no box raised it.
    float m_extent;
    DumpStats m_stats;
};

// Runs a dump text through EmitDump with a fresh recorder. The extent goes in by address and comes
// back updated, which lets a test choose the value the reading starts from.
Emitted Emit(const std::string& text, float extent = 0)
{
    Recorder recorder;
    DumpOps ops = RECORD_OPS;
    ops.m_context = &recorder;
    std::istringstream in(text);
    Emitted e;
    e.m_count = EmitDump(in, ops, &extent, &e.m_stats);
    e.m_lines = recorder.m_lines;
    e.m_extent = extent;
    return e;
}

// The identity matrix as the recorder prints it, which is also what a box gets for matrix numbers
// that were not read.
const char* IDENTITY = "mult 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";

// Builds the commands expected for one box, with matrix and colour given as finished lines. Two
// loops of 4 edges and 4 joining lines make the 12 edges. The result has 28 lines: 4 of setup, 12
// for the loops, 10 for the joining edges, then "pop" and "word". Tests that index into a second
// record depend on that length.
std::vector<std::string> BoxLines(const char* matrix, const char* color, float ax, float ay, float az,
                                  float bx, float by, float bz)
{
    Recorder r;
    r.Add("push");
    // Passed through "%s" so that the text is never taken for a format itself.
    r.Add("%s", matrix);
    r.Add("%s", color);
    r.Add("width 2");
    // The loop at az comes before the one at bz; the comparison is by order, so swapping them
    // would fail.
    for (float z : {az, bz})
    {
        r.Add("begin loop");
        r.Add("v %g %g %g", ax, ay, z);
        r.Add("v %g %g %g", bx, ay, z);
        r.Add("v %g %g %g", bx, by, z);
        r.Add("v %g %g %g", ax, by, z);
        r.Add("end");
    }
    r.Add("begin lines");
    // The x and y of the four corners in the order the loops walk them. Each pass below joins one
    // corner at az to the same corner at bz.
    const float xs[4] = {ax, bx, bx, ax}, ys[4] = {ay, ay, by, by};
    for (int i = 0; i < 4; ++i)
    {
        r.Add("v %g %g %g", xs[i], ys[i], az);
        r.Add("v %g %g %g", xs[i], ys[i], bz);
    }
    r.Add("end");
    r.Add("pop");
    r.Add("word");
    return r.m_lines;
}

// The commands for n skipped words: a skipped word still gives an empty push and pop pair and then
// "word".
std::vector<std::string> Words(int n)
{
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i)
        for (const char* s : {"push", "pop", "word"})
            lines.push_back(s);
    return lines;
}

// A box record has 22 numbers, 16 for the matrix and 6 for corners A and B. The largest coordinate
// here is 3, which lifts the extent from 0 to 3.
TEST(VisDumpBox, AbbDrawsGreenTwelveEdgesFromAToB)
{
    Emitted e = Emit("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 2 3\n");
    EXPECT_EQ(e.m_count, 1u);
    EXPECT_EQ(e.m_lines, BoxLines(IDENTITY, "color 0 1 0 1", 0, 0, 0, 1, 2, 3));
    EXPECT_FLOAT_EQ(e.m_extent, 3);
}

TEST(VisDumpBox, RejDrawsRedInItsOwnFrame)
{
    // Column-major: the last four numbers but one are the translation.
    Emitted e = Emit("rej 2 0 0 0 0 2 0 0 0 0 2 0 5 6 7 1 -1 -1 -1 1 1 1");
    EXPECT_EQ(e.m_count, 1u);
    EXPECT_EQ(e.m_lines,
              BoxLines("mult 2 0 0 0 0 2 0 0 0 0 2 0 5 6 7 1", "color 1 0 0 1", -1, -1, -1, 1, 1, 1));
}

// Running out of input in the middle of a record is told apart from meeting something that is not
// a number: the cut record is neither drawn nor counted, and the stats hold its number, its byte
// offset and how many numbers were read. In the second case "node 0 0 0 1 " takes 13 bytes, so
// "rej" starts at byte 13, and 21 of its 22 numbers are there.
TEST(VisDumpRecords, ADumpEndingInsideARecordLeavesItOutAndSaysWhere)
{
    struct Case
    {
        const char* m_text;
        unsigned long m_count; // complete records before the cut one
        // Counts from 1 and includes the cut record. Skipped words do not count, so "tiny" after
        // "x y" is still record 1.
        unsigned long m_record;
        // Byte offset of the keyword, not of the place where the text ends.
        unsigned long long m_offset;
        int m_numbers;
        const char* m_line;
    } cases[] = {
        {"abb", 0, 1, 0, 0, "d: the dump ends inside record 1 (\"abb\" at byte 0, 0 of 22 numbers); the record is left out"},
        {"node 0 0 0 1 rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -1 -1 -5 1 1 ", 1, 2, 13, 21,
         "d: the dump ends inside record 2 (\"rej\" at byte 13, 21 of 22 numbers); the record is left out"},
        {"x y  tiny 1 2", 0, 1, 5, 2,
         "d: the dump ends inside record 1 (\"tiny\" at byte 5, 2 of 4 numbers); the record is left out"},
        {"bound 0 0 0 200 ptl 1 2 3\n", 1, 2, 16, 3,
         "d: the dump ends inside record 2 (\"ptl\" at byte 16, 3 of 4 numbers); the record is left out"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_text);
        Emitted e = Emit(c.m_text);
        EXPECT_EQ(e.m_count, c.m_count);
        EXPECT_EQ(e.m_stats.m_kinds[DUMP_ABB] + e.m_stats.m_kinds[DUMP_REJ] + e.m_stats.m_kinds[DUMP_TINY] +
                      e.m_stats.m_kinds[DUMP_PTL],
                  0u)
            << "the cut record is not counted by kind";
        // The complete records before the cut are spheres: the cut one adds
        // no vertex and no sphere of its own.
        int vertices = 0, spheres = 0;
        for (const std::string& line : e.m_lines)
        {
            // compare gives 0 on a match, so the test adds 1 for a line with this prefix and 0 for
            // others.
            vertices += line.compare(0, 2, "v ") == 0;
            spheres += line.compare(0, 7, "sphere ") == 0;
        }
        EXPECT_EQ(vertices, 0);
        // A sphere over the drawing limit counts as a record but gives no sphere command. In the
        // "bound 0 0 0 200" case one record is complete and one is hidden, which leaves 0.
        EXPECT_EQ(spheres, c.m_count - e.m_stats.m_hidden);
        EXPECT_TRUE(e.m_stats.m_truncated);
        // Truncated and stopped are separate outcomes; a dump that just runs out must not be
        // reported as holding an unreadable number.
        EXPECT_FALSE(e.m_stats.m_stopped);
        EXPECT_EQ(e.m_stats.m_truncatedRecord, c.m_record);
        EXPECT_EQ(e.m_stats.m_truncatedOffset, c.m_offset);
        EXPECT_EQ(e.m_stats.m_truncatedNumbers, c.m_numbers);
        EXPECT_EQ(DumpTruncatedLine("d", e.m_stats), c.m_line);
    }
    // A complete last record, with or without white space after it, is no cut.
    for (const char* text : {"node 0 0 0 1", "node 0 0 0 1\n"})
    {
        Emitted whole = Emit(text);
        EXPECT_EQ(whole.m_count, 1u);
        EXPECT_FALSE(whole.m_stats.m_truncated);
        EXPECT_EQ(DumpTruncatedLine("d", whole.m_stats), "");
    }
}

// The third matrix number is "x", so the 4 and 0 before it are kept and the remaining fields hold
// their defaults: identity for the matrix, 0 for the corners. The corners written as 1 1 1 do not
// appear and the count stays 1, which shows that nothing after the "x" was read, the node
// included.
TEST(VisDumpBox, UnreadableNumberDrawsTheRecordAndEndsReading)
{
    Emitted e = Emit("abb 4 0 x 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1 1\nnode 0 0 0 1\n");
    EXPECT_EQ(e.m_count, 1u);
    EXPECT_EQ(e.m_lines, BoxLines("mult 4 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "color 0 1 0 1", 0, 0, 0, 0, 0, 0));
}

// The colour and width are whole recorded lines, compared as they stand.
struct SphereCase
{
    const char* m_keyword;
    const char* m_color;
    const char* m_width;
    int m_slices, m_stacks;
};

// The centre 1 1 1 and radius 2 differ from the defaults of 0, so a field that was not read would
// show in the translate or sphere line.
TEST(VisDumpSphere, EachKindHasItsColourWidthAndResolution)
{
    const SphereCase cases[] = {
        {"node", "color 0 0 0 1", "width 2", 8, 4},
        {"ptl", "color 0.5 0 0.5 1", "width 1", 5, 3},
        {"tiny", "color 0 0.5 0.5 1", "width 1", 8, 4},
        {"bound", "color 0.3 0.3 0.3 1", "width 1", 8, 4},
    };
    for (const SphereCase& c : cases)
    {
        SCOPED_TRACE(c.m_keyword);
        Emitted e = Emit(std::string(c.m_keyword) + " 1 1 1 2\n");
        EXPECT_EQ(e.m_count, 1u);
        char sphere[64];
        snprintf(sphere, sizeof sphere, "sphere 2 %d %d", c.m_slices, c.m_stacks);
        std::vector<std::string> expected = {"push", "translate 1 1 1", c.m_color, c.m_width, sphere, "pop",
                                             "word"};
        EXPECT_EQ(e.m_lines, expected);
        EXPECT_EQ(e.m_extent, 0) << "spheres never change the extent";
    }
}

// The limit includes 140 itself. The two larger spheres still give push, translate, colour, width,
// pop and word; just the sphere command is missing, so the matrix stack stays balanced.
TEST(VisDumpSphere, AboveRadius140IsCountedButNotDrawn)
{
    Emitted e = Emit("node 0 0 0 140\nnode 0 0 0 140.5\nbound 0 0 0 1e30\n");
    EXPECT_EQ(e.m_count, 3u);
    std::vector<std::string> expected = {"push",
                                         "translate 0 0 0",
                                         "color 0 0 0 1",
                                         "width 2",
                                         "sphere 140 8 4",
                                         "pop",
                                         "word",
                                         "push",
                                         "translate 0 0 0",
                                         "color 0 0 0 1",
                                         "width 2",
                                         "pop",
                                         "word",
                                         "push",
                                         "translate 0 0 0",
                                         "color 0.3 0.3 0.3 1",
                                         "width 1",
                                         "pop",
                                         "word"};
    EXPECT_EQ(e.m_lines, expected);
}

// Keywords match whole words in lower case. A word that matches none is skipped alone, without the
// numbers after it: "ABB 1 2 3" is four skipped words. Reading then goes on, so a keyword further
// along still starts a record.
TEST(VisDumpWords, UnknownAndUpperCaseWordsAreSkippedOneByOne)
{
    struct Case
    {
        const char* m_text;
        unsigned long m_count;
        // Counts "word" commands, which come once per skipped word and once per record. The third
        // case has 5 skipped words and 1 node, so 6.
        int m_words;
    } cases[] = {
        {"ABB 1 2 3", 0, 4},
        {"Node 0 0 0 1", 0, 5},
        {"foo 1 2 3 4 node 0 0 0 1", 1, 6},
        {"abbx 1 xabb nodes ptl_ bound5", 0, 6},
        {"ABB 1 2 3 rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1 1", 1, 5},
        {"", 0, 0},
        {" \t\r\n\v\f ", 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_text);
        Emitted e = Emit(c.m_text);
        EXPECT_EQ(e.m_count, c.m_count);
        int words = 0;
        for (const std::string& line : e.m_lines)
            words += line == "word";
        EXPECT_EQ(words, c.m_words);
    }
    // Checks the exact commands too, since the count alone would not notice drawing between them.
    EXPECT_EQ(Emit("ABB 1 2 3").m_lines, Words(4));
}

TEST(VisDumpWords, CountsEveryRecordOnceWhateverTheSpacing)
{
    std::string dump = "abb\n"
                       "1 0 0 0  0 1 0 0\t0 0 1 0 0 0 0 1\n 0 0 0 1 1 1\n"
                       "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1 1 ptl 0 0 0 1\n"
                       "tiny 0 0 0 1\r\nbound 0 0 0 1\nnode 0 0 0 1\n\n";
    EXPECT_EQ(Emit(dump).m_count, 6u);
    // Removing both final newlines makes the last digit the last byte, so the end of the input has
    // to finish the number.
    EXPECT_EQ(Emit(dump.substr(0, dump.size() - 2)).m_count, 6u) << "no newline after the last record";
}

// Each text follows "tiny" and is followed by a node, which tells whether reading went on. In
// "1.5.25 0 0 1" the first number ends at the second point, giving 1.5, .25, 0 and 0; the 1 left
// over is skipped as a word and the node is still read.
TEST(VisDumpNumbers, ReadLikeFormattedStreamInput)
{
    struct Case
    {
        const char* m_fields; // after "tiny", followed by " node"
        const char* m_translate;
        const char* m_sphere;
        // 2 when the node after the fields was reached, 1 when an unreadable field ended the
        // reading first.
        unsigned long m_count;
    } cases[] = {
        {"2 -0.5 1e3 +4", "translate 2 -0.5 1000", "sphere 4 8 4", 2},
        {".5 5. 1E-1 000012", "translate 0.5 5 0.1", "sphere 12 8 4", 2},
        // A number ends where the grammar does; the rest is read next.
        {"1.5.25 0 0 1", "translate 1.5 0.25 0", "sphere 0 8 4", 2},
        {"1e2e3 0 0", "translate 100 0 0", "sphere 0 8 4", 1},
        {"1.5abc 0 0 1", "translate 1.5 0 0", "sphere 0 8 4", 1},
        // Not numbers: the field keeps its default and reading ends.
        {"1 1e 5 5", "translate 1 0 0", "sphere 0 8 4", 1},
        {"- 1 1 1", "translate 0 0 0", "sphere 0 8 4", 1},
        {"1 1 1 1e39", "translate 1 1 1", "sphere 0 8 4", 1},
        {"nan 1 1 1", "translate 0 0 0", "sphere 0 8 4", 1},
        {"inf 1 1 1", "translate 0 0 0", "sphere 0 8 4", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_fields);
        Emitted e = Emit(std::string("tiny ") + c.m_fields + " node 0 0 0 1");
        ASSERT_GE(e.m_lines.size(), 5u);
        EXPECT_EQ(e.m_lines[1], c.m_translate);
        EXPECT_EQ(e.m_lines[4], c.m_sphere);
        EXPECT_EQ(e.m_count, c.m_count);
    }
}

// The extent rises to a box's largest coordinate if that is below 1000, and it never falls. Signs
// count, so corners from -9 to -1 leave 0 as it is. The limit applies to the largest coordinate of
// the box as a whole: with "0 0 0 1000 1 1" the extent stays 0 and is not raised to 1.
TEST(VisDumpExtent, LargestSignedCornerBelow1000)
{
    // An identity matrix with the corners left open, so the cases differ in nothing but their
    // corners.
    auto box = [](const char* corners)
    { return std::string("abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ") + corners + "\n"; };
    struct Case
    {
        const char* m_corners;
        float m_before, m_after;
    } cases[] = {
        {"0 0 0 1 2 3", 0, 3},       {"0 0 0 999 1 1", 0, 999},         {"-5 0 0 1 998.5 2", 10, 998.5f},
        {"0 0 0 1000 1 1", 0, 0},    {"0 0 0 1 1 1000", 7, 7},          {"-9 -9 -9 -1 -2 -3", 0, 0},
        {"-9 -9 -9 -1 -2 -3", 4, 4}, {"-2000 -2000 -2000 5 5 5", 0, 5}, {"0 0 0 1 2 3", 50, 50},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_corners);
        EXPECT_FLOAT_EQ(Emit(box(c.m_corners), c.m_before).m_extent, c.m_after);
    }
    // Across records the extent is the running maximum.
    EXPECT_FLOAT_EQ(Emit(box("0 0 0 1 2 30") + box("0 0 0 999 1 1") + box("0 0 0 5 1 1")).m_extent, 999);
}

// The frustum needs no dump: EmitFrustum sends its commands straight to the table. The expected
// list holds the near and far loops, the four edges between them, then the sides as one strip.
TEST(VisDumpFrustum, BlueEdgesThenTranslucentSides)
{
    Recorder recorder;
    DumpOps ops = RECORD_OPS;
    ops.m_context = &recorder;
    EmitFrustum(ops);

    // Corners at distance d: (+-d t 4/3, +-d t, -d), t = tan 30 degrees.
    const double t = 0.57735026918962573;
    // Corner i goes round from (+,+) to (-,+), (-,-) and (+,-). The products are formed in double
    // and cast to float last, because the vertex command takes floats and %g prints what it
    // receives.
    auto corner = [&](double d, int i)
    {
        const int sx[4] = {1, -1, -1, 1}, sy[4] = {1, 1, -1, -1};
        char s[96];
        snprintf(s, sizeof s, "v %g %g %g", (float)(sx[i] * d * t * 4 / 3), (float)(sy[i] * d * t),
                 (float)-d);
        return std::string(s);
    };
    std::vector<std::string> expected = {"color 0 0 1 1", "width 4"};
    // Near distance 0.1 first, then the far one, 1e6.
    for (double d : {0.1, 1e6})
    {
        expected.push_back("begin loop");
        for (int i = 0; i < 4; ++i)
            expected.push_back(corner(d, i));
        expected.push_back("end");
    }
    expected.push_back("begin lines");
    for (int i = 0; i < 4; ++i)
    {
        expected.push_back(corner(0.1, i));
        expected.push_back(corner(1e6, i));
    }
    expected.push_back("end");
    // Translucency is switched on before the sides and off again after them, so it does not carry
    // over to later drawing.
    expected.push_back("translucent 1");
    expected.push_back("color 0 0 1 0.2");
    expected.push_back("begin strip");
    // Five near and far pairs for four corners: i % 4 brings back corner 0 at the end, which
    // closes the fourth side.
    for (int i = 0; i <= 4; ++i)
    {
        expected.push_back(corner(0.1, i % 4));
        expected.push_back(corner(1e6, i % 4));
    }
    expected.push_back("end");
    expected.push_back("translucent 0");
    EXPECT_EQ(recorder.m_lines, expected);
    EXPECT_EQ(recorder.m_lines[3], "v 0.07698 0.057735 -0.1");
}

// Hostile input: nothing here may crash, leak matrices or grow memory with
// the length of a word.
TEST(VisDumpHostile, EveryTruncationOfADumpIsReadCleanly)
{
    const std::string dump = "abb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 2 3\n"
                             "rej 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 -1 -1 -1 0 0 0\n"
                             "node 0 0 0 1.5e0 ptl 1 1 1 2 XYZ 7 tiny 0 0 0 1 bound 0 0 0 5\n";
    // Six records; "XYZ" and "7" are skipped words and do not count.
    unsigned long full = Emit(dump).m_count;
    EXPECT_EQ(full, 6u);
    // Starts at the empty text and includes the whole dump, so the cut falls once at every byte,
    // inside keywords, numbers and spaces alike.
    for (size_t n = 0; n <= dump.size(); ++n)
    {
        Emitted e = Emit(dump.substr(0, n));
        int depth = 0;
        for (const std::string& line : e.m_lines)
        {
            depth += line == "push";
            depth -= line == "pop";
            // The depth may not go below zero at any point; a final balance of zero alone would
            // miss a pop that came before its push.
            ASSERT_GE(depth, 0) << "prefix " << n;
            if (line == "word")
            {
                // "word" marks the end of a record or skipped word, so the matrices pushed for it
                // must be popped by then.
                ASSERT_EQ(depth, 0) << "prefix " << n;
            }
        }
        EXPECT_EQ(depth, 0) << "prefix " << n;
        EXPECT_LE(e.m_count, full) << "prefix " << n;
    }
}

TEST(VisDumpHostile, LongWordsNulsAndAbsurdNumbers)
{
    // A megabyte-long word that ends in a keyword is one skipped word.
    std::string longWord(1 << 20, 'x');
    Emitted e = Emit(longWord + "abb node 0 0 0 1");
    EXPECT_EQ(e.m_count, 1u);
    EXPECT_EQ(e.m_lines[4], "translate 0 0 0");

    // A NUL inside a word keeps it from matching a keyword.
    e = Emit(std::string("abb\0 1 node 0 0 0 1", 19));
    EXPECT_EQ(e.m_count, 1u);

    // A number of a million digits is unreadable: the record is drawn with
    // its defaults and reading ends.
    e = Emit("node 1" + std::string(1000000, '7') + " 0 0 1 tiny 0 0 0 1");
    EXPECT_EQ(e.m_count, 1u);
    EXPECT_EQ(e.m_lines[1], "translate 0 0 0");

    // Leading zeros, however many, are one zero.
    e = Emit("node " + std::string(100000, '0') + "25 0 0 1");
    // The same length rule must not hit zeros in front: 100000 of them before 25 still read as 25.
    EXPECT_EQ(e.m_lines[1], "translate 25 0 0");

    // Out of float range for a corner, in double range for the matrix.
    e = Emit("abb 1e300 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 3e38 1 1 abb 1e309");
    EXPECT_EQ(e.m_count, 2u);
    EXPECT_EQ(e.m_lines[1], "mult 1e+300 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1");
    // The corner 3e38 is not below 1000, so the box leaves the extent alone.
    EXPECT_EQ(e.m_extent, 0);
    EXPECT_EQ(e.m_lines[29], IDENTITY) << "1e309 is out of double range";
}

TEST(VisDumpHostile, FailedStreamReadsNothing)
{
    std::istringstream in("node 0 0 0 1");
    // The stream has failed before the first read, so the record in its text must not be seen and
    // no command may be sent.
    in.setstate(std::ios::failbit);
    Recorder recorder;
    DumpOps ops = RECORD_OPS;
    ops.m_context = &recorder;
    float extent = 0;
    EXPECT_EQ(EmitDump(in, ops, &extent), 0u);
    EXPECT_TRUE(recorder.m_lines.empty());
}

// --- What the reading met: counts, the stop, read errors, progress ---------

TEST(VisDumpStats, CountsByKindHiddenSpheresAndSkippedWords)
{
    // Begins with a space and ends with a newline, so it can follow a keyword and be followed by
    // the next one directly.
    const std::string box = " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1 1\n";
    Emitted e = Emit("abb" + box + "abb" + box + "rej" + box +
                     "node 0 0 0 1 node 0 0 0 140.5 ptl 0 0 0 200\n"
                     "tiny 0 0 0 140 bound 0 0 0 1e30 frame 12 ABB x\n");
    // In the order of DumpKind, as the loop casts its index to that type to name a failing kind.
    // The counts add up to the 8 records; hidden spheres are included in them.
    const unsigned long kinds[DUMP_KINDS] = {2, 1, 2, 1, 1, 1};
    for (int k = 0; k < DUMP_KINDS; ++k)
        EXPECT_EQ(e.m_stats.m_kinds[k], kinds[k]) << DumpKeyword((DumpKind)k);
    EXPECT_EQ(e.m_stats.m_records, 8u);
    EXPECT_EQ(e.m_count, 8u);
    EXPECT_EQ(e.m_stats.m_hidden, 3u) << "140.5, 200 and 1e30; 140 is drawn";
    // "frame", "12", "ABB" and "x".
    EXPECT_EQ(e.m_stats.m_skipped, 4u);
    EXPECT_FALSE(e.m_stats.m_stopped);
    EXPECT_FALSE(e.m_stats.m_readError);
    EXPECT_EQ(DumpCountsLine(e.m_stats),
              "abb 2, rej 1, node 2, ptl 1, tiny 1, bound 1; 3 spheres not drawn (radius above 140); "
              "4 words skipped");

    // Relies on a new DumpStats starting at zero, as the kinds not set here are expected to print
    // 0. Counts of one must give "sphere" and "word" in the singular.
    DumpStats one;
    one.m_kinds[DUMP_PTL] = 1;
    one.m_hidden = 1;
    one.m_skipped = 1;
    EXPECT_EQ(DumpCountsLine(one), "abb 0, rej 0, node 0, ptl 1, tiny 0, bound 0; 1 sphere not drawn (radius "
                                   "above 140); 1 word skipped");
}

// The offset is that of the unreadable text itself, not of the record: 13 bytes of node line and 5
// of "tiny " put "nan" at 18. In "1.5abc" the 1.5 is a good number, so the stop is at "abc", byte
// 12; in "1e" the number is unfinished and the whole of it is reported.
TEST(VisDumpStop, UnreadableNumberIsLocatedAndNamed)
{
    struct Case
    {
        const char* m_text;
        unsigned long m_record;
        unsigned long long m_offset;
        const char* m_word;
    } cases[] = {
        {"node 0 0 0 1\ntiny nan 1 1 1 node 0 0 0 1", 2, 18, "nan"},
        {"ptl 1 2 inf 3 abb", 1, 8, "inf"},
        {"foo bar node 1 1 1 1e39 node", 1, 19, "1e39"},
        {"abb 1 0 0 0 - 5", 1, 12, "-"},
        {"node 1 2 1.5abc 3", 1, 12, "abc"},
        {"tiny 1 1e 5", 1, 7, "1e"},
        {"node 1 2 \"q\\\x01\xff 0", 1, 9, "\\\"q\\\\\\x01\\xff"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_text);
        DumpStats stats = Emit(c.m_text).m_stats;
        EXPECT_TRUE(stats.m_stopped);
        EXPECT_EQ(stats.m_stopRecord, c.m_record);
        EXPECT_EQ(stats.m_stopOffset, c.m_offset);
        // Quotes, backslashes and unprintable bytes are kept escaped, so the word can be printed
        // in a message: byte 1 becomes the four characters \x01.
        EXPECT_STREQ(stats.m_stopWord, c.m_word);
        EXPECT_FALSE(stats.m_readError);
    }
    EXPECT_EQ(
        DumpStopLine("scene.dump", Emit("node 0 0 0 1 tiny nan").m_stats),
        "scene.dump: reading stopped at record 2, byte 18: \"nan\" is not a number; the rest of the dump "
        "is left out");
}

// The reported word is cut to DUMP_STOP_WORD_CAP characters plus "...", so a word of any length
// fits the stats. The first character and CAP - 1 repeats make up the part that is kept.
TEST(VisDumpStop, LongWordIsCutAndTheEndIsNoStop)
{
    DumpStats stats = Emit("node x" + std::string(100000, 'y') + " node").m_stats;
    ASSERT_TRUE(stats.m_stopped);
    EXPECT_EQ(std::string(stats.m_stopWord), "x" + std::string(DUMP_STOP_WORD_CAP - 1, 'y') + "...");
    stats = Emit("node 1" + std::string(1000, '7')).m_stats;
    ASSERT_TRUE(stats.m_stopped) << "too long to be a number";
    EXPECT_EQ(std::string(stats.m_stopWord), "1" + std::string(DUMP_STOP_WORD_CAP - 1, '7') + "...");

    // A dump that ends inside a record, or after a whole one, did not stop.
    for (const char* text : {"abb 1 0 0", "node 0 0 0 1", "node 0 0 0 1   \n", ""})
    {
        SCOPED_TRACE(text);
        stats = Emit(text).m_stats;
        EXPECT_FALSE(stats.m_stopped);
        EXPECT_EQ(DumpStopLine("x", stats), "");
    }
}

// A stream buffer that hands out its text, then fails as a read of a
// directory or a bad disk does in std::filebuf: by throwing.
class FailingBuf : public std::streambuf
{
  public:
    // The whole text becomes the read area at once, so underflow is first called when it is used
    // up. The pointers lead into the member m_text, not the argument, and so stay good as long as
    // the buffer lives.
    explicit FailingBuf(const std::string& text) : m_text(text)
    {
        setg(&m_text[0], &m_text[0], &m_text[0] + m_text.size());
    }

  protected:
    int_type underflow() override { throw std::runtime_error("read error"); }

  private:
    std::string m_text;
};

TEST(VisDumpReadError, EndsTheReadingWithoutThrowing)
{
    // The stream catches the throw and turns bad; the block it was filling
    // is lost with it, as std::istream::read loses it.
    FailingBuf buf("node 0 0 0 1 abb 1 2");
    std::istream in(&buf);
    Recorder recorder;
    DumpOps ops = RECORD_OPS;
    ops.m_context = &recorder;
    float extent = 0;
    DumpStats stats;
    // The node was complete in the text, yet the count is 0, because the failure came while the
    // first block was still being filled.
    EXPECT_EQ(EmitDump(in, ops, &extent, &stats), 0u);
    EXPECT_TRUE(stats.m_readError);
    EXPECT_TRUE(in.bad());

    // A source that fails after a block: the records of that block are read,
    // the one cut short by the failure is left out, and the error is kept.
    struct Once
    {
        // Tells the first call, which delivers the text, from later ones, which fail.
        int m_calls = 0;
    } once;
    // A source is a context and a function that returns the number of bytes it put in the buffer,
    // or a negative number on failure.
    DumpSource failing = {&once,
                          [](void* c, char* buffer, unsigned long size) -> long
                          {
                              const char text[] = "node 0 0 0 1 abb 1 2";
                              // Also fails if the buffer could not hold the text, so the copy
                              // below cannot overrun it. The terminating NUL is counted in sizeof
                              // and taken off again for the copy and the result.
                              if (static_cast<Once*>(c)->m_calls++ > 0 || size < sizeof text) return -1;
                              memcpy(buffer, text, sizeof text - 1);
                              return sizeof text - 1;
                          }};
    EXPECT_EQ(EmitDump(failing, ops, &extent, &stats), 1u);
    EXPECT_TRUE(stats.m_readError);
    // The "abb" had 2 of its 22 numbers when the source failed, so the failure and the cut record
    // are both reported.
    EXPECT_TRUE(stats.m_truncated);
    EXPECT_FALSE(stats.m_stopped);
}

// A temporary directory removed with everything in it.
struct TempDir
{
    // Empty if the directory could not be made.
    std::string m_path;
    std::vector<std::string> m_files;
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/visdump-test-XXXXXX";
        m_path = mkdtemp(dir) ? dir : "";
    }
    // Files go first, since rmdir removes empty directories only. Just the files made by Write are
    // known here; one created in another way would keep the directory from being removed.
    ~TempDir()
    {
        for (const std::string& f : m_files)
            unlink(f.c_str());
        rmdir(m_path.c_str());
    }
    // Writes a file and returns its path, also when it could not be opened. The check is EXPECT
    // because the ASSERT macros return without a value and cannot be used in a function that
    // returns a string.
    std::string Write(const char* name, const std::string& text)
    {
        std::string path = m_path + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!f) return path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        m_files.push_back(path);
        return path;
    }
};

// Commands that go nowhere, for reading large dumps quickly.
const DumpOps NULL_OPS = {
    nullptr,
    [](void*) {},
    [](void*) {},
    [](void*, const double*) {},
    [](void*, float, float, float) {},
    [](void*, float, float, float, float) {},
    [](void*, float) {},
    [](void*, DumpPrimitive) {},
    [](void*, float, float, float) {},
    [](void*) {},
    [](void*, float, int, int) {},
    [](void*, bool) {},
    [](void*) {},
};

// The progress readout of a file read through DumpFile.
std::string ReadWithProgress(const std::string& path, unsigned long long from, unsigned long* count,
                             DumpFile* file)
{
    char* text = nullptr;
    size_t size = 0;
    // The memory stream sets text and size when it is flushed or closed, so the result is copied
    // after fclose. The buffer then belongs to the caller, hence the free.
    FILE* out = open_memstream(&text, &size);
    file->m_progressFrom = from;
    file->m_progress = out;
    EXPECT_TRUE(file->Open(path.c_str()));
    float extent = 0;
    *count = EmitDump(file->Source(), NULL_OPS, &extent);
    // The file is closed while the stream that m_progress points to is still open.
    file->Close();
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

TEST(VisDumpFile, ProgressInWholePercentsForLargeFilesOnly)
{
    TempDir dir;
    // 1 MiB of records: 16 blocks of 64 KiB.
    std::string dump;
    // Each line is 13 bytes, so the loop ends at 80660 records, 1048580 bytes, just past the
    // threshold of 1 << 20 used below.
    while (dump.size() < (1u << 20))
        dump += "node 1 2 3 4\n";
    std::string path = dir.Write("big.dump", dump);

    DumpFile file;
    unsigned long count = 0;
    std::string shown = ReadWithProgress(path, 1 << 20, &count, &file);
    EXPECT_EQ(count, dump.size() / 13);
    EXPECT_EQ(file.m_read, dump.size());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), '\n');
    std::vector<int> percents;
    std::string prefix = "Loading " + path + ": ";
    // The readout rewrites one line with carriage returns. Without its final newline it splits at
    // '\r' into complete "Loading ...: n%" pieces.
    std::istringstream lines(shown.substr(0, shown.size() - 1));
    std::string line;
    while (std::getline(lines, line, '\r'))
    {
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        percents.push_back(atoi(line.c_str() + prefix.size()));
        EXPECT_EQ(line.substr(line.size() - 1), "%");
    }
    ASSERT_GE(percents.size(), 10u);
    // Strictly rising: a percentage is not shown twice.
    for (size_t i = 1; i < percents.size(); ++i)
        EXPECT_GT(percents[i], percents[i - 1]);
    // The first figure comes after one block of 64 KiB: 6553600 / 1048580 is 6 in whole percents.
    EXPECT_EQ(percents.front(), (int)((64 << 10) * 100ull / dump.size()));
    EXPECT_EQ(percents.back(), 100);

    // Below the threshold: silent.
    EXPECT_EQ(ReadWithProgress(path, dump.size() + 1, &count, &file), "");
    EXPECT_EQ(count, dump.size() / 13);

    // Stopped halfway by an unreadable number: the readout still ends its line.
    dump.insert(dump.size() / 2 / 13 * 13, "tiny nan\n");
    path = dir.Write("stops.dump", dump);
    shown = ReadWithProgress(path, 0, &count, &file);
    EXPECT_LT(count, dump.size() / 13);
    EXPECT_EQ(shown.back(), '\n');
    EXPECT_EQ(shown.find("100%"), std::string::npos);
}

TEST(VisDumpFile, DirectoryIsAReadErrorWithItsReason)
{
    TempDir dir;
    DumpFile file;
    file.m_progressFrom = 0;
    ASSERT_TRUE(file.Open(dir.m_path.c_str())) << "a directory opens; reading it fails";
    Recorder recorder;
    DumpOps ops = RECORD_OPS;
    ops.m_context = &recorder;
    float extent = 0;
    DumpStats stats;
    EXPECT_EQ(EmitDump(file.Source(), ops, &extent, &stats), 0u);
    EXPECT_TRUE(stats.m_readError);
    EXPECT_EQ(file.m_error, EISDIR);

    // errno is looked at straight after Open, before another call can change it.
    EXPECT_FALSE(file.Open((dir.m_path + "/none").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace

namespace
{

TEST(VisDumpRecords, EachRecordComesWithItsNumberOffsetAndTheNumbersItWasWrittenWith)
{
    const std::string dump = "frame 1\n"
                             "rej 1 0 0 0 0 1 0 0 0 0 1 0 5.25 -6 0.1 1 -1 -1 -5.678 1 1e-07 2\n"
                             "node -5.678 16.252 -182.034 5.09902\n";
    std::istringstream in(dump);
    // The record and its text are both copied inside the callback, so the checks below do not
    // depend on the reader's own storage.
    std::vector<std::pair<DumpRecord, std::string>> seen;
    DumpStats stats;
    unsigned long count = ReadDumpRecords(
        DumpSource{&in,
                   [](void* c, char* buffer, unsigned long size) -> long
                   {
                       std::istream* s = static_cast<std::istream*>(c);
                       // A short last block sets the stream's fail state but gcount still gives
                       // the bytes that came; at the end it gives 0.
                       s->read(buffer, (std::streamsize)size);
                       return (long)s->gcount();
                   }},
        [](void* c, const DumpRecord& r)
        { static_cast<std::vector<std::pair<DumpRecord, std::string>>*>(c)->push_back({r, DumpRecordText(r)}); },
        &seen, &stats);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(stats.m_skipped, 2u);
    EXPECT_EQ(seen[0].first.m_number, 1u);
    // "frame 1" and its newline take 8 bytes. Its two words are skipped and do not use up a record
    // number.
    EXPECT_EQ(seen[0].first.m_offset, 8u);
    EXPECT_EQ(seen[0].first.m_kind, DUMP_REJ);
    // The text must come back number for number as written, so 0.1 may not turn into the longer
    // decimal value of the nearest float.
    EXPECT_EQ(seen[0].second, "rej 1 0 0 0 0 1 0 0 0 0 1 0 5.25 -6 0.1 1 -1 -1 -5.678 1 1e-07 2");
    EXPECT_EQ(seen[1].first.m_number, 2u);
    EXPECT_EQ(seen[1].first.m_offset, (unsigned long long)dump.find("node"));
    EXPECT_EQ(seen[1].second, "node -5.678 16.252 -182.034 5.09902");
}

TEST(VisDumpNumbers, EveryValueIsTheOneStrtodReads)
{
    // Texts of every shape a writer makes (fixed, scientific, long digit
    // strings, halfway cases, subnormal and huge exponents): each box's
    // matrix (double) and corners (float) must hold bit for bit what strtod
    // and strtof read from the same text.
    unsigned state = 7;
    // A small generator on wrapping unsigned arithmetic. The fixed seed gives the same sequence of
    // draws in each run.
    auto next = [&state]() { return state = state * 1664525u + 1013904223u; };
    std::vector<std::string> texts;
    // 400 boxes of 22 numbers.
    for (int i = 0; i < 22 * 400; ++i)
    {
        char text[64];
        unsigned r = next();
        // 28 random bits over 2^20 give a value from 0 to just under 256. Bit 0 of r picks the
        // sign and bits 1 to 3 pick the shape, so the two choices do not overlap.
        double mantissa = (double)(next() >> 4) / (1 << 20) * ((r & 1) ? -1 : 1);
        switch (r >> 1 & 7)
        {
        case 0: snprintf(text, sizeof text, "%.17g", mantissa * 1e3); break;
        case 1: snprintf(text, sizeof text, "%.9g", mantissa); break;
        case 2: // the whole exponent range of the field's type
        {
            // Fields 0 to 15 are matrix doubles and 16 to 21 are float corners, so the span of
            // exponents depends on where the text will land.
            int range = i % 22 < 16 ? 300 : 40;
            snprintf(text, sizeof text, "%.3e", mantissa * std::pow(10.0, (int)(next() % (2 * range - 2)) - range));
            break;
        }
        case 3: snprintf(text, sizeof text, "%u.%05u", next() % 1000, next() % 100000); break;
        case 4: snprintf(text, sizeof text, "%.25f", mantissa); break;
        case 5: snprintf(text, sizeof text, "%ue-%u", next() % 100000, 30 + next() % 20); break; // float subnormals
        // From 8388608 to 16777216 floats are 1 apart, so a value ending in .5 lies exactly
        // between two of them: 8388609.5 must go to the even neighbour, 8388610.
        case 6: snprintf(text, sizeof text, "%.1f", (double)(next() % 16777217) + 0.5); break;    // float halfway
        default: snprintf(text, sizeof text, "%.20e", mantissa * 1e-310); break;                // double subnormals
        }
        texts.push_back(text);
    }
    std::string dump;
    // The first of each 22 texts gets the keyword in front, the others a space, and the last one a
    // newline.
    for (size_t i = 0; i < texts.size(); ++i)
        dump += (i % 22 ? " " : "abb ") + texts[i] + (i % 22 == 21 ? "\n" : "");
    std::vector<DumpRecord> seen = ReadRecords(dump);
    // Fatal, because the loop below indexes the records by text number. One text taken as
    // unreadable would end the reading and leave the list short.
    ASSERT_EQ(seen.size(), texts.size() / 22);
    for (size_t i = 0; i < texts.size(); ++i)
    {
        const DumpRecord& r = seen[i / 22];
        int field = (int)(i % 22);
        SCOPED_TRACE(texts[i]);
        if (field < 16)
        {
            double expected = strtod(texts[i].c_str(), nullptr);
            // Compares bytes, since == would accept -0 for 0.
            EXPECT_EQ(memcmp(&r.m_matrix[field], &expected, sizeof expected), 0) << r.m_matrix[field];
        }
        else
        {
            // strtof rounds the text to float once; going through strtod and a cast could round
            // twice and differ in the last bit.
            float expected = strtof(texts[i].c_str(), nullptr);
            EXPECT_EQ(memcmp(&r.m_values[field - 16], &expected, sizeof expected), 0) << r.m_values[field - 16];
        }
    }
}

} // namespace
