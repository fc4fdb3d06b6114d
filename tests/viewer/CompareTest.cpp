// The comparison of two dumps without a window: the number rule, the matching
// table, the neighbouring buckets of the hash, multisets, the summary and
// difference lines, a cross-check against a brute-force matcher, and the
// headless program's statuses.
#include "viewer/Compare.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Parses a dump held in a string by handing ReadCompareDump a read callback over a string stream.
// Nothing here checks how the reading went, so a mistyped record in a test's text shows up later,
// as counts or lines that do not match.
CompareDump Read(const std::string& text)
{
    std::istringstream in(text);
    CompareDump dump;
    ReadCompareDump(DumpSource{&in,
                               [](void* c, char* buffer, unsigned long size) -> long
                               {
                                   // The callback captures nothing and gets its stream through the
                                   // context pointer. A last, partial read still returns the bytes
                                   // it got, since gcount counts what arrived even when read()
                                   // sets the fail bit; once the text is used up the count is 0.
                                   std::istream* stream = static_cast<std::istream*>(c);
                                   stream->read(buffer, (std::streamsize)size);
                                   return (long)stream->gcount();
                               }},
                    &dump);
    return dump;
}

// One comparison with all it rests on. The result names partners by kind and index, which mean
// something only against the two dumps' tables, so the dumps are kept beside it.
struct Compared
{
    CompareDump m_before, m_after;
    CompareResult m_result;
    std::vector<std::string> m_lines;
};

// Runs the whole path on two texts: read both, match them, then list the differences. The matching
// has to come before the listing, which takes the filled result as input. The earlier dump goes
// first throughout; swapping the arguments swaps the only-before and only-after counts.
Compared Compare(const std::string& before, const std::string& after)
{
    Compared c;
    c.m_before = Read(before);
    c.m_after = Read(after);
    CompareDumps(c.m_before.Table(), c.m_after.Table(), &c.m_result);
    ForEachDifference(
        c.m_before.Table(), c.m_after.Table(), c.m_result,
        [](void* context, const std::string& line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
        &c.m_lines);
    return c;
}

// The sixteen matrix numbers of a box, here the identity. The trailing space lets a test append
// the six corner numbers directly, which makes the 22 numbers of an abb or rej record.
const char* const BOX = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";

TEST(CompareNumber, SixthDigitWithinOneUnit)
{
    struct Case
    {
        double a, b;
        bool same;
    } cases[] = {
        {1.23456, 1.23456, true},
        {1.23456, 1.23457, true},   // one unit in the sixth digit
        {1.23456, 1.23455, true},
        {1.23456, 1.23458, false},  // two units
        {1.2345, 1.2346, false},    // the fifth digit
        {-4.5, -4.50001, true},
        {-4.5, 4.5, false},
        {123456, 123457, true},
        {123456, 123466, false},
        {0.000123456, 0.000123457, true},
        {1e-20, 1.00001e-20, true},
        {9.99999, 10, true},        // a tenth of a unit of 10.0000
        {9.9999, 10, true},         // one unit of 10.0000
        {9.9998, 10, false},        // two
        {10.0001, 10, true},
        {10.0001, 9.99999, false},  // 1.1 units of 10.0000
        {10.0002, 9.99995, false},
        {0, 0, true},
        {0, -0.0, true},
        {0, 1e-30, false},          // zero is only zero
        {1, 1.00001, true},
        {1, 0.999991, true},
        {1, 0.99998, false},
        {(double)1.23456f, (double)1.23457f, true}, // as floats: the dump's corners
        {(double)9.99999f, (double)9.99998f, true},
    };
    // Both orders are checked because the rule must be symmetric: across a power of ten, a unit
    // taken from the first argument alone would give different answers for (9.9999, 10) and (10,
    // 9.9999).
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.same, CompareSameNumber(c.a, c.b)) << c.a << " " << c.b;
        EXPECT_EQ(c.same, CompareSameNumber(c.b, c.a)) << c.b << " " << c.a;
    }
}

// The table of the goal: each row a pair of dumps and what the comparison
// must say of them.
TEST(CompareMatching, TableOfCases)
{
    // A std::string rather than the bare constant, so that a literal such as "abb " can be joined
    // to it with a plus; two character pointers cannot be added.
    const std::string box = BOX;
    // The five counts stand in the order unchanged, changed, only before, only after, moved. A
    // pair uses up one record of each dump, so three equal nodes against two give 2 unchanged and
    // 1 only before.
    struct Row
    {
        const char* m_name;
        std::string m_before, m_after;
        // Limits the moved rows probe: a sphere of radius 1 may shift by 0.5 but not 0.51. A unit
        // box has a diagonal of about 1.732, a quarter of which is 0.433, so a shift of 0.45 is
        // too far while (0.3, 0.2, 0), about 0.36, passes. Matrix and corners count together: a
        // box at 4 5 6 by its matrix and one at 4.1 5 6 by its corners lie 0.1 apart.
        unsigned long long m_unchanged, m_changed, m_onlyBefore, m_onlyAfter, m_moved;
    } rows[] = {
        {"identical", "node 1 2 3 4\n", "node 1 2 3 4\n", 1, 0, 0, 0, 0},
        {"a record moved in the dump", "node 1 2 3 4\ntiny 5 6 7 1\nabb " + box + "0 0 0 1 1 1\n",
         "abb " + box + "0 0 0 1 1 1\nnode 1 2 3 4\ntiny 5 6 7 1\n", 3, 0, 0, 0, 0},
        {"a record moved in space", "node 1 2 3 4\n", "node 1 2 3.5 4\n", 0, 0, 0, 0, 1},
        {"a flipped verdict", "abb " + box + "0 0 0 1 1 1\n", "rej " + box + "0 0 0 1 1 1\n", 0, 1, 0, 0, 0},
        {"a sphere of another kind", "tiny 1 2 3 0.5\n", "ptl 1 2 3 0.5\n", 0, 1, 0, 0, 0},
        {"duplicates, three before and two after", "node 1 1 1 1\nnode 1 1 1 1\nnode 1 1 1 1\n",
         "node 1 1 1 1\nnode 1 1 1 1\n", 2, 0, 1, 0, 0},
        {"duplicates, one before and two after", "rej " + box + "1 2 3 4 5 6\n",
         "rej " + box + "1 2 3 4 5 6\nrej " + box + "1 2 3 4 5 6\n", 1, 0, 0, 1, 0},
        {"a record in the earlier dump only", "node 1 2 3 4\nptl 0 0 -5 1\n", "node 1 2 3 4\n", 1, 0, 1, 0, 0},
        {"a record in the later dump only", "node 1 2 3 4\n", "node 1 2 3 4\nbound 0 0 -5 1\n", 1, 0, 0, 1, 0},
        {"a number differing in the sixth digit", "node 1.23456 -20.0001 300.002 0.5\n",
         "node 1.23457 -20.0002 300.001 0.500001\n", 1, 0, 0, 0, 0},
        {"a matrix entry differing in the sixth digit", "abb 1 0 0 0 0 1 0 0 0 0 1 0 12.3456 0 0 1 0 0 0 1 1 1\n",
         "abb 1 0 0 0 0 1 0 0 0 0 1 0 12.3457 0 0 1 0 0 0 1 1 1\n", 1, 0, 0, 0, 0},
        {"a number differing in the fifth digit", "node 1.23456 2 3 4\n", "node 1.23466 2 3 4\n", 0, 0, 0, 0, 1},
        {"a matrix entry differing in the fifth digit", "rej 1 0 0 0 0 1 0 0 0 0 1 0 12.3456 0 0 1 0 0 0 1 1 1\n",
         "rej 1 0 0 0 0 1 0 0 0 0 1 0 12.3466 0 0 1 0 0 0 1 1 1\n", 0, 0, 0, 0, 1},
        {"same numbers, another class", "node 1 2 3 4\n", "abb 1 2 3 4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", 0, 0,
         1, 1, 0},
        {"reordered duplicates of two kinds stay unchanged", "abb " + box + "0 0 0 1 1 1\nrej " + box + "0 0 0 1 1 1\n",
         "rej " + box + "0 0 0 1 1 1\nabb " + box + "0 0 0 1 1 1\n", 2, 0, 0, 0, 0},
        {"a kept record wins over a flipped one", "abb " + box + "0 0 0 1 1 1\n",
         "rej " + box + "0 0 0 1 1 1\nabb " + box + "0 0 0 1 1 1\n", 1, 0, 0, 1, 0},
        {"both empty", "", "", 0, 0, 0, 0, 0},
        // Moved: the same kind, about the same size, a short way off.
        {"a sphere moved by half its radius", "node 0 0 -5 1\n", "node 0.5 0 -5 1\n", 0, 0, 0, 0, 1},
        {"a sphere moved farther than half its radius", "node 0 0 -5 1\n", "node 0.51 0 -5 1\n", 0, 0, 1, 1, 0},
        {"a sphere moved and grown by a twentieth", "tiny 0 0 -5 1\n", "tiny 0.2 0 -5 1.05\n", 0, 0, 0, 0, 1},
        {"a sphere grown by a tenth", "tiny 0 0 -5 1\n", "tiny 0 0 -5 1.1\n", 0, 0, 1, 1, 0},
        {"a moved sphere of another kind", "node 1 2 3 4\n", "ptl 1 2 3.5 4\n", 0, 0, 1, 1, 0},
        {"a negative radius moves as its magnitude", "node 0 0 -5 -1\n", "node 0.5 0 -5 1\n", 0, 0, 0, 0, 1},
        {"spheres of no size do not move", "node 0 0 -5 0\n", "node 0.001 0 -5 0\n", 0, 0, 1, 1, 0},
        {"a box moved by its matrix", "abb 1 0 0 0 0 1 0 0 0 0 1 0 4 5 6 1 0 0 0 1 1 1\n",
         "abb 1 0 0 0 0 1 0 0 0 0 1 0 4.3 5 6 1 0 0 0 1 1 1\n", 0, 0, 0, 0, 1},
        {"a box moved by its corners", "rej " + box + "0 0 0 1 1 1\n", "rej " + box + "0.3 0.2 0 1.3 1.2 1\n", 0, 0, 0, 0,
         1},
        {"a box moved by its matrix and back by its corners", "abb 1 0 0 0 0 1 0 0 0 0 1 0 4 5 6 1 0 0 0 1 1 1\n",
         "abb " + box + "4.1 5 6 5.1 6 7\n", 0, 0, 0, 0, 1},
        {"a box turned", "abb " + box + "0 0 0 1 1 1\n", "abb 0 1 0 0 -1 0 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1 1\n", 0, 0, 1,
         1, 0},
        {"a box stretched", "abb " + box + "0 0 0 1 1 1\n", "abb " + box + "0 0 0 1.1 1 1\n", 0, 0, 1, 1, 0},
        {"a box moved farther than a quarter of its diagonal", "abb " + box + "0 0 0 1 1 1\n", "abb " + box + "0.45 0 0 1.45 1 1\n",
         0, 0, 1, 1, 0},
        {"a moved box of another kind", "abb " + box + "0 0 0 1 1 1\n", "rej " + box + "0.1 0 0 1.1 1 1\n", 0, 0, 1, 1,
         0},
        {"an exact partner wins over a moved one", "node 0 0 -5 1\nnode 0.1 0 -5 1\n", "node 0.1 0 -5 1\n", 1, 0, 1, 0,
         0},
        {"two moved, each with the nearer", "node 0 0 -5 1\nnode 0.8 0 -5 1\n", "node 0.7 0 -5 1\nnode 0.1 0 -5 1\n", 0, 0,
         0, 0, 2},
    };
    for (const Row& row : rows)
    {
        Compared c = Compare(row.m_before, row.m_after);
        const CompareResult& r = c.m_result;
        EXPECT_EQ(row.m_unchanged, r.m_unchanged) << row.m_name;
        EXPECT_EQ(row.m_changed, r.Changed()) << row.m_name;
        EXPECT_EQ(row.m_onlyBefore, r.m_onlyBefore) << row.m_name;
        EXPECT_EQ(row.m_onlyAfter, r.m_onlyAfter) << row.m_name;
        EXPECT_EQ(row.m_moved, r.Moved()) << row.m_name;
        // Each changed or moved pair gives one line, as does each record without a partner;
        // unchanged pairs give none. This ties the listing to the counts, so a difference that is
        // counted but not listed fails here.
        EXPECT_EQ(row.m_changed + row.m_onlyBefore + row.m_onlyAfter + row.m_moved, c.m_lines.size()) << row.m_name;
        EXPECT_EQ(r.Same(), c.m_lines.empty()) << row.m_name;
    }
}

// Moved pairs: each with the nearer record, in the summary and listed with
// the earlier record's numbers beside the later's.
TEST(CompareMatching, MovedPairsAreCountedAndListed)
{
    // The later node at 2.6 lies 0.4 from the earlier one at 3, and the one at 0.1 lies 0.1 from
    // the one at 0, so the partners cross over in dump order. The boxes are 9 apart on every axis,
    // far beyond a quarter of their diagonal, and stay alone.
    Compared c = Compare("node 0 0 -5 1\nnode 3 0 -5 1\nabb " + std::string(BOX) + "0 0 0 1 1 1\n",
                         "node 2.6 0 -5 1\nnode 0.1 0 -5 1\nabb " + std::string(BOX) + "9 9 9 10 10 10\n");
    const CompareResult& r = c.m_result;
    EXPECT_EQ(2u, r.m_moved[DUMP_NODE]);
    // Indices in the result start at 0 and run within one kind, while the printed record numbers
    // start at 1 and run over the whole dump: the box at index 0 of its kind is record 3 in the
    // lines below.
    EXPECT_EQ(COMPARE_MOVED, r.m_after[DUMP_NODE][0]);
    EXPECT_EQ(COMPARE_MOVED, r.m_before[DUMP_NODE][1]);
    // Later node 0 points to earlier node 1 and the other way round, which proves the pairing goes
    // by distance and not by position in the dump.
    EXPECT_EQ(1u, UnpackPartner(r.m_afterPartner[DUMP_NODE][0]).m_index);
    EXPECT_EQ(0u, UnpackPartner(r.m_afterPartner[DUMP_NODE][1]).m_index);
    EXPECT_EQ(1u, r.m_onlyBefore);
    EXPECT_EQ(1u, r.m_onlyAfter);
    EXPECT_EQ(2u, r.Count(COMPARE_MOVED));
    EXPECT_FALSE(r.Same());
    EXPECT_EQ("Compare: 0 unchanged, 0 changed, 1 only before, 1 only after, 2 moved", CompareSummaryLine(r));
    EXPECT_STREQ("moved", CompareCategoryName(COMPARE_MOVED));
    // Pairs are expected in the order of the later dump's records, then the only-before lines,
    // then the only-after ones. Byte offsets count from the start of the text: "node 0 0 -5 1" and
    // its newline take 14 bytes, so record 2 begins at byte 14.
    const std::vector<std::string> lines = {
        "moved node: before record 2 at byte 14, after record 1 at byte 0: 2.6 0 -5 1 (before: 3 0 -5 1)",
        "moved node: before record 1 at byte 0, after record 2 at byte 16: 0.1 0 -5 1 (before: 0 0 -5 1)",
        "only before abb: record 3 at byte 28: " + std::string(BOX) + "0 0 0 1 1 1",
        "only after abb: record 3 at byte 32: " + std::string(BOX) + "9 9 9 10 10 10",
    };
    EXPECT_EQ(lines, c.m_lines);
    // Nothing moved: the summary as it always was.
    EXPECT_EQ("Compare: 1 unchanged, 0 changed, 0 only before, 0 only after",
              CompareSummaryLine(Compare("node 0 0 -5 1\n", "node 0 0 -5 1\n").m_result));
}

// Numbers the same across a bucket's edge (x.xx50 rounds to the next bucket
// of four digits) and across a power of ten: only the lookups in the
// neighbouring buckets find these partners.
TEST(CompareMatching, PartnersInNeighbouringBuckets)
{
    // In the first row 1.23449 falls in the four-digit bucket 1.234 and 1.23450 in 1.235, though
    // they differ by one unit of the sixth digit. The row with four such numbers crosses an edge
    // in every number at once, so looking next door in a single number would not find its partner.
    struct Row
    {
        const char *m_before, *m_after;
    } rows[] = {
        {"node 1.23449 0 0 1", "node 1.23450 0 0 1"},
        {"node 1.23450 0 0 1", "node 1.23449 0 0 1"},
        {"node -7.77749 0 0 1", "node -7.77750 0 0 1"},
        {"node 0 9.99999 0 1", "node 0 10 0 1"},
        {"node 0 10 0 1", "node 0 9.99995 0 1"},
        {"node 0 0 0.999995 1", "node 0 0 1 1"},
        {"node 1.23449 2.34549 3.45649 4.56749", "node 1.23450 2.34550 3.45650 4.56750"},
        {"abb 1 0 0 0 0 1 0 0 0 0 1 0 1.00049 2.00049 3.00049 1 0 0 0 1 1 1",
         "abb 1 0 0 0 0 1 0 0 0 0 1 0 1.00050 2.00050 3.00050 1 0 0 0 1 1 1"},
    };
    for (const Row& row : rows)
    {
        Compared c = Compare(row.m_before, row.m_after);
        // The unchanged count is the telling check. If the lookup missed a partner, a sphere this
        // close would still be within reach of the moved rule and end up as a moved pair instead
        // of a lone record.
        EXPECT_EQ(1u, c.m_result.m_unchanged) << row.m_before << " / " << row.m_after;
        EXPECT_TRUE(c.m_result.Same()) << row.m_before << " / " << row.m_after;
    }
}

TEST(CompareLines, SummaryAndDifferences)
{
    const std::string box = BOX;
    // One record for each fate: kept, flipped within the boxes, flipped within the spheres in two
    // ways, and removed. The removed rej is about 3.46 from the later rej, so it cannot pair with
    // it as moved.
    std::string before = "abb " + box + "0 0 0 1 1 1\n"   // 1, byte 0: flipped to rej
                         "node 1 2 3 4\n"                 // 2: unchanged
                         "tiny 0 0 -5 0.25\n"             // 3: becomes ptl
                         "rej " + box + "2 2 2 3 3 3\n"   // 4: removed
                         "bound 9 9 9 9\n";               // 5: flipped to node
    std::string after = "node 1 2 3 4\n"                  // 1
                        "ptl 0 0 -5 0.25\n"               // 2
                        "rej " + box + "0 0 0 1 1 1\n"    // 3
                        "node 9 9 9 9\n"                  // 4
                        "node -1 -2 -3 0.5\n";            // 5: added
    Compared c = Compare(before, after);
    // The summary groups the changes by pair of kinds and starts with the boxes, whereas the lines
    // below follow the later dump and start with the tiny that became a ptl. The two orders differ
    // on purpose in this data, so each is checked on its own.
    EXPECT_EQ("Compare: 1 unchanged, 3 changed (abb\u2192rej 1, tiny\u2192ptl 1, bound\u2192node 1), 1 only before, "
              "1 only after",
              CompareSummaryLine(c.m_result));
    // abbAfter is where the earlier abb turns up in the later dump, hence the search for "rej".
    // The search for "node 9" includes a digit because the later text begins with another node.
    size_t rejBefore = before.find("rej"), abbAfter = after.find("rej"), nine = after.find("node 9");
    std::vector<std::string> expected = {
        "changed tiny\u2192ptl: before record 3 at byte " + std::to_string(before.find("tiny")) +
            ", after record 2 at byte " + std::to_string(after.find("ptl")) + ": 0 0 -5 0.25",
        "changed abb\u2192rej: before record 1 at byte 0, after record 3 at byte " + std::to_string(abbAfter) +
            ": 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1 1",
        "changed bound\u2192node: before record 5 at byte " + std::to_string(before.find("bound")) +
            ", after record 4 at byte " + std::to_string(nine) + ": 9 9 9 9",
        "only before rej: record 4 at byte " + std::to_string(rejBefore) + ": 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 2 2 2 3 3 3",
        "only after node: record 5 at byte " + std::to_string(after.find("node -1")) + ": -1 -2 -3 0.5",
    };
    EXPECT_EQ(expected, c.m_lines);

    // Partners point at each other.
    CompareRef p = UnpackPartner(c.m_result.m_afterPartner[DUMP_REJ][0]);
    // Follows the link from the later side: the first later rej must lead back to the first
    // earlier abb, while the earlier rej, which was removed, holds the no-partner value.
    EXPECT_EQ(DUMP_ABB, p.m_kind);
    EXPECT_EQ(0u, p.m_index);
    EXPECT_EQ(COMPARE_CHANGED, c.m_result.m_before[DUMP_ABB][0]);
    EXPECT_EQ(COMPARE_ONLY_BEFORE, c.m_result.m_before[DUMP_REJ][0]);
    EXPECT_EQ(COMPARE_NO_PARTNER, c.m_result.m_beforePartner[DUMP_REJ][0]);

    // Records on one line, parted by spaces alone: the reader ends a record by its count of
    // numbers, so newlines carry no meaning. The swapped order must not matter either.
    EXPECT_EQ("Compare: 2 unchanged, 0 changed, 0 only before, 0 only after",
              CompareSummaryLine(Compare("node 1 1 1 1 node 2 2 2 2", "node 2 2 2 2 node 1 1 1 1").m_result));
}

// The difference lines' numbers are written as the reader's record text
// writes them, digit for digit: random values of every size and precision.
TEST(CompareLines, NumbersAsTheRecordTextWritesThem)
{
    // A fixed seed gives the same values on every run with a given library, so a failure can be
    // repeated.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    // Magnitudes stay below 10 times 10^30, well under a float's largest value of about 3.4e38.
    // Seventeen digits are enough to write any double exactly enough to read it back.
    std::uniform_int_distribution<int> exponent(-30, 30), digits(1, 17); // within a float's range
    std::string text;
    char number[64];
    for (int r = 0; r < 400; ++r)
    {
        // Odd records are boxes with 22 numbers and even ones spheres with 4, giving 200 of each.
        text += r % 2 ? "abb" : "tiny";
        for (int k = 0; k < (r % 2 ? 22 : 4); ++k)
        {
            double v = mantissa(rng) * std::pow(10.0, exponent(rng));
            if (k % 7 == 3) v = k; // small whole numbers
            snprintf(number, sizeof number, " %.*g", digits(rng), v);
            text += number;
        }
        text += "\n";
    }
    // The edges random values would miss: negative zero, the smallest float, one near the largest,
    // and doubles far outside a float's range. The out-of-range ones stand among the first sixteen
    // numbers of the abb, its matrix, and not in its corners.
    CompareDump dump = Read(text + "node 0 -0 1e-45 3.4e38\nabb 1e-310 -2.5e-320 1e308 0.1 0.2 0.3 0 0 0 0 0 0 0 0 0 0 "
                                   "1 2 3 4 5 6\n");
    CompareTable table = dump.Table();
    int compared = 0;
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
        for (uint32_t i = 0; i < table.m_kinds[kind].m_size; ++i, ++compared)
            EXPECT_EQ(CompareRecordNumbersByText(table, kind, i), CompareRecordNumbers(table, kind, i));
    // 400 random records and the two edge cases. Without this count, a reading that stopped early
    // would leave the loop little to compare and the test would still pass.
    EXPECT_EQ(402, compared);
}

// Random dumps with duplicates, flips, removals, additions and numbers
// moved by a unit in the sixth digit: the counts equal those of a
// brute-force matching over every pair (same kind first, then the class).
TEST(CompareMatching, AgreesWithBruteForce)
{
    std::mt19937 rng(7);
    // The order matters: indices 0 and 1 are the boxes and 2 to 5 the spheres, and the code below
    // tells the classes apart by testing for kind < 2.
    const char* kinds[] = {"abb", "rej", "node", "ptl", "tiny", "bound"};
    for (int round = 0; round < 20; ++round)
    {
        struct R
        {
            int kind;
            std::vector<double> numbers;
        };
        std::vector<R> before;
        std::uniform_int_distribution<int> kind(0, 5), small(0, 3);
        for (int i = 0; i < 300; ++i)
        {
            R r{kind(rng), {}};
            int count = r.kind < 2 ? 22 : 4;
            // For a box the first sixteen numbers are 1 at positions 0, 5, 10 and 15 and 0
            // elsewhere, the identity matrix. The corners and the spheres' numbers are 0, 1.5, 3
            // or 4.5; a sphere's radius gets 0.5 more, so it is never 0.
            for (int k = 0; k < count; ++k)
                // Few distinct values: many duplicates and near-duplicates.
                r.numbers.push_back(k < 16 && r.kind < 2 ? (k % 5 == 0) : small(rng) * 1.5 + (k == 3 ? 0.5 : 0));
            before.push_back(r);
        }
        std::vector<R> after;
        for (const R& r : before)
        {
            // Values 0 to 4 each pick one edit, so about a quarter of the records are touched and
            // the rest are copied as they are.
            int what = std::uniform_int_distribution<int>(0, 19)(rng);
            if (what == 0) continue; // removed
            R copy = r;
            // A flip stays in its class and always changes the kind: 0 and 1 swap, and the spheres
            // go round, 2 to 3, 3 to 4, 4 to 5, and 5 to 2 + 4 % 4 = 2.
            if (what == 1) copy.kind = copy.kind < 2 ? 1 - copy.kind : 2 + (copy.kind - 1) % 4; // flipped
            if (what == 2) copy.numbers.back() *= 1.00001;   // the sixth digit
            if (what == 3) copy.numbers.back() += 0.001;     // a real move
            after.push_back(copy);
            if (what == 4) after.push_back(r);               // added twice
        }
        // Shuffled so that no match can come from records standing at the same place in both
        // dumps.
        std::shuffle(after.begin(), after.end(), rng);
        auto text = [&](const std::vector<R>& records)
        {
            std::string s;
            char number[32];
            for (const R& r : records)
            {
                s += kinds[r.kind];
                for (double v : r.numbers)
                {
                    // Six significant digits, the same format the brute force applies below. Both
                    // sides must round alike, or they would judge different numbers.
                    snprintf(number, sizeof number, " %.6g", v);
                    s += number;
                }
                s += "\n";
            }
            return s;
        };
        Compared c = Compare(text(before), text(after));

        // Brute force on the numbers as the dumps print them.
        auto same = [&](const R& a, const R& b)
        {
            // Must come before the loop: a box has 22 numbers and a sphere 4, and the loop indexes
            // both vectors by the length of the first.
            if ((a.kind < 2) != (b.kind < 2)) return false;
            for (size_t k = 0; k < a.numbers.size(); ++k)
            {
                char x[32], y[32];
                snprintf(x, sizeof x, "%.6g", a.numbers[k]);
                snprintf(y, sizeof y, "%.6g", b.numbers[k]);
                // Read back as floats, like the corners in the dump. The matrix entries here are 0
                // and 1, which a float holds exactly, so they lose nothing.
                if (!CompareSameNumber(strtof(x, nullptr), strtof(y, nullptr))) return false;
            }
            return true;
        };
        std::vector<bool> used(before.size()), matched(after.size());
        unsigned long long unchanged = 0, changed = 0;
        // Same-kind partners are settled for all records before any change of kind is tried. With
        // an earlier abb and a later rej and abb of the same numbers, a single pass would pair the
        // rej first and count a change, where the right answer is 1 unchanged and 1 only after.
        for (int pass = 0; pass < 2; ++pass)
            for (size_t j = 0; j < after.size(); ++j)
            {
                if (matched[j]) continue;
                for (size_t i = 0; i < before.size(); ++i)
                    if (!used[i] && same(before[i], after[j]) && ((before[i].kind == after[j].kind) == (pass == 0)))
                    {
                        // Both flags are set together, so a record serves in one pair at most and
                        // duplicates are counted as a multiset.
                        used[i] = matched[j] = true;
                        (pass == 0 ? unchanged : changed) += 1;
                        break;
                    }
            }
        EXPECT_EQ(unchanged, c.m_result.m_unchanged) << "round " << round;
        EXPECT_EQ(changed, c.m_result.Changed()) << "round " << round;
        // What is left pairs as moved or stays alone.
        EXPECT_EQ(before.size() - unchanged - changed, c.m_result.m_onlyBefore + c.m_result.Moved()) << "round " << round;
        // A moved pair takes one record from each dump, so Moved() belongs in both sums. The brute
        // force does not model moves; how the leftovers split between moved and alone is left
        // unchecked.
        EXPECT_EQ(after.size() - unchanged - changed, c.m_result.m_onlyAfter + c.m_result.Moved()) << "round " << round;
    }
}

// The headless program: its statuses and what it prints, on files.
class CompareOnlyTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X's in place with the name it made.
        char dir[] = "/tmp/compare-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_dir = dir;
    }
    void TearDown() override { system(("rm -rf '" + m_dir + "'").c_str()); }

    // Puts a file in the test's own directory and returns its path, so a call can stand inside a
    // table of cases. Text goes out by length and in binary mode, which lets gzip bytes with zeros
    // in them be written unaltered.
    std::string Write(const std::string& name, const std::string& text, bool gzip = false)
    {
        std::string path = m_dir + "/" + name;
        if (gzip)
        {
            gzFile gz = gzopen(path.c_str(), "wb");
            gzwrite(gz, text.data(), (unsigned)text.size());
            gzclose(gz);
        }
        else
        {
            FILE* f = fopen(path.c_str(), "wb");
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return path;
    }

    // Calls the headless comparison with the earlier dump first. Each run replaces m_out and
    // m_err, so a test has to check them before the next call.
    int Run(const std::string& other, const std::string& dump)
    {
        FILE* out = tmpfile();
        FILE* err = tmpfile();
        int status = CompareOnly(other.c_str(), dump.c_str(), out, err);
        m_out = Slurp(out);
        m_err = Slurp(err);
        return status;
    }

    // Takes over the stream and closes it. The rewind is needed because the program has just
    // written to it and left the position at the end.
    static std::string Slurp(FILE* f)
    {
        std::string text;
        rewind(f);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        fclose(f);
        return text;
    }

    std::string m_dir, m_out, m_err;
};

TEST_F(CompareOnlyTest, StatusSaysWhetherTheDumpsDiffer)
{
    std::string a = Write("a.dump", "node 1 2 3 4\ntiny 0 0 -1 0.5\n");
    // Differs from the first file in compression, record order, line breaks and one unit of a
    // sixth digit, none of which counts as a difference.
    std::string b = Write("b.dump.gz", "tiny 0 0 -1 0.5 node 1 2 3 4.00001", true);
    EXPECT_EQ(0, Run(a, b));
    EXPECT_EQ("Compare: 2 unchanged, 0 changed, 0 only before, 0 only after\n", m_out);
    EXPECT_EQ("", m_err);

    std::string c = Write("c.dump", "node 1 2 3 4\nptl 0 0 -1 0.5\n");
    EXPECT_EQ(1, Run(a, c));
    EXPECT_EQ("Compare: 1 unchanged, 1 changed (tiny\u2192ptl 1), 0 only before, 0 only after\n"
              "changed tiny\u2192ptl: before record 2 at byte 13, after record 2 at byte 13: 0 0 -1 0.5\n",
              m_out);
}

TEST_F(CompareOnlyTest, ADumpThatCannotBeReadIsTrouble)
{
    std::string a = Write("a.dump", "node 1 2 3 4\n");
    std::string missing = m_dir + "/none.dump";
    EXPECT_EQ(2, Run(missing, a));
    EXPECT_EQ("", m_out);
    EXPECT_EQ("Could not open " + missing + ": No such file or directory\n", m_err);
    // A directory can be opened for reading but not read, so this reaches the second message, not
    // the one for a failed open.
    EXPECT_EQ(2, Run(a, m_dir));
    EXPECT_EQ("Could not read " + m_dir + ": Is a directory\n", m_err);
}

// A dump whose reading stopped at a fault is compared as far as it was
// read, says so, and ends with status 2, against itself too: a comparison
// of part of a dump proves nothing about the whole.
TEST_F(CompareOnlyTest, AReadingStoppedAtAFaultIsComparedAsFarAsItWentWithStatus2)
{
    // Two nodes, one box and 200 spheres, 203 records in all. The many spheres make the gzip file
    // long enough for its middle to lie in the compressed data, away from header and trailer.
    std::string whole = "node 1 2 3 4\nnode 5 6 7 8\nabb 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1 1\n";
    for (int i = 0; i < 200; ++i)
        whole += "tiny " + std::to_string(i) + " 0 -1 0.5\n";
    std::string gz = Write("whole.dump.gz", whole, true);
    std::string bytes = Slurp(fopen(gz.c_str(), "rb"));
    std::string corrupt = bytes;
    // Overwrites eight bytes in the middle and keeps the length, so the damage is in the content
    // and not a missing end.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8; ++i)
        corrupt[i] = '\xff';
    struct Case
    {
        const char* m_name;
        std::string m_path;
        const char* m_warning;
    };
    const Case cases[] = {
        {"an unreadable number", Write("stopped.dump", "node 1 2 3 4\nnode 5 6 x 8\n"), "reading stopped at record 2"},
        {"the end inside a record", Write("truncated.dump", "node 1 2 3 4\nabb 1 0 0"), "ends inside record 2"},
        {"a .gz cut short", Write("cut.dump.gz", bytes.substr(0, bytes.size() / 2)), "cut short"},
    };
    std::string a = Write("a.dump", whole);
    for (const Case& c : cases)
    {
        // Comparing a faulty file with itself finds nothing different in what was read, which
        // would otherwise be status 0; the fault must outweigh that.
        for (bool self : {false, true})
        {
            SCOPED_TRACE(std::string(c.m_name) + (self ? " against itself" : " against the whole dump"));
            EXPECT_EQ(2, Run(self ? c.m_path : a, c.m_path));
            // The partial comparison still goes to the output, while the warnings go to the error
            // stream.
            EXPECT_EQ(0u, m_out.find("Compare: ")) << m_out;
            EXPECT_NE(std::string::npos, m_err.find(c.m_warning)) << m_err;
            EXPECT_NE(std::string::npos, m_err.find(c.m_path + ": the reading stopped at a fault")) << m_err;
        }
    }
    // A corrupt stream: zlib's check fails, or the bytes decode to words
    // that are no numbers; either way status 2.
    std::string bad = Write("corrupt.dump.gz", corrupt);
    for (bool self : {false, true})
    {
        EXPECT_EQ(2, Run(self ? bad : a, bad)) << m_err;
        EXPECT_NE(std::string::npos, m_err.find(bad)) << m_err;
    }
    // The earlier dump's fault counts the same.
    EXPECT_EQ(2, Run(cases[0].m_path, a));
    // The first file gives two records: the first node matches, and the one with the unreadable
    // number is still counted, as only before. Of the 203 whole records, 202 are left over.
    EXPECT_EQ(0u, m_out.find("Compare: 1 unchanged, 0 changed, 1 only before, 202 only after\n")) << m_out;
    // Whole dumps keep 0 and 1.
    EXPECT_EQ(0, Run(a, gz));
    EXPECT_EQ("", m_err);
}

} // namespace
