#pragma once
// Comparison of two visibility dumps: which records are the same object in
// both, which changed their kind, which are in one dump only.
//
// The earlier dump is "before", the later "after". A record's class is box
// (abb, rej) or sphere (node, ptl, tiny, bound). Two records, one from each
// dump, are the same object when they have the same class and every number
// (a box's 16 matrix entries and 6 corner coordinates, a sphere's centre and
// radius) is the same in the sense of CompareSameNumber. Matching is of
// multisets: each record pairs with at most one of the other dump. A pair is
// unchanged (same kind) or changed (another kind); a record without a
// partner is only before or only after.
//
// Matching costs about one hash lookup per record: each number is rounded to
// six significant digits, then to a coarse bucket of four; a record is hashed
// by its class and its numbers' buckets. A number within one unit of a
// bucket's edge may have its partner in the next bucket, so a record of the
// later dump also looks in the neighbouring buckets of those numbers (a
// handful of lookups for the few records with such numbers; a record whose
// neighbourhood would take more than COMPARE_MAX_PROBES lookups is matched by
// a scan of its class instead). Every candidate is checked number by number.
//
// Where several records of the earlier dump could pair with one of the later,
// a record of the same kind wins over one of another kind (reordered
// duplicates stay unchanged), then the nearest in its numbers, then the first
// in dump order; the later dump's records are taken in dump order.
//
// Of the records left without a partner, one only before and one only after
// are then paired as moved when they are of the same kind and differ only a
// little (CompareMoved): the same shape in about the same size, a short way
// off. The later dump's records are taken in dump order, each pairs with the
// nearest such record left, of two as near the first in dump order. A grid
// of cells about each record's size finds the candidates.
//
// The comparison reads the dumps through a CompareTable: pointers into
// arrays by kind laid out as the viewer's scene keeps its records, so the
// window compares what it shows without a copy, and the headless comparison
// reads into a CompareDump of the same layout.

#include "viewer/VisDump.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum CompareCategory
{
    COMPARE_UNCHANGED,
    COMPARE_CHANGED,
    COMPARE_ONLY_BEFORE,
    COMPARE_ONLY_AFTER,
    COMPARE_MOVED,
    COMPARE_CATEGORIES
};

// "unchanged", "changed", "only before", "only after", "moved".
const char* CompareCategoryName(int category);

// Two numbers are the same when, rounded to six significant digits (as %.6g
// prints them), they differ by at most one unit in the sixth digit of the
// larger: 1.23456 and 1.23457 are, 1.23456 and 1.23458 are not, nor 1.2345
// and 1.2346; 9.99999 and 10 are (one tenth of a unit of 10.0000). Zero is
// the same only as zero (of either sign). The dumps print about six digits;
// a float read from six digits rounds back to the same six.
bool CompareSameNumber(double a, double b);

// A moved pair: of one kind; a sphere's radius within COMPARE_MOVED_SIZE of
// the larger, a box's matrix the same but for its translation and each of
// its edges' lengths within COMPARE_MOVED_SIZE of its longest edge's; and
// the centre (a box's through its matrix) moved by at most
// COMPARE_MOVED_DISTANCE of the larger record's size (a sphere's radius, a
// box's half diagonal in the dump's frame). Records of no size move
// nowhere: they are unchanged or not.
const double COMPARE_MOVED_SIZE = 0.05, COMPARE_MOVED_DISTANCE = 0.5;

// Lookups above this for one record fall back to a scan of its class.
const unsigned COMPARE_MAX_PROBES = 4096;

// One dump's records by kind, each kind's arrays in dump order. Not owned.
struct CompareKindView
{
    size_t m_size = 0;
    const float* m_values = nullptr;     // 6 floats per box (A, B), 4 per sphere (centre, radius)
    const uint32_t* m_matrix = nullptr;  // boxes: index into CompareTable::m_matrices
    const uint32_t* m_number = nullptr;  // record number in the dump, 1 for the first
    const uint64_t* m_offset = nullptr;  // byte offset of the keyword
    // Optional, from CompareRecordHash: each record's hash and whether it
    // has a number near a bucket's edge. Null: the comparison computes them.
    const uint64_t* m_hash = nullptr;
    const uint8_t* m_near = nullptr;
};
struct CompareTable
{
    CompareKindView m_kinds[DUMP_KINDS];
    const double* m_matrices = nullptr; // 16 doubles each, column-major
    size_t m_matrixCount = 0;
};

// Whether record beforeIndex of before and record afterIndex of after, both
// of kind, differ only so little that they are a moved pair (above).
bool CompareMoved(const CompareTable& before, int kind, uint32_t beforeIndex, const CompareTable& after,
                  uint32_t afterIndex);

// A record of a table: its kind and its index among the records of its kind.
struct CompareRef
{
    uint8_t m_kind = 0;
    uint32_t m_index = 0;
};

// The outcome: a category for every record of each dump (by kind, by index)
// and, for a record with a partner, where the partner is in the other dump.
struct CompareResult
{
    std::vector<uint8_t> m_before[DUMP_KINDS], m_after[DUMP_KINDS]; // CompareCategory
    // Partner of each record, packed as kind << 29 | index; COMPARE_NO_PARTNER when none.
    std::vector<uint32_t> m_beforePartner[DUMP_KINDS], m_afterPartner[DUMP_KINDS];

    unsigned long long m_unchanged = 0;
    unsigned long long m_changed[DUMP_KINDS][DUMP_KINDS] = {}; // [before kind][after kind]
    unsigned long long m_onlyBefore = 0, m_onlyAfter = 0;
    unsigned long long m_moved[DUMP_KINDS] = {}; // by kind
    unsigned long long m_scanned = 0; // records matched by a scan of their class (COMPARE_MAX_PROBES)

    unsigned long long Changed() const;
    unsigned long long Moved() const;
    unsigned long long Count(int category) const;
    bool Same() const { return Changed() == 0 && Moved() == 0 && m_onlyBefore == 0 && m_onlyAfter == 0; }
};
const uint32_t COMPARE_NO_PARTNER = 0xffffffffu;
inline CompareRef UnpackPartner(uint32_t packed)
{
    CompareRef ref;
    ref.m_kind = (uint8_t)(packed >> 29);
    ref.m_index = packed & ((1u << 29) - 1);
    return ref;
}

// The hash a record is looked up by (its class and its numbers' buckets) and
// whether a number of it lies near a bucket's edge, for tables that compute
// them while reading. matrixState and matrixNear: the state after a box's
// matrix, kept per distinct matrix by the caller (HashMatrix).
void CompareHashMatrix(const double* matrix, uint64_t* matrixState, bool* matrixNear);
void CompareRecordHash(int kind, uint64_t matrixState, bool matrixNear, const float* values, uint64_t* hash,
                       uint8_t* near);

// Matches the records of before and after; result is filled from its start.
void CompareDumps(const CompareTable& before, const CompareTable& after, CompareResult* result);

// "Compare: N unchanged, C changed (abb→rej X, rej→abb Y), A only before, B
// only after": the changed pairs of kinds in the order of the kinds, before's
// first, only those that occur; no parentheses when nothing changed; then ",
// M moved" when some records moved. No newline.
std::string CompareSummaryLine(const CompareResult& result);

// The numbers of a record as DumpRecordText writes them, without the keyword.
std::string CompareRecordNumbers(const CompareTable& table, int kind, uint32_t index);
// The same through DumpRecordText itself: the reference the test holds the
// faster one to.
std::string CompareRecordNumbersByText(const CompareTable& table, int kind, uint32_t index);

// One line per difference (no newline): the changed pairs in the later
// dump's order, then the moved pairs in the later dump's order, then the
// records only before in the earlier dump's order, then those only after:
//   changed abb→rej: before record 12 at byte 804, after record 11 at byte 737: NUMBERS
//   moved node: before record 3 at byte 120, after record 3 at byte 118: NUMBERS (before: NUMBERS)
//   only before node: record 5 at byte 300: NUMBERS
//   only after ptl: record 9 at byte 512: NUMBERS
// A changed or moved pair shows the later record's numbers. line is called once per
// difference with context.
void ForEachDifference(const CompareTable& before, const CompareTable& after, const CompareResult& result,
                       void (*line)(void* context, const std::string& text), void* context);

// --- The headless comparison's own storage ---------------------------------

// A dump read whole into arrays by kind, distinct box matrices once.
struct CompareDump
{
    std::vector<float> m_values[DUMP_KINDS];
    std::vector<uint32_t> m_matrix[DUMP_KINDS];
    std::vector<uint32_t> m_number[DUMP_KINDS];
    std::vector<uint64_t> m_offset[DUMP_KINDS];
    std::vector<double> m_matrices; // 16 per matrix; the first is the identity
    std::vector<uint64_t> m_hash[DUMP_KINDS]; // computed while reading
    std::vector<uint8_t> m_near[DUMP_KINDS];
    DumpStats m_stats;
    bool m_cutShort = false; // a compressed dump ended inside a member (LoadCompareDump)

    CompareTable Table() const;
    // The reading stopped at a fault: cut short, an unreadable number (a
    // corrupt stream decodes to one), the end inside a record. What came
    // before it is compared all the same.
    bool Faulted() const { return m_cutShort || m_stats.m_stopped || m_stats.m_truncated; }
};

// Reads a dump from source into dump (emptied first). sizeHint: the
// dump's size in bytes when known, for the arrays' first size; 0 if not.
void ReadCompareDump(const DumpSource& source, CompareDump* dump, unsigned long long sizeHint = 0);

// Reads the dump file at path (plain or gzip-compressed). False, with the
// reason in *error ("Could not open PATH: REASON" or "Could not read PATH:
// REASON"), when it cannot be opened or read. cancel, when set, ends the
// reading early. Warnings of a reading that stopped or was cut short go to
// *warnings, one per line. progress: where the reader's "Loading PATH: N%"
// readout goes; null for none.
bool LoadCompareDump(const char* path, CompareDump* dump, std::string* error, std::string* warnings,
                     FILE* progress = nullptr, const std::atomic<bool>* cancel = nullptr);

// visdump-viewer --compare-only OTHER DUMP: reads both (at the same time, on
// two threads), prints the summary and the differences on out, messages on
// err. Returns 0 when the dumps hold the same records, 1 when they differ,
// 2 when a dump cannot be opened or read, or its reading stopped at a fault
// (CompareDump::Faulted; the comparison of what was read is printed, and a
// line on err says why the status is 2).
int CompareOnly(const char* other, const char* dump, FILE* out, FILE* err);
