// Feeds arbitrary bytes to the dump reader with drawing commands that check
// the structure a display list relies on: pushes and pops balanced within
// every word, begin and end paired, no vertex outside a primitive, sphere
// radii never above the limit; and the counts adding up, a stop located
// inside the input, its word printable.
#include "viewer/VisDump.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace
{

struct Checker
{
    int m_depth = 0;
    bool m_inside = false;
    unsigned long m_words = 0;
};

Checker* C(void* context)
{
    return static_cast<Checker*>(context);
}
void Check(bool ok)
{
    if (!ok) abort();
}

void Push(void* c)
{
    C(c)->m_depth++;
}
void Pop(void* c)
{
    Check(C(c)->m_depth > 0);
    C(c)->m_depth--;
}
void MultMatrix(void* c, const double*)
{
    Check(C(c)->m_depth == 1);
}
void Translate(void* c, float, float, float)
{
    Check(C(c)->m_depth == 1);
}
void Color(void*, float, float, float, float) {}
void LineWidth(void* c, float)
{
    Check(!C(c)->m_inside);
}
void Begin(void* c, DumpPrimitive)
{
    Check(!C(c)->m_inside);
    C(c)->m_inside = true;
}
void Vertex(void* c, float, float, float)
{
    Check(C(c)->m_inside);
}
void End(void* c)
{
    Check(C(c)->m_inside);
    C(c)->m_inside = false;
}
void Sphere(void* c, float radius, int, int)
{
    Check(!C(c)->m_inside && radius <= DUMP_MAX_RADIUS);
}
void Translucent(void*, bool) {}
void WordDone(void* c)
{
    Check(C(c)->m_depth == 0 && !C(c)->m_inside);
    C(c)->m_words++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Checker checker;
    const DumpOps ops = {&checker, Push,   Pop, MultMatrix, Translate,   Color,   LineWidth,
                         Begin,    Vertex, End, Sphere,     Translucent, WordDone};
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    float extent = 0;
    DumpStats stats;
    unsigned long count = EmitDump(in, ops, &extent, &stats);
    Check(count <= checker.m_words && checker.m_words <= size);
    unsigned long kinds = 0;
    for (unsigned long n : stats.m_kinds)
        kinds += n;
    Check(kinds == count && stats.m_records == count);
    // A record the dump ends inside is a word, neither counted nor skipped.
    Check(stats.m_hidden <= count && count + stats.m_skipped + stats.m_truncated == checker.m_words);
    Check(!stats.m_truncated || (stats.m_truncatedRecord == count + 1 && stats.m_truncatedOffset < size &&
                                 stats.m_truncatedNumbers < DumpRecordNumbers(stats.m_truncatedKind)));
    Check(!stats.m_readError);
    Check(!stats.m_stopped ||
          (stats.m_stopRecord >= 1 && stats.m_stopRecord <= count && stats.m_stopOffset < size));
    for (const char* c = stats.m_stopWord; *c; ++c)
        Check(*c > ' ' && *c < 127);
    Check(extent >= 0 && extent < DUMP_EXTENT_LIMIT);
    // The records one by one: the same count, numbered in order from 1, at
    // growing offsets inside the input.
    struct Seen
    {
        unsigned long m_next = 1;
        unsigned long long m_offset = 0;
        size_t m_size;
    } seen;
    seen.m_size = size;
    std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
    DumpStats recordStats;
    unsigned long records = ReadDumpRecords(
        DumpSource{&again,
                   [](void* c, char* buffer, unsigned long n) -> long
                   {
                       std::istream* in = static_cast<std::istream*>(c);
                       in->read(buffer, (std::streamsize)n);
                       return (long)in->gcount();
                   }},
        [](void* c, const DumpRecord& record)
        {
            Seen* s = static_cast<Seen*>(c);
            Check(record.m_number == s->m_next++ && record.m_offset < s->m_size &&
                  (record.m_number == 1 || record.m_offset > s->m_offset));
            s->m_offset = record.m_offset;
        },
        &seen, &recordStats);
    Check(records == count && seen.m_next == count + 1 && recordStats.m_truncated == stats.m_truncated);
    EmitFrustum(ops);
    Check(checker.m_depth == 0 && !checker.m_inside);
    return 0;
}
