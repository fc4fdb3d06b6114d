#include "viewer/Compare.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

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

// Rounds half away from zero; x is not negative.
inline long long RoundPositive(double x)
{
    return (long long)(x + 0.5);
}

Six SixOf(double v)
{
    if (v == 0 || !std::isfinite(v)) return Six{0, 0};
    static const double* const p = Powers();
    double a = std::fabs(v);
    int scale = 0;
    // Subnormal doubles: scaled up first, so that 10^(5 - e) stays in the table.
    if (a < 1e-290)
    {
        a *= 1e300;
        scale = -300;
    }
    // The binary exponent from the bits (a is normal here), then
    // floor(exponent * log10(2)) by a multiply and a shift: one off at
    // most, put right by the comparisons below.
    uint64_t bits;
    memcpy(&bits, &a, sizeof bits);
    int binary = (int)((bits >> 52) & 0x7ff) - 1023;
    int e = (binary * 78913) >> 18;
    if (a >= p[e + 1])
        ++e;
    else if (a < p[e])
        --e;
    long long m = RoundPositive(a * p[5 - e]);
    if (m >= 1000000)
    {
        m = (m + 5) / 10;
        ++e;
    }
    else if (m < 100000)
    {
        --e;
        m = RoundPositive(a * p[5 - e]);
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

// The buckets of every number that is the same as s, its own first: at
// most three.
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
    add(am, s.e); // its own first: most partners are there
    add(std::max(am - 1, 100000), s.e);
    add(std::min(am + 1, 999999), s.e);
    if (am >= 999990) add(100000, s.e + 1);
    if (am == 100000) add(999990, s.e - 1), add(999999, s.e - 1);
    return n;
}

// The bucket of v itself; *near is set when a number the same as v may lie
// in the next bucket: when its last two digits are 49 or 50 (the numbers
// one unit away round to another bucket). Across a power of ten the
// neighbours share the bucket (9.9999x and 10.000 both round to 10.00).
inline uint64_t OwnBucket(double v, bool* near)
{
    Six s = SixOf(v);
    if (s.m == 0) return 0;
    uint32_t r = (uint32_t)(s.m < 0 ? -s.m : s.m) % 100;
    *near |= r == 49 || r == 50;
    return Bucket(s.m, s.e);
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

uint64_t ClassSeed(int cls)
{
    return Mix(0x51ed270b27a4c5f3ull, (uint64_t)cls + 1);
}

// A record's hash: its class, then its numbers' buckets in dump order.
uint64_t HashBuckets(int cls, const uint64_t* buckets, int n)
{
    uint64_t h = ClassSeed(cls);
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

// The hashes of one dump's records under their own buckets, by record id
// (the kinds one after another, each in dump order), and which records have
// a number whose partners may lie in a neighbouring bucket: the table's own
// when it has them, else computed here, each distinct matrix once.
struct Hashes
{
    uint32_t m_base[DUMP_KINDS + 1] = {};
    std::vector<uint64_t> m_hash;
    std::vector<uint8_t> m_near;

    void Compute(const CompareTable& table)
    {
        size_t total = 0;
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
        {
            m_base[kind] = (uint32_t)total;
            total += table.m_kinds[kind].m_size;
        }
        m_base[DUMP_KINDS] = (uint32_t)total;
        m_hash.resize(total);
        m_near.resize(total);
        std::vector<uint64_t> matrixState;
        std::vector<uint8_t> matrixDone, matrixNear;
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
        {
            const CompareKindView& view = table.m_kinds[kind];
            uint64_t* hash = m_hash.data() + m_base[kind];
            uint8_t* near = m_near.data() + m_base[kind];
            if (view.m_hash && view.m_near)
            {
                std::copy(view.m_hash, view.m_hash + view.m_size, hash);
                std::copy(view.m_near, view.m_near + view.m_size, near);
                continue;
            }
            bool box = IsBox(kind);
            if (box && matrixDone.empty())
            {
                matrixState.resize(table.m_matrixCount);
                matrixDone.resize(table.m_matrixCount);
                matrixNear.resize(table.m_matrixCount);
            }
            int values = box ? 6 : 4;
            for (uint32_t i = 0; i < view.m_size; ++i)
            {
                uint64_t state = 0;
                bool mnear = false;
                if (box)
                {
                    uint32_t mi = view.m_matrix[i];
                    if (!matrixDone[mi])
                    {
                        CompareHashMatrix(table.m_matrices + (size_t)mi * 16, &state, &mnear);
                        matrixState[mi] = state;
                        matrixNear[mi] = mnear;
                        matrixDone[mi] = 1;
                    }
                    state = matrixState[mi];
                    mnear = matrixNear[mi];
                }
                CompareRecordHash(kind, state, mnear, view.m_values + (size_t)i * values, &hash[i], &near[i]);
            }
        }
    }
};

// --- Moved records ----------------------------------------------------------------

// Where a record is for the moved pairs: its centre in the dump's frame,
// its size (a sphere's radius, a box's half diagonal through its matrix)
// and the grid level of that size (cells of 2^level, at least twice it).
struct Placement
{
    double m_centre[3];
    double m_size;
    int m_level;
};

// False for a record of no size or one whose numbers are not finite: it
// moves nowhere.
bool Place(const CompareTable& table, int kind, uint32_t index, Placement* p)
{
    const CompareKindView& view = table.m_kinds[kind];
    if (IsBox(kind))
    {
        const double* m = table.m_matrices + (size_t)view.m_matrix[index] * 16;
        const float* v = view.m_values + (size_t)index * 6;
        double c[3] = {(v[0] + v[3]) / 2.0, (v[1] + v[4]) / 2.0, (v[2] + v[5]) / 2.0};
        double h[3] = {(v[3] - v[0]) / 2.0, (v[4] - v[1]) / 2.0, (v[5] - v[2]) / 2.0};
        double size2 = 0;
        for (int row = 0; row < 3; ++row)
        {
            p->m_centre[row] = m[row] * c[0] + m[4 + row] * c[1] + m[8 + row] * c[2] + m[12 + row];
            double e = m[row] * h[0] + m[4 + row] * h[1] + m[8 + row] * h[2];
            size2 += e * e;
        }
        p->m_size = std::sqrt(size2);
    }
    else
    {
        const float* v = view.m_values + (size_t)index * 4;
        for (int k = 0; k < 3; ++k)
            p->m_centre[k] = v[k];
        p->m_size = std::fabs((double)v[3]);
    }
    if (!(p->m_size > 0) || !std::isfinite(p->m_size)) return false;
    for (double c : p->m_centre)
        if (!std::isfinite(c) || std::fabs(c) > 1e15) return false;
    p->m_level = (int)std::ceil(std::log2(p->m_size)) + 1;
    return true;
}

double Distance(const double* a, const double* b)
{
    double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The grid cell of a kind at a level holding the point, moved by (dx, dy, dz) cells.
uint64_t CellKey(int kind, int level, const double* at, int dx, int dy, int dz)
{
    double cell = std::ldexp(1.0, level);
    uint64_t h = Mix(0x9e3779b97f4a7c15ull, (uint64_t)kind);
    h = Mix(h, (uint64_t)(int64_t)level);
    h = Mix(h, (uint64_t)((int64_t)std::floor(at[0] / cell) + dx));
    h = Mix(h, (uint64_t)((int64_t)std::floor(at[1] / cell) + dy));
    return Mix(h, (uint64_t)((int64_t)std::floor(at[2] / cell) + dz));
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
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
        {
            r.m_before[kind].assign(m_before.m_kinds[kind].m_size, COMPARE_ONLY_BEFORE);
            r.m_beforePartner[kind].assign(m_before.m_kinds[kind].m_size, COMPARE_NO_PARTNER);
            r.m_after[kind].assign(m_after.m_kinds[kind].m_size, COMPARE_ONLY_AFTER);
            r.m_afterPartner[kind].assign(m_after.m_kinds[kind].m_size, COMPARE_NO_PARTNER);
        }
        // Most of the work, one dump on each of two threads.
        std::thread earlier([this] { m_beforeHashes.Compute(m_before); });
        m_afterHashes.Compute(m_after);
        earlier.join();
        Build();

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
        PairMoved();
    }

  private:
    static constexpr uint32_t NONE = 0xffffffffu;

    int KindOf(uint32_t id) const
    {
        int kind = 0;
        while (id >= m_beforeHashes.m_base[kind + 1])
            ++kind;
        return kind;
    }

    // Every record of the earlier dump goes in once, under its own buckets.
    void Build()
    {
        size_t total = m_beforeHashes.m_hash.size();
        size_t slots = 16;
        while (slots < total * 2)
            slots *= 2;
        m_mask = slots - 1;
        m_keys.assign(slots, 0);
        m_heads.assign(slots, NONE);
        m_next.assign(total, NONE);
        // Backwards, each put at its chain's head: chains run in dump order
        // within a kind.
        for (uint32_t id = (uint32_t)total; id-- > 0;)
        {
            size_t slot = Slot(m_beforeHashes.m_hash[id], true);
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
        uint32_t index = id - m_beforeHashes.m_base[bkind];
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
            if (r.m_beforePartner[bkind][id - m_beforeHashes.m_base[bkind]] != COMPARE_NO_PARTNER)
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
        uint32_t id = m_afterHashes.m_base[kind] + index;
        Best best;
        if (!m_afterHashes.m_near[id])
        {
            // Every number in the middle of its bucket: one lookup.
            size_t slot = Slot(m_afterHashes.m_hash[id], false);
            if (slot != (size_t)NONE) Walk(slot, kind, sameKind, numbers, n, &best);
        }
        else
        {
            uint64_t choices[MAX_NUMBERS][3];
            int counts[MAX_NUMBERS];
            unsigned long long probes = 1;
            for (int k = 0; k < n; ++k)
            {
                counts[k] = NeighbourBuckets(SixOf(numbers[k]), choices[k]);
                probes = std::min<unsigned long long>(probes * counts[k], COMPARE_MAX_PROBES + 1ull);
            }
            if (probes > COMPARE_MAX_PROBES)
            {
                // Too many neighbouring buckets: every record of the class.
                if (sameKind) ++m_result->m_scanned;
                for (int k = 0; k < DUMP_KINDS; ++k)
                    if (KindClass(k) == KindClass(kind))
                        for (uint32_t i = 0; i < m_before.m_kinds[k].m_size; ++i)
                            if (m_result->m_beforePartner[k][i] == COMPARE_NO_PARTNER)
                                Consider(m_beforeHashes.m_base[k] + i, kind, sameKind, numbers, n, &best);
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
        }
        if (best.m_id != NONE) Pair(best.m_id, kind, index);
    }

    // The records left only before and only after, paired as moved where
    // they differ only a little. Each record only before goes into a grid
    // cell of its kind at the level of its size (cells at least twice its
    // size); a record only after looks into the 27 cells around its centre
    // at its own level and at those next to it, where a partner within
    // COMPARE_MOVED_SIZE of its size lies.
    void PairMoved()
    {
        CompareResult& r = *m_result;
        if (r.m_onlyBefore == 0 || r.m_onlyAfter == 0) return;
        std::unordered_map<uint64_t, std::vector<uint32_t>> cells; // packed records, in dump order
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
            for (uint32_t i = 0; i < r.m_before[kind].size(); ++i)
            {
                Placement p;
                if (r.m_before[kind][i] != COMPARE_ONLY_BEFORE || !Place(m_before, kind, i, &p)) continue;
                cells[CellKey(kind, p.m_level, p.m_centre, 0, 0, 0)].push_back(Pack(kind, i));
            }
        std::vector<std::pair<uint32_t, uint32_t>> left; // number, packed record
        for (int kind = 0; kind < DUMP_KINDS; ++kind)
            for (uint32_t i = 0; i < r.m_after[kind].size(); ++i)
                if (r.m_after[kind][i] == COMPARE_ONLY_AFTER) left.emplace_back(m_after.m_kinds[kind].m_number[i], Pack(kind, i));
        std::sort(left.begin(), left.end());
        for (const auto& item : left)
        {
            CompareRef ref = UnpackPartner(item.second);
            Placement p;
            if (!Place(m_after, ref.m_kind, ref.m_index, &p)) continue;
            uint32_t best = COMPARE_NO_PARTNER;
            double bestDistance = 0;
            for (int level = p.m_level - 1; level <= p.m_level + 1; ++level)
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                        {
                            auto cell = cells.find(CellKey(ref.m_kind, level, p.m_centre, dx, dy, dz));
                            if (cell == cells.end()) continue;
                            for (uint32_t packed : cell->second)
                            {
                                CompareRef b = UnpackPartner(packed);
                                if (r.m_before[b.m_kind][b.m_index] != COMPARE_ONLY_BEFORE) continue;
                                if (!CompareMoved(m_before, b.m_kind, b.m_index, m_after, ref.m_index)) continue;
                                Placement q;
                                Place(m_before, b.m_kind, b.m_index, &q);
                                double d = Distance(p.m_centre, q.m_centre);
                                if (best == COMPARE_NO_PARTNER || d < bestDistance ||
                                    (d == bestDistance && b.m_index < UnpackPartner(best).m_index))
                                    best = packed, bestDistance = d;
                            }
                        }
            if (best == COMPARE_NO_PARTNER) continue;
            CompareRef b = UnpackPartner(best);
            r.m_beforePartner[b.m_kind][b.m_index] = item.second;
            r.m_afterPartner[ref.m_kind][ref.m_index] = best;
            r.m_before[b.m_kind][b.m_index] = r.m_after[ref.m_kind][ref.m_index] = COMPARE_MOVED;
            ++r.m_moved[ref.m_kind];
            --r.m_onlyBefore;
            --r.m_onlyAfter;
        }
    }

    void Pair(uint32_t id, int kind, uint32_t index)
    {
        CompareResult& r = *m_result;
        int bkind = KindOf(id);
        uint32_t bindex = id - m_beforeHashes.m_base[bkind];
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
    Hashes m_beforeHashes, m_afterHashes;
    size_t m_mask = 0;
    std::vector<uint64_t> m_keys;
    std::vector<uint32_t> m_heads;
    std::vector<uint32_t> m_next;
};

} // namespace

const char* CompareCategoryName(int category)
{
    static const char* const NAMES[COMPARE_CATEGORIES] = {"unchanged", "changed", "only before", "only after",
                                                          "moved"};
    return category >= 0 && category < COMPARE_CATEGORIES ? NAMES[category] : "?";
}

void CompareHashMatrix(const double* matrix, uint64_t* matrixState, bool* matrixNear)
{
    uint64_t state = ClassSeed(KindClass(DUMP_ABB));
    bool near = false;
    for (int k = 0; k < 16; ++k)
        state = Mix(state, OwnBucket(matrix[k], &near));
    *matrixState = state;
    *matrixNear = near;
}

void CompareRecordHash(int kind, uint64_t matrixState, bool matrixNear, const float* values, uint64_t* hash,
                       uint8_t* nearOut)
{
    bool box = IsBox(kind);
    uint64_t h = box ? matrixState : ClassSeed(KindClass(kind));
    bool near = box && matrixNear;
    for (int k = 0; k < (box ? 6 : 4); ++k)
        h = Mix(h, OwnBucket(values[k], &near));
    *hash = h;
    *nearOut = near;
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

unsigned long long CompareResult::Moved() const
{
    unsigned long long total = 0;
    for (unsigned long long n : m_moved)
        total += n;
    return total;
}

unsigned long long CompareResult::Count(int category) const
{
    switch (category)
    {
    case COMPARE_MOVED: return Moved();
    case COMPARE_UNCHANGED: return m_unchanged;
    case COMPARE_CHANGED: return Changed();
    case COMPARE_ONLY_BEFORE: return m_onlyBefore;
    case COMPARE_ONLY_AFTER: return m_onlyAfter;
    }
    return 0;
}

bool CompareMoved(const CompareTable& before, int kind, uint32_t beforeIndex, const CompareTable& after,
                  uint32_t afterIndex)
{
    Placement b, a;
    if (!Place(before, kind, beforeIndex, &b) || !Place(after, kind, afterIndex, &a)) return false;
    double larger = std::max(a.m_size, b.m_size);
    if (Distance(a.m_centre, b.m_centre) > COMPARE_MOVED_DISTANCE * larger) return false;
    const CompareKindView& bv = before.m_kinds[kind];
    const CompareKindView& av = after.m_kinds[kind];
    if (!IsBox(kind)) return std::fabs(a.m_size - b.m_size) <= COMPARE_MOVED_SIZE * larger;
    const double* bm = before.m_matrices + (size_t)bv.m_matrix[beforeIndex] * 16;
    const double* am = after.m_matrices + (size_t)av.m_matrix[afterIndex] * 16;
    for (int k = 0; k < 16; ++k)
        if (k < 12 || k > 14)
            if (!CompareSameNumber(bm[k], am[k])) return false;
    const float* bv6 = bv.m_values + (size_t)beforeIndex * 6;
    const float* av6 = av.m_values + (size_t)afterIndex * 6;
    double edges[2][3], longest = 0;
    for (int k = 0; k < 3; ++k)
    {
        edges[0][k] = std::fabs((double)bv6[k + 3] - bv6[k]);
        edges[1][k] = std::fabs((double)av6[k + 3] - av6[k]);
        longest = std::max(longest, std::max(edges[0][k], edges[1][k]));
    }
    for (int k = 0; k < 3; ++k)
        if (std::fabs(edges[0][k] - edges[1][k]) > COMPARE_MOVED_SIZE * longest) return false;
    return true;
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
    text += line;
    if (result.Moved() > 0)
    {
        snprintf(line, sizeof line, ", %llu moved", result.Moved());
        text += line;
    }
    return text;
}

namespace
{

// The number as DumpRecordText writes it: the fewest digits, six at least,
// in %g's form, that read back as the same value; by to_chars and
// from_chars, which give the same text and value as printf and strtod at
// a fraction of their cost (a difference line holds up to 22 numbers).
template <typename T>
void AppendNumber(std::string* text, T v)
{
    char number[48];
    number[0] = ' ';
    for (int digits = 6; digits <= 17; ++digits)
    {
        std::to_chars_result r = std::to_chars(number + 1, number + sizeof number, v, std::chars_format::general, digits);
        T back;
        std::from_chars_result b = std::from_chars(number + 1, r.ptr, back);
        if (b.ec == std::errc() && back == v)
        {
            text->append(number, r.ptr);
            return;
        }
        if (digits == 17) text->append(number, r.ptr);
    }
}

} // namespace

std::string CompareRecordNumbers(const CompareTable& table, int kind, uint32_t index)
{
    const CompareKindView& view = table.m_kinds[kind];
    std::string text;
    if (IsBox(kind))
    {
        const double* m = table.m_matrices + (size_t)view.m_matrix[index] * 16;
        for (int i = 0; i < 16; ++i)
            AppendNumber(&text, m[i]);
        for (int i = 0; i < 6; ++i)
            AppendNumber(&text, view.m_values[(size_t)index * 6 + i]);
    }
    else
        for (int i = 0; i < 4; ++i)
            AppendNumber(&text, view.m_values[(size_t)index * 4 + i]);
    return text.empty() ? text : text.substr(1);
}

std::string CompareRecordNumbersByText(const CompareTable& table, int kind, uint32_t index)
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
    for (const Item& item : collect(after, result.m_after, COMPARE_MOVED))
    {
        CompareRef partner = UnpackPartner(result.m_afterPartner[item.m_kind][item.m_index]);
        const CompareKindView& b = before.m_kinds[partner.m_kind];
        const CompareKindView& a = after.m_kinds[item.m_kind];
        snprintf(head, sizeof head, "moved %s: before record %u at byte %llu, after record %u at byte %llu: ",
                 DumpKeyword((DumpKind)item.m_kind), b.m_number[partner.m_index],
                 (unsigned long long)b.m_offset[partner.m_index], item.m_number,
                 (unsigned long long)a.m_offset[item.m_index]);
        line(context, head + CompareRecordNumbers(after, item.m_kind, item.m_index) + " (before: " +
                          CompareRecordNumbers(before, partner.m_kind, partner.m_index) + ")");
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
        if (m_hash[kind].size() == view.m_size && m_near[kind].size() == view.m_size)
        {
            view.m_hash = m_hash[kind].data();
            view.m_near = m_near[kind].data();
        }
    }
    table.m_matrices = m_matrices.data();
    table.m_matrixCount = m_matrices.size() / 16;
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
                for (int k = 0; k < 16; ++k)
                    m_dump->m_matrices.push_back(m[k]);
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

void ReadCompareDump(const DumpSource& source, CompareDump* dump, unsigned long long sizeHint)
{
    *dump = CompareDump();
    // Room for the records a file of this size holds at most, as written
    // (60 bytes a record and more): the arrays are not moved as they grow.
    // What is reserved and never filled is address space, not memory.
    size_t records = (size_t)(sizeHint / 60);
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        dump->m_values[kind].reserve(records * (IsBox(kind) ? 6 : 4));
        if (IsBox(kind)) dump->m_matrix[kind].reserve(records);
        dump->m_number[kind].reserve(records);
        dump->m_offset[kind].reserve(records);
        dump->m_hash[kind].reserve(records);
        dump->m_near[kind].reserve(records);
    }
    dump->m_matrices.reserve(records * 16);
    MatrixSet matrices{dump};
    matrices.Insert(DUMP_IDENTITY);
    struct Context
    {
        CompareDump* m_dump;
        MatrixSet* m_matrices;
        std::vector<uint64_t> m_state; // by matrix: the hash's state after it
        std::vector<uint8_t> m_near;
    } context{dump, &matrices, {}, {}};
    uint64_t identityState;
    bool identityNear;
    CompareHashMatrix(DUMP_IDENTITY, &identityState, &identityNear);
    context.m_state.push_back(identityState);
    context.m_near.push_back(identityNear);
    ReadDumpRecords(
        source,
        [](void* c, const DumpRecord& record)
        {
            Context* context = static_cast<Context*>(c);
            CompareDump* d = context->m_dump;
            int kind = record.m_kind;
            bool box = IsBox(kind);
            for (int k = 0; k < (box ? 6 : 4); ++k)
                d->m_values[kind].push_back(record.m_values[k]);
            uint64_t state = 0;
            bool matrixNear = false;
            if (box)
            {
                uint32_t mi = memcmp(record.m_matrix, DUMP_IDENTITY, sizeof DUMP_IDENTITY) == 0
                                  ? 0
                                  : context->m_matrices->Insert(record.m_matrix);
                d->m_matrix[kind].push_back(mi);
                if (mi == context->m_state.size())
                {
                    CompareHashMatrix(record.m_matrix, &state, &matrixNear);
                    context->m_state.push_back(state);
                    context->m_near.push_back(matrixNear);
                }
                state = context->m_state[mi];
                matrixNear = context->m_near[mi];
            }
            d->m_number[kind].push_back((uint32_t)record.m_number);
            d->m_offset[kind].push_back(record.m_offset);
            uint64_t hash;
            uint8_t near;
            CompareRecordHash(kind, state, matrixNear, record.m_values, &hash, &near);
            d->m_hash[kind].push_back(hash);
            d->m_near[kind].push_back(near);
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
    ReadCompareDump(file.Source(), dump, file.m_gz ? 0 : file.m_size);
    bool cutShort = file.m_cutShort;
    dump->m_cutShort = cutShort;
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
    // A comparison of part of a dump proves nothing about the whole.
    bool faulted = false;
    for (const auto& d : {std::make_pair(other, &before), std::make_pair(dump, &after)})
        if (d.second->Faulted())
        {
            fprintf(err, "%s: the reading stopped at a fault, so the comparison is of part of it (status 2)\n",
                    d.first);
            faulted = true;
        }
    if (faulted) return 2;
    return result.Same() ? 0 : 1;
}
