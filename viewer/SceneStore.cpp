// Storage and loading: a dump read into a Scene's compact arrays by kind.
#include "viewer/Scene.h"

#include "viewer/SceneCull.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

const KindStyle KIND_STYLES[DUMP_KINDS] = {
    {{0, 1, 0}, 2}, {{1, 0, 0}, 2}, {{0, 0, 0}, 2}, {{0.5f, 0, 0.5f}, 1}, {{0, 0.5f, 0.5f}, 1}, {{0.3f, 0.3f, 0.3f}, 1},
};

size_t Scene::Records() const
{
    size_t n = 0;
    for (const SceneKind& k : m_kinds)
        n += k.Size();
    return n;
}

void BoxCorner(const float* v, const double* m, int i, double* out)
{
    double x = v[i & 1 ? 3 : 0], y = v[i & 2 ? 4 : 1], z = v[i & 4 ? 5 : 2];
    for (int r = 0; r < 3; ++r)
        out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
}

float SphereRadius(const Scene& scene, int kind, uint32_t index)
{
    const SceneKind& store = scene.m_kinds[kind];
    float r = store.m_values[(size_t)index * 4 + 3];
    if (!store.m_flipped.empty() && std::binary_search(store.m_flipped.begin(), store.m_flipped.end(), index)) return -r;
    return r;
}

namespace
{

// The distinct matrices, found by their bytes: an open-addressing table
// (linear probing, never more than half full) of indices into m_matrices,
// each with the upper half of its matrix's hash, so that a probe reads a
// matrix only when that half agrees. A dump of boxes each with its own
// matrix keeps each one once, without a node allocated per matrix.
struct MatrixSet
{
    struct Slot
    {
        uint32_t m_index; // index + 1 into m_matrices; 0: empty
        uint32_t m_tag;   // the hash's upper half
    };
    std::vector<SceneMatrix>* m_matrices = nullptr;
    std::vector<Slot> m_slots;
    size_t m_count = 0;

    static uint64_t Hash(const double* m)
    {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (int i = 0; i < 16; ++i)
        {
            uint64_t w;
            memcpy(&w, &m[i], sizeof w);
            h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 29;
        }
        return h;
    }

    // The index in m_matrices of a matrix with these bytes, appended when
    // there is none yet.
    uint32_t Find(const double* m)
    {
        if ((m_count + 1) * 2 > m_slots.size()) Grow();
        size_t mask = m_slots.size() - 1;
        uint64_t h = Hash(m);
        uint32_t tag = (uint32_t)(h >> 32);
        for (size_t i = h & mask;; i = (i + 1) & mask)
        {
            Slot& slot = m_slots[i];
            if (slot.m_index == 0)
            {
                // Copied in once, not zeroed first: a dump whose every box
                // has a matrix of its own appends one per box.
                SceneMatrix matrix;
                memcpy(matrix.m, m, sizeof matrix.m);
                m_matrices->push_back(matrix);
                slot.m_index = (uint32_t)m_matrices->size();
                slot.m_tag = tag;
                ++m_count;
                return slot.m_index - 1;
            }
            if (slot.m_tag == tag && memcmp((*m_matrices)[slot.m_index - 1].m, m, sizeof(SceneMatrix::m)) == 0)
                return slot.m_index - 1;
        }
    }

    void Grow()
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
        size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old)
        {
            if (slot.m_index == 0) continue;
            size_t i = Hash((*m_matrices)[slot.m_index - 1].m) & mask;
            while (m_slots[i].m_index != 0)
                i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }
};

// What the loading sink keeps beside the arrays.
struct Loader
{
    Scene* m_scene = nullptr;
    MatrixSet m_matrices;
    SceneLoad* m_load = nullptr;
    float m_extent = 0;
    unsigned long long m_fileSize = 0; // 0: not known (a pipe, a compressed dump)
};

// Once the first records have shown the dump's mix of kinds and its bytes
// a record, the arrays are given room for the whole file: growing them
// record by record would copy each several times and touch its memory
// twice, a fifth of the load of a million records. Room never used is
// address space, not memory.
const unsigned long RESERVE_AFTER = 4096;

void ReserveForFile(const Loader& loader, const DumpRecord& record)
{
    if (loader.m_fileSize == 0 || record.m_offset == 0) return;
    double records = (double)loader.m_fileSize / record.m_offset * record.m_number * 1.05;
    for (int k = 0; k < DUMP_KINDS; ++k)
    {
        SceneKind& store = loader.m_scene->m_kinds[k];
        double share = (double)store.Size() / record.m_number, expected = share * records + 64;
        if (expected > 1e9) return; // nothing sensible: leave it to growth
        size_t n = (size_t)expected;
        bool box = IsBoxKind(k);
        store.m_values.reserve(n * (box ? 6 : 4));
        if (box)
        {
            store.m_bounds.reserve(n * 4);
            store.m_matrix.reserve(n);
        }
        store.m_number.reserve(n);
        store.m_offset.reserve(n);
    }
    std::vector<SceneMatrix>& matrices = loader.m_scene->m_matrices;
    matrices.reserve((size_t)(matrices.size() * records / record.m_number) + 64);
}

void Widen(Scene* scene, int kind, double x, double y, double z)
{
    Vec3& lo = scene->m_kindMin[kind];
    Vec3& hi = scene->m_kindMax[kind];
    Vec3 p((float)x, (float)y, (float)z);
    if (!scene->m_kindBounded[kind])
    {
        lo = hi = p;
        scene->m_kindBounded[kind] = true;
        return;
    }
    lo = Vec3(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
    hi = Vec3(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
}

void KeepRecord(void* context, const DumpRecord& record)
{
    Loader* loader = static_cast<Loader*>(context);
    int kind = record.m_kind;
    Scene* scene = loader->m_scene;
    SceneKind& store = scene->m_kinds[kind];
    const float* v = record.m_values;
    if (IsBoxKind(kind))
    {
        float largest = v[0];
        for (int i = 0; i < 6; ++i)
            largest = std::max(largest, v[i]);
        if (largest < DUMP_EXTENT_LIMIT && largest > loader->m_extent) loader->m_extent = largest;

        uint32_t index = loader->m_matrices.Find(record.m_matrix);
        const double* m = scene->m_matrices[index].m;
        float bound[4] = {0, 0, 0, -1};
        if (Affine(m))
        {
            double corner[8][3], centre[3] = {0, 0, 0};
            for (int i = 0; i < 8; ++i)
            {
                BoxCorner(v, m, i, corner[i]);
                Widen(scene, kind, corner[i][0], corner[i][1], corner[i][2]);
                for (int r = 0; r < 3; ++r)
                    centre[r] += corner[i][r] / 8;
            }
            double radius = 0;
            for (int i = 0; i < 8; ++i)
            {
                double dx = corner[i][0] - centre[0], dy = corner[i][1] - centre[1], dz = corner[i][2] - centre[2];
                radius = std::max(radius, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
            // Rounded up, so that the float sphere still holds every corner.
            for (int r = 0; r < 3; ++r)
                bound[r] = (float)centre[r];
            bound[3] = (float)(radius * (1 + 1e-6) + 1e-6);
            if (!std::isfinite(bound[3])) bound[3] = -1;
        }
        else
            // A projective matrix may send a corner to infinity or behind the
            // eye; such corners bound nothing.
            for (int i = 0; i < 8; ++i)
            {
                double x = v[i & 1 ? 3 : 0], y = v[i & 2 ? 4 : 1], z = v[i & 4 ? 5 : 2], p[4];
                for (int r = 0; r < 4; ++r)
                    p[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
                if (!(p[3] > 0)) continue;
                bool finite = true;
                for (int r = 0; r < 3; ++r)
                    finite &= std::isfinite(p[r] /= p[3]);
                if (finite) Widen(scene, kind, p[0], p[1], p[2]);
            }
        store.m_values.insert(store.m_values.end(), v, v + 6);
        store.m_bounds.insert(store.m_bounds.end(), bound, bound + 4);
        store.m_matrix.push_back(index);
    }
    else
    {
        if (v[3] > DUMP_MAX_RADIUS) return; // counted, never drawn
        // A negative radius passes the reader's test and GL draws the sphere
        // of its magnitude: kept as the magnitude, so that it bounds and
        // culls as what is drawn, and flagged, so that it is drawn the same.
        float r = std::fabs(v[3]);
        if (v[3] < 0)
        {
            store.m_flipped.push_back((uint32_t)store.Size());
            if (loader->m_load->m_flippedRecord.empty())
            {
                char text[64];
                snprintf(text, sizeof text, "Record %lu, byte %llu: ", record.m_number, record.m_offset);
                loader->m_load->m_flippedRecord = text + DumpRecordText(record);
            }
        }
        for (int i = 0; i < 8; ++i)
            Widen(scene, kind, v[0] + (i & 1 ? r : -r), v[1] + (i & 2 ? r : -r), v[2] + (i & 4 ? r : -r));
        store.m_values.insert(store.m_values.end(), {v[0], v[1], v[2], r});
    }
    store.m_number.push_back((uint32_t)record.m_number);
    store.m_offset.push_back(record.m_offset);
    if (record.m_number == RESERVE_AFTER) ReserveForFile(*loader, record);
}

// --- The frustum of the dumped camera: a display list, as the reader issues it ---
} // namespace

void LoadScene(const char* path, Scene* scene, SceneLoad* load, const std::atomic<bool>* cancel)
{
    scene->Clear();
    *load = SceneLoad();
    load->m_path = path;
    DumpFile file;
    file.m_cancel = cancel;
    if (!file.Open(path))
    {
        load->m_openError = errno;
        return;
    }
    load->m_opened = true;
    Loader loader;
    loader.m_scene = scene;
    loader.m_load = load;
    loader.m_matrices.m_matrices = &scene->m_matrices;
    if (!file.m_gz) loader.m_fileSize = file.m_size;
    loader.m_matrices.Find(DUMP_IDENTITY); // index 0
    ReadDumpRecords(file.Source(), KeepRecord, &loader, &load->m_stats);
    file.Close();
    if (load->m_stats.m_readError) load->m_readError = file.ErrorText();
    load->m_cutShort = file.m_cutShort;
    load->m_extent = loader.m_extent;
    scene->m_extent = loader.m_extent;
    BuildSceneTree(scene);
}

bool ReportSceneLoad(const SceneLoad& load)
{
    const char* path = load.m_path.c_str();
    if (!load.m_opened)
    {
        fprintf(stderr, "Could not open %s: %s\n", path, strerror(load.m_openError));
        return false;
    }
    const DumpStats& stats = load.m_stats;
    if (stats.m_readError)
    {
        // A directory, a disk error, a damaged compressed stream: nothing
        // trustworthy was read, so this ends the program as a file that
        // cannot be opened does.
        fprintf(stderr, "Could not read %s: %s\n", path, load.m_readError.c_str());
        return false;
    }
    printf("Processed %lu commands\n", stats.m_records);
    printf("%s\n", DumpCountsLine(stats).c_str());
    fflush(stdout);
    if (load.m_cutShort) fprintf(stderr, "%s: the compressed dump is cut short; what it holds up to there is shown\n", path);
    if (stats.m_stopped) fprintf(stderr, "%s\n", DumpStopLine(path, stats).c_str());
    if (stats.m_truncated) fprintf(stderr, "%s\n", DumpTruncatedLine(path, stats).c_str());
    if (!load.m_flippedRecord.empty())
        fprintf(stderr, "%s: spheres with a negative radius are drawn with its magnitude, the first: %s\n", path,
                load.m_flippedRecord.c_str());
    return true;
}

std::string SceneRecordText(const Scene& scene, int kind, size_t index)
{
    if (kind < 0 || kind >= DUMP_KINDS || index >= scene.m_kinds[kind].Size()) return std::string();
    const SceneKind& store = scene.m_kinds[kind];
    DumpRecord record;
    record.m_kind = (DumpKind)kind;
    record.m_number = store.m_number[index];
    record.m_offset = store.m_offset[index];
    if (IsBoxKind(kind))
    {
        memcpy(record.m_matrix, scene.m_matrices[store.m_matrix[index]].m, sizeof record.m_matrix);
        memcpy(record.m_values, &store.m_values[index * 6], 6 * sizeof(float));
    }
    else
    {
        memcpy(record.m_matrix, DUMP_IDENTITY, sizeof DUMP_IDENTITY);
        memcpy(record.m_values, &store.m_values[index * 4], 4 * sizeof(float));
        record.m_values[3] = SphereRadius(scene, kind, (uint32_t)index);
    }
    char text[64];
    snprintf(text, sizeof text, "Record %lu, byte %llu: ", record.m_number, record.m_offset);
    return text + DumpRecordText(record);
}
