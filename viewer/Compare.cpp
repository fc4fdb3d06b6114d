#include "viewer/Compare.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

// --- Numbers at six significant digits ---------------------------------------

// A number rounded to six significant digits: m × 10^(e − 5), with
// 100000 ≤ |m| ≤ 999999, or m = 0 for zero.
struct Six
{
    int32_t m;
    int32_t e;
};

// 10^k for k in [POW_MIN, POW_MAX]: one table, so both dumps' numbers round
// through the same products.
const int POW_MIN = -330, POW_MAX = 330;
const double* Powers()
{
    static const std::vector<double> table = []
    {
        std::vector<double> t(POW_MAX - POW_MIN + 1);
        for (int k = POW_MIN; k <= POW_MAX; ++k)
            t[k - POW_MIN] = std::pow(10.0, k);
        return t;
    }();
    return table.data() - POW_MIN;
}

Six SixOf(double v)
{
    if (v == 0 || !std::isfinite(v)) return Six{0, 0};
    const double* p = Powers();
    double a = std::fabs(v);
    int scale = 0;
    // Subnormal doubles: scaled up first, so that 10^(e - 5) stays a normal number.
    if (a < 1e-290)
    {
        a *= 1e300;
        scale = -300;
    }
    int binary;
    std::frexp(a, &binary);
    int e = (int)std::floor((binary - 1) * 0.30102999566398120);
    if (a >= p[e + 1])
        ++e;
    else if (a < p[e])
        --e;
    long long m = std::llround(a / p[e - 5]);
    if (m >= 1000000)
    {
        m = (m + 5) / 10;
        ++e;
    }
    else if (m < 100000)
    {
        --e;
        m = std::llround(a / p[e - 5]);
        if (m >= 1000000)
        {
            m = 100000;
            ++e;
        }
    }
    return Six{(int32_t)(v < 0 ? -m : m), e + scale};
}

// The distance of two numbers in tenths of a unit of the larger's sixth
// digit, or -1 when they are not the same (more than ten tenths apart).
long long SixDistance(Six x, Six y)
{
    if (x.m == 0 || y.m == 0) return x.m == y.m ? 0 : -1;
    if ((x.m < 0) != (y.m < 0)) return -1;
    int top = std::max(x.e, y.e);
    if (x.e < top - 1 || y.e < top - 1) return -1;
    long long tx = x.e == top ? 10LL * x.m : x.m;
    long long ty = y.e == top ? 10LL * y.m : y.m;
    long long d = std::llabs(tx - ty);
    return d <= 10 ? d : -1;
}

long long NumberDistance(double a, double b)
{
    if (a == b) return 0;
    return SixDistance(SixOf(a), SixOf(b));
}

// The coarse bucket of a six-digit number: rounded on to four digits, so
// that round numbers (1, 0.5, 250) sit in a bucket's middle. Never 0 but for
// zero.
uint64_t Bucket(int32_t m, int32_t e)
{
    if (m == 0) return 0;
    uint32_t am = (uint32_t)(m < 0 ? -m : m);
    uint32_t k = (am + 50) / 100;
    if (k == 10000)
    {
        k = 1000;
        ++e;
    }
    return ((uint64_t)(uint32_t)(e + 100000) << 16) | ((uint64_t)(m < 0) << 15) | k;
}

// The buckets of every number that is the same as s: at most three.
int NeighbourBuckets(Six s, uint64_t out[3])
{
    if (s.m == 0)
    {
        out[0] = 0;
        return 1;
    }
    int sign = s.m < 0 ? -1 : 1;
    int32_t am = s.m < 0 ? -s.m : s.m;
    int n = 0;
    auto add = [&](int32_t m, int32_t e)
    {
        uint64_t b = Bucket(sign * m, e);
        for (int i = 0; i < n; ++i)
            if (out[i] == b) return;
        out[n++] = b;
    };
    add(std::max(am - 1, 100000), s.e);
    add(std::min(am + 1, 999999), s.e);
    if (am >= 999990) add(100000, s.e + 1);
    if (am == 100000) add(999990, s.e - 1), add(999999, s.e - 1);
    return n;
}

uint64_t Mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

// --- Records of a table ---------------------------------------------------------

bool IsBox(int kind)
{
    return kind == DUMP_ABB || kind == DUMP_REJ;
}

int KindClass(int kind)
{
    return IsBox(kind) ? 0 : 1;
}

const int MAX_NUMBERS = 22;

// The numbers of a record in dump order; their count.
int Numbers(const CompareTable& table, int kind, uint32_t index, double* out)
{
    const CompareKindView& view = table.m_kinds[kind];
    int n = 0;
    if (IsBox(kind))
    {
        const double* m = table.m_matrices + (size_t)view.m_matrix[index] * 16;
        for (int i = 0; i < 16; ++i)
            out[n++] = m[i];
        for (int i = 0; i < 6; ++i)
            out[n++] = view.m_values[(size_t)index * 6 + i];
    }
    else
        for (int i = 0; i < 4; ++i)
            out[n++] = view.m_values[(size_t)index * 4 + i];
    return n;
}

uint64_t HashBuckets(int cls, const uint64_t* buckets, int n)
{
    uint64_t h = Mix(0x51ed270b27a4c5f3ull, (uint64_t)cls + 1);
    for (int i = 0; i < n; ++i)
        h = Mix(h, buckets[i]);
    return h;
}

// Sum of the numbers' distances, or -1 when some number differs.
long long RecordDistance(const double* a, const double* b, int n)
{
    long long total = 0;
    for (int i = 0; i < n; ++i)
    {
        long long d = NumberDistance(a[i], b[i]);
        if (d < 0) return -1;
        total += d;
    }
    return total;
}

uint32_t Pack(int kind, uint32_t index)
{
    return (uint32_t)kind << 29 | index;
}

// The matching: the earlier dump's records in a hash table of chains by
// bucket hash, the later dump's records looked up in it.
class Matcher
{
  public:
    Matcher(const CompareTable& before, const CompareTable& after, CompareResult* result)
        : m_before(before), m_after(after), m_result(result)
    {
    }

    void Run()
    {
        CompareResult& r = *m_result;
        r = CompareResult();
        size_t total = 0;
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
        {
            m_base[kind] = (uint32_t)total;
            total += m_before.m_kinds[kind].m_size;
            r.m_before[kind].assign(m_before.m_kinds[kind].m_size, COMPARE_ONLY_BEFORE);
            r.m_beforePartner[kind].assign(m_before.m_kinds[kind].m_size, COMPARE_NO_PARTNER);
            r.m_after[kind].assign(m_after.m_kinds[kind].m_size, COMPARE_ONLY_AFTER);
            r.m_afterPartner[kind].assign(m_after.m_kinds[kind].m_size, COMPARE_NO_PARTNER);
        }
        m_base[DUMP_KINDS] = (uint32_t)total;
        Build(total);

        // Pass 1: partners of the same kind (the kinds take no records from
        // each other, so their order does not matter); pass 2: of the other
        // kind of the class, for what is left, in the later dump's order.
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
            for (uint32_t i = 0; i < m_after.m_kinds[kind].m_size; ++i)
                Find(kind, i, true);
        std::vector<std::pair<uint32_t, uint32_t>> left; // number, packed record
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
            for (uint32_t i = 0; i < m_after.m_kinds[kind].m_size; ++i)
                if (r.m_afterPartner[kind][i] == COMPARE_NO_PARTNER)
                    left.emplace_back(m_after.m_kinds[kind].m_number[i], Pack(kind, i));
        std::sort(left.begin(), left.end());
        for (const auto& item : left)
        {
            CompareRef ref = UnpackPartner(item.second);
            Find(ref.m_kind, ref.m_index, false);
        }

        for (int kind = 0; kind < DUMP_KINDS; ++kind)
        {
            for (uint8_t c : r.m_before[kind])
                r.m_onlyBefore += c == COMPARE_ONLY_BEFORE;
            for (uint8_t c : r.m_after[kind])
                r.m_onlyAfter += c == COMPARE_ONLY_AFTER;
        }
    }

  private:
    static constexpr uint32_t NONE = 0xffffffffu;

    int KindOf(uint32_t id) const
    {
        int kind = 0;
        while (id >= m_base[kind + 1])
            ++kind;
        return kind;
    }

    // Every record of the earlier dump goes in once, under its own buckets.
    void Build(size_t total)
    {
        size_t slots = 16;
        while (slots < total * 2)
            slots *= 2;
        m_mask = slots - 1;
        m_keys.assign(slots, 0);
        m_heads.assign(slots, NONE);
        m_next.assign(total, NONE);
        double numbers[MAX_NUMBERS];
        uint64_t buckets[MAX_NUMBERS];
        // Backwards, each put at its chain's head: chains run in dump order
        // within a kind.
        for (int kind = DUMP_KINDS - 1; kind >= 0; --kind)
            for (uint32_t i = (uint32_t)m_before.m_kinds[kind].m_size; i-- > 0;)
            {
                int n = Numbers(m_before, kind, i, numbers);
                for (int k = 0; k < n; ++k)
                {
                    Six s = SixOf(numbers[k]);
                    buckets[k] = Bucket(s.m, s.e);
                }
                uint64_t h = HashBuckets(KindClass(kind), buckets, n);
                size_t slot = Slot(h, true);
                uint32_t id = m_base[kind] + i;
                m_next[id] = m_heads[slot];
                m_heads[slot] = id;
            }
    }

    // The slot of hash h; a free one is taken when insert is set, else
    // NONE comes back for a hash that is not there.
    size_t Slot(uint64_t h, bool insert)
    {
        uint64_t key = h | 1; // 0 marks a free slot
        for (size_t slot = (size_t)(h >> 7) & m_mask;; slot = (slot + 1) & m_mask)
        {
            if (m_keys[slot] == key) return slot;
            if (m_keys[slot] == 0)
            {
                if (!insert) return (size_t)NONE;
                m_keys[slot] = key;
                return slot;
            }
        }
    }

    struct Best
    {
        uint32_t m_id = NONE;
        long long m_distance = -1;
        uint32_t m_number = 0;
    };

    // Considers the earlier record id for the later one (numbers, n).
    void Consider(uint32_t id, int kind, bool sameKind, const double* numbers, int n, Best* best)
    {
        int bkind = KindOf(id);
        if (sameKind ? bkind != kind : bkind == kind) return;
        uint32_t index = id - m_base[bkind];
        double other[MAX_NUMBERS];
        Numbers(m_before, bkind, index, other);
        long long d = RecordDistance(numbers, other, n);
        if (d < 0) return;
        uint32_t number = m_before.m_kinds[bkind].m_number[index];
        if (best->m_id == NONE || d < best->m_distance || (d == best->m_distance && number < best->m_number))
        {
            best->m_id = id;
            best->m_distance = d;
            best->m_number = number;
        }
    }

    // Walks the chain of a slot, dropping records already paired.
    void Walk(size_t slot, int kind, bool sameKind, const double* numbers, int n, Best* best)
    {
        const CompareResult& r = *m_result;
        uint32_t prev = NONE;
        for (uint32_t id = m_heads[slot]; id != NONE;)
        {
            uint32_t next = m_next[id];
            int bkind = KindOf(id);
            if (r.m_beforePartner[bkind][id - m_base[bkind]] != COMPARE_NO_PARTNER)
            {
                if (prev == NONE)
                    m_heads[slot] = next;
                else
                    m_next[prev] = next;
                id = next;
                continue;
            }
            Consider(id, kind, sameKind, numbers, n, best);
            // The first exact record of the same kind is the best there is.
            if (sameKind && best->m_distance == 0) return;
            prev = id;
            id = next;
        }
    }

    void Find(int kind, uint32_t index, bool sameKind)
    {
        double numbers[MAX_NUMBERS];
        int n = Numbers(m_after, kind, index, numbers);
        uint64_t choices[MAX_NUMBERS][3];
        int counts[MAX_NUMBERS];
        unsigned long long probes = 1;
        for (int k = 0; k < n; ++k)
        {
            counts[k] = NeighbourBuckets(SixOf(numbers[k]), choices[k]);
            probes = std::min<unsigned long long>(probes * counts[k], COMPARE_MAX_PROBES + 1ull);
        }
        Best best;
        if (probes > COMPARE_MAX_PROBES)
        {
            // Too many neighbouring buckets: every record of the class.
            if (sameKind) ++m_result->m_scanned;
            for (int k = 0; k < DUMP_KINDS; ++k)
                if (KindClass(k) == KindClass(kind))
                    for (uint32_t i = 0; i < m_before.m_kinds[k].m_size; ++i)
                        if (m_result->m_beforePartner[k][i] == COMPARE_NO_PARTNER)
                            Consider(m_base[k] + i, kind, sameKind, numbers, n, &best);
        }
        else
        {
            int digit[MAX_NUMBERS] = {};
            uint64_t buckets[MAX_NUMBERS];
            for (;;)
            {
                for (int k = 0; k < n; ++k)
                    buckets[k] = choices[k][digit[k]];
                size_t slot = Slot(HashBuckets(KindClass(kind), buckets, n), false);
                if (slot != (size_t)NONE) Walk(slot, kind, sameKind, numbers, n, &best);
                if (sameKind && best.m_distance == 0) break;
                int k = 0;
                while (k < n && ++digit[k] == counts[k])
                    digit[k++] = 0;
                if (k == n) break;
            }
        }
        if (best.m_id == NONE) return;
        Pair(best.m_id, kind, index);
    }

    void Pair(uint32_t id, int kind, uint32_t index)
    {
        CompareResult& r = *m_result;
        int bkind = KindOf(id);
        uint32_t bindex = id - m_base[bkind];
        r.m_beforePartner[bkind][bindex] = Pack(kind, index);
        r.m_afterPartner[kind][index] = Pack(bkind, bindex);
        uint8_t category = bkind == kind ? COMPARE_UNCHANGED : COMPARE_CHANGED;
        r.m_before[bkind][bindex] = r.m_after[kind][index] = category;
        if (bkind == kind)
            ++r.m_unchanged;
        else
            ++r.m_changed[bkind][kind];
    }

    const CompareTable& m_before;
    const CompareTable& m_after;
    CompareResult* m_result;
    uint32_t m_base[DUMP_KINDS + 1] = {};
    size_t m_mask = 0;
    std::vector<uint64_t> m_keys;
    std::vector<uint32_t> m_heads;
    std::vector<uint32_t> m_next;
};

} // namespace

const char* CompareCategoryName(int category)
{
    static const char* const NAMES[COMPARE_CATEGORIES] = {"unchanged", "changed", "only before", "only after"};
    return category >= 0 && category < COMPARE_CATEGORIES ? NAMES[category] : "?";
}

bool CompareSameNumber(double a, double b)
{
    return NumberDistance(a, b) >= 0;
}

unsigned long long CompareResult::Changed() const
{
    unsigned long long total = 0;
    for (const auto& row : m_changed)
        for (unsigned long long n : row)
            total += n;
    return total;
}

unsigned long long CompareResult::Count(int category) const
{
    switch (category)
    {
    case COMPARE_UNCHANGED: return m_unchanged;
    case COMPARE_CHANGED: return Changed();
    case COMPARE_ONLY_BEFORE: return m_onlyBefore;
    case COMPARE_ONLY_AFTER: return m_onlyAfter;
    }
    return 0;
}

void CompareDumps(const CompareTable& before, const CompareTable& after, CompareResult* result)
{
    Matcher(before, after, result).Run();
}

std::string CompareSummaryLine(const CompareResult& result)
{
    std::string pairs;
    char part[96];
    for (int b = 0; b < DUMP_KINDS; ++b)
        for (int a = 0; a < DUMP_KINDS; ++a)
            if (result.m_changed[b][a])
            {
                snprintf(part, sizeof part, "%s%s\u2192%s %llu", pairs.empty() ? "" : ", ",
                         DumpKeyword((DumpKind)b), DumpKeyword((DumpKind)a), result.m_changed[b][a]);
                pairs += part;
            }
    char line[160];
    snprintf(line, sizeof line, "Compare: %llu unchanged, %llu changed", result.m_unchanged, result.Changed());
    std::string text = line;
    if (!pairs.empty()) text += " (" + pairs + ")";
    snprintf(line, sizeof line, ", %llu only before, %llu only after", result.m_onlyBefore, result.m_onlyAfter);
    return text + line;
}

std::string CompareRecordNumbers(const CompareTable& table, int kind, uint32_t index)
{
    DumpRecord record;
    record.m_kind = (DumpKind)kind;
    const CompareKindView& view = table.m_kinds[kind];
    if (IsBox(kind))
    {
        memcpy(record.m_matrix, table.m_matrices + (size_t)view.m_matrix[index] * 16, sizeof record.m_matrix);
        memcpy(record.m_values, view.m_values + (size_t)index * 6, 6 * sizeof(float));
    }
    else
    {
        memcpy(record.m_matrix, DUMP_IDENTITY, sizeof record.m_matrix);
        memcpy(record.m_values, view.m_values + (size_t)index * 4, 4 * sizeof(float));
    }
    std::string text = DumpRecordText(record);
    size_t space = text.find(' ');
    return space == std::string::npos ? std::string() : text.substr(space + 1);
}

void ForEachDifference(const CompareTable& before, const CompareTable& after, const CompareResult& result,
                       void (*line)(void* context, const std::string& text), void* context)
{
    struct Item
    {
        uint32_t m_number;
        int m_kind;
        uint32_t m_index;
    };
    // The records of one category of one dump, in dump order.
    auto collect = [](const CompareTable& table, const std::vector<uint8_t>* categories, int category)
    {
        std::vector<Item> items;
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
            for (uint32_t i = 0; i < categories[kind].size(); ++i)
                if (categories[kind][i] == category) items.push_back(Item{table.m_kinds[kind].m_number[i], kind, i});
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.m_number < b.m_number; });
        return items;
    };
    char head[256];
    for (const Item& item : collect(after, result.m_after, COMPARE_CHANGED))
    {
        CompareRef partner = UnpackPartner(result.m_afterPartner[item.m_kind][item.m_index]);
        const CompareKindView& b = before.m_kinds[partner.m_kind];
        const CompareKindView& a = after.m_kinds[item.m_kind];
        snprintf(head, sizeof head, "changed %s\u2192%s: before record %u at byte %llu, after record %u at byte %llu: ",
                 DumpKeyword((DumpKind)partner.m_kind), DumpKeyword((DumpKind)item.m_kind),
                 b.m_number[partner.m_index], (unsigned long long)b.m_offset[partner.m_index], item.m_number,
                 (unsigned long long)a.m_offset[item.m_index]);
        line(context, head + CompareRecordNumbers(after, item.m_kind, item.m_index));
    }
    for (int side = 0; side < 2; ++side)
    {
        const CompareTable& table = side == 0 ? before : after;
        for (const Item& item : collect(table, side == 0 ? result.m_before : result.m_after,
                                        side == 0 ? COMPARE_ONLY_BEFORE : COMPARE_ONLY_AFTER))
        {
            snprintf(head, sizeof head, "%s %s: record %u at byte %llu: ", side == 0 ? "only before" : "only after",
                     DumpKeyword((DumpKind)item.m_kind), item.m_number,
                     (unsigned long long)table.m_kinds[item.m_kind].m_offset[item.m_index]);
            line(context, head + CompareRecordNumbers(table, item.m_kind, item.m_index));
        }
    }
}

// --- The headless comparison's storage -------------------------------------------

CompareTable CompareDump::Table() const
{
    CompareTable table;
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        CompareKindView& view = table.m_kinds[kind];
        view.m_size = m_number[kind].size();
        view.m_values = m_values[kind].data();
        view.m_matrix = m_matrix[kind].data();
        view.m_number = m_number[kind].data();
        view.m_offset = m_offset[kind].data();
    }
    table.m_matrices = m_matrices.data();
    return table;
}

namespace
{

// Distinct matrices in an open-addressing table of their indices.
struct MatrixSet
{
    CompareDump* m_dump;
    std::vector<uint32_t> m_slots = std::vector<uint32_t>(1024, 0xffffffffu);
    size_t m_count = 0;

    static uint64_t Hash(const double* m)
    {
        uint64_t h = 0;
        for (int i = 0; i < 16; ++i)
        {
            uint64_t bits;
            memcpy(&bits, &m[i], sizeof bits);
            h = Mix(h, bits);
        }
        return h;
    }

    uint32_t Insert(const double* m)
    {
        if ((m_count + 1) * 2 > m_slots.size()) Grow();
        size_t mask = m_slots.size() - 1;
        for (size_t slot = Hash(m) & mask;; slot = (slot + 1) & mask)
        {
            uint32_t index = m_slots[slot];
            if (index == 0xffffffffu)
            {
                index = (uint32_t)(m_dump->m_matrices.size() / 16);
                m_dump->m_matrices.insert(m_dump->m_matrices.end(), m, m + 16);
                m_slots[slot] = index;
                ++m_count;
                return index;
            }
            if (memcmp(&m_dump->m_matrices[(size_t)index * 16], m, 16 * sizeof(double)) == 0) return index;
        }
    }

    void Grow()
    {
        std::vector<uint32_t> slots(m_slots.size() * 2, 0xffffffffu);
        size_t mask = slots.size() - 1;
        for (uint32_t index : m_slots)
            if (index != 0xffffffffu)
            {
                size_t slot = Hash(&m_dump->m_matrices[(size_t)index * 16]) & mask;
                while (slots[slot] != 0xffffffffu)
                    slot = (slot + 1) & mask;
                slots[slot] = index;
            }
        m_slots.swap(slots);
    }
};

} // namespace

void ReadCompareDump(const DumpSource& source, CompareDump* dump)
{
    *dump = CompareDump();
    MatrixSet matrices{dump};
    matrices.Insert(DUMP_IDENTITY);
    struct Context
    {
        CompareDump* m_dump;
        MatrixSet* m_matrices;
    } context{dump, &matrices};
    ReadDumpRecords(
        source,
        [](void* c, const DumpRecord& record)
        {
            Context* context = static_cast<Context*>(c);
            CompareDump* d = context->m_dump;
            int kind = record.m_kind;
            bool box = IsBox(kind);
            d->m_values[kind].insert(d->m_values[kind].end(), record.m_values, record.m_values + (box ? 6 : 4));
            if (box)
                d->m_matrix[kind].push_back(memcmp(record.m_matrix, DUMP_IDENTITY, sizeof DUMP_IDENTITY) == 0
                                                ? 0
                                                : context->m_matrices->Insert(record.m_matrix));
            d->m_number[kind].push_back((uint32_t)record.m_number);
            d->m_offset[kind].push_back(record.m_offset);
        },
        &context, &dump->m_stats);
}

bool LoadCompareDump(const char* path, CompareDump* dump, std::string* error, std::string* warnings,
                     FILE* progress, const std::atomic<bool>* cancel)
{
    DumpFile file;
    file.m_cancel = cancel;
    file.m_progress = progress;
    if (!file.Open(path))
    {
        *error = std::string("Could not open ") + path + ": " + strerror(errno);
        return false;
    }
    ReadCompareDump(file.Source(), dump);
    bool cutShort = file.m_cutShort;
    std::string reason = file.ErrorText();
    file.Close();
    if (dump->m_stats.m_readError)
    {
        *error = std::string("Could not read ") + path + ": " + reason;
        return false;
    }
    if (cutShort)
        *warnings += std::string(path) + ": the compressed dump is cut short; what it holds up to there is compared\n";
    if (dump->m_stats.m_stopped) *warnings += DumpStopLine(path, dump->m_stats) + "\n";
    if (dump->m_stats.m_truncated) *warnings += DumpTruncatedLine(path, dump->m_stats) + "\n";
    return true;
}

int CompareOnly(const char* other, const char* dump, FILE* out, FILE* err)
{
    CompareDump before, after;
    std::string errors[2], warnings[2];
    bool ok[2];
    // The two dumps are read at the same time: reading is most of the work.
    std::thread earlier([&] { ok[0] = LoadCompareDump(other, &before, &errors[0], &warnings[0]); });
    ok[1] = LoadCompareDump(dump, &after, &errors[1], &warnings[1]);
    earlier.join();
    for (int i = 0; i < 2; ++i)
    {
        if (!ok[i]) fprintf(err, "%s\n", errors[i].c_str());
        fputs(warnings[i].c_str(), err);
    }
    if (!ok[0] || !ok[1]) return 2;

    CompareTable b = before.Table(), a = after.Table();
    CompareResult result;
    CompareDumps(b, a, &result);
    fprintf(out, "%s\n", CompareSummaryLine(result).c_str());
    ForEachDifference(b, a, result, [](void* c, const std::string& text) { fprintf((FILE*)c, "%s\n", text.c_str()); },
                      out);
    fflush(out);
    return result.Same() ? 0 : 1;
}
