#include "viewer/CompareView.h"

#include "viewer/Overlay.h"
#include "viewer/SceneCull.h"
#include "viewer/ThreadsAtExit.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

std::string g_comparePath;
bool g_compareShown[COMPARE_CATEGORIES] = {true, true, true, true, true};
CompareResult g_compareResult;
Scene g_compareBefore;
std::string g_reloadMessage;

const float COMPARE_COLORS[COMPARE_CATEGORIES][3] = {
    {0.8f, 0.8f, 0.8f},  // unchanged: faint, behind what changed
    {0.85f, 0, 0.85f},   // changed: magenta
    {0.9f, 0.1f, 0.05f}, // only before: red, gone
    {0, 0.65f, 0},       // only after: green, new
    {0, 0.55f, 0.85f},   // moved: sky blue, paler than the frustum
};

namespace
{

// Records of DUMP in g_scene, by kind; those after them are OTHER's only before.
uint32_t g_afterCount[DUMP_KINDS];
// The records of g_scene by category: the legend's counts.
unsigned long long g_shownCounts[COMPARE_CATEGORIES];

// The table points into the scene's own vectors, so the scene must outlive it and must not grow
// while it is in use. When count is given, each kind is cut to its first count[kind] records. The
// hash pointers stay null, which leaves the hashing to CompareDumps.
CompareTable TableOf(const Scene& scene, const uint32_t* count = nullptr)
{
    static_assert(sizeof(SceneMatrix) == 16 * sizeof(double), "matrices back to back");
    CompareTable table;
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        const SceneKind& store = scene.m_kinds[kind];
        CompareKindView& view = table.m_kinds[kind];
        view.m_size = count ? count[kind] : store.Size();
        view.m_values = store.m_values.data();
        view.m_matrix = store.m_matrix.data();
        view.m_number = store.m_number.data();
        view.m_offset = store.m_offset.data();
    }
    // The comparison sees the matrices as one flat run of doubles, which the assertion above
    // guards. Taking element 0 of an empty vector would be undefined, hence the test.
    table.m_matrices = scene.m_matrices.empty() ? nullptr : scene.m_matrices[0].m;
    table.m_matrixCount = scene.m_matrices.size();
    return table;
}

// Grows a kind's bounding box by a sphere given as centre and radius: centre (1, 2, 3) with radius
// 0.5 reaches from (0.5, 1.5, 2.5) to (1.5, 2.5, 3.5). A negative radius adds nothing. The first
// sphere of a kind without bounds sets the box instead of widening it, as the old corners mean
// nothing yet.
void Widen(Scene* scene, int kind, const float* bound)
{
    if (bound[3] < 0) return;
    Vec3 lo(bound[0] - bound[3], bound[1] - bound[3], bound[2] - bound[3]);
    Vec3 hi(bound[0] + bound[3], bound[1] + bound[3], bound[2] + bound[3]);
    Vec3& min = scene->m_kindMin[kind];
    Vec3& max = scene->m_kindMax[kind];
    if (!scene->m_kindBounded[kind])
    {
        min = lo;
        max = hi;
        scene->m_kindBounded[kind] = true;
        return;
    }
    min = Vec3(std::min(min.x, lo.x), std::min(min.y, lo.y), std::min(min.z, lo.z));
    max = Vec3(std::max(max.x, hi.x), std::max(max.y, hi.y), std::max(max.z, hi.z));
}

// Makes after the comparison's scene: categories from the result, OTHER's
// records only before appended, each kind's bounds widened by them.
void Combine(Scene* after, const Scene& before, const CompareResult& result, uint32_t* afterCount)
{
    after->m_categoryColors.clear();
    for (const float* c : COMPARE_COLORS)
        after->m_categoryColors.push_back({c[0], c[1], c[2]});
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        SceneKind& to = after->m_kinds[kind];
        const SceneKind& from = before.m_kinds[kind];
        afterCount[kind] = (uint32_t)to.Size();
        after->m_category[kind] = result.m_after[kind];
        bool box = IsBoxKind(kind);
        size_t stride = box ? 6 : 4;
        size_t flipped = 0;
        for (uint32_t i = 0; i < from.Size(); ++i)
        {
            while (flipped < from.m_flipped.size() && from.m_flipped[flipped] < i)
                ++flipped;
            if (result.m_before[kind][i] != COMPARE_ONLY_BEFORE) continue;
            uint32_t index = (uint32_t)to.Size();
            to.m_values.insert(to.m_values.end(), &from.m_values[i * stride], &from.m_values[i * stride] + stride);
            if (box)
            {
                to.m_bounds.insert(to.m_bounds.end(), &from.m_bounds[i * 4], &from.m_bounds[i * 4] + 4);
                to.m_matrix.push_back((uint32_t)after->m_matrices.size());
                after->m_matrices.push_back(before.m_matrices[from.m_matrix[i]]);
            }
            if (flipped < from.m_flipped.size() && from.m_flipped[flipped] == i) to.m_flipped.push_back(index);
            to.m_number.push_back(from.m_number[i]);
            to.m_offset.push_back(from.m_offset[i]);
            after->m_category[kind].push_back(COMPARE_ONLY_BEFORE);
            Widen(after, kind, BoundOf(*after, kind, index));
        }
    }
    after->m_extent = std::max(after->m_extent, before.m_extent);
    after->m_categoryShown.assign(g_compareShown, g_compareShown + COMPARE_CATEGORIES);
    // The faint unchanged records lie beneath the differences: they never
    // hide one, and a click on a difference drawn over one picks it.
    after->m_categoryBeneath.assign(COMPARE_CATEGORIES, 0);
    after->m_categoryBeneath[COMPARE_UNCHANGED] = 1;
    // The hierarchy the loading built holds DUMP's records alone.
    BuildSceneTree(after);
}

void CountShown(const Scene& scene)
{
    std::fill(g_shownCounts, g_shownCounts + COMPARE_CATEGORIES, 0ull);
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
        for (uint8_t c : scene.m_category[kind])
            if (c < COMPARE_CATEGORIES) ++g_shownCounts[c];
}

// A reading of OTHER, or a reload of both, on a thread of its own.
// Allocated and never freed, so that no destructor runs at exit while the
// thread may still be reading (or blocked in opening a FIFO).
struct Reading
{
    std::string m_dumpPath, m_otherPath; // m_dumpPath empty: OTHER alone
    Scene m_dump, m_other;
    SceneLoad m_dumpLoad, m_otherLoad;
    CompareResult m_result;
    uint32_t m_afterCount[DUMP_KINDS] = {};
    bool m_taken = false; // taken whatever it reads (F5 after one kept aside)
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
Reading* g_first = nullptr;  // OTHER at the start
Reading* g_reload = nullptr; // the reload under way
// A reload that read no record or stopped at a fault, kept aside: the next
// F5 takes its reading whatever it reads.
bool g_heldReading = false;
std::string g_dumpPath;      // DUMP, as the reload reads it again

void Run(Reading* r)
{
    if (!r->m_dumpPath.empty() && !r->m_otherPath.empty())
    {
        ReaderStarts();
        std::thread other(
            [r]
            {
                LoadScene(r->m_otherPath.c_str(), &r->m_other, &r->m_otherLoad, &r->m_cancel);
                ReaderEnds();
            });
        LoadScene(r->m_dumpPath.c_str(), &r->m_dump, &r->m_dumpLoad, &r->m_cancel);
        other.join();
    }
    else if (!r->m_dumpPath.empty())
        LoadScene(r->m_dumpPath.c_str(), &r->m_dump, &r->m_dumpLoad, &r->m_cancel);
    else
        LoadScene(r->m_otherPath.c_str(), &r->m_other, &r->m_otherLoad, &r->m_cancel);
}

// How long the exit waits for a cancelled reading to end.
const double READING_STOP_SECONDS = 1.0;

double Seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Registered with atexit too, for an exit that is not the viewer's own.
void StopReadingsAtExit()
{
    StopCompareReadings();
}

bool Readable(const SceneLoad& load)
{
    return load.m_opened && !load.m_stats.m_readError;
}

// Meant for a load that Readable refuses. The error number was kept by the load because errno
// belongs to the thread that failed, not to the one that reports.
std::string Trouble(const SceneLoad& load)
{
    if (!load.m_opened) return "Could not open " + load.m_path + ": " + strerror(load.m_openError);
    return "Could not read " + load.m_path + ": " + load.m_readError;
}

// The summary; then, when the earlier dump held spheres the scenes leave
// out, that the window's counts do not hold them.
void PrintSummary(const SceneLoad& other)
{
    printf("%s\n", CompareSummaryLine(g_compareResult).c_str());
    if (other.m_stats.m_hidden)
        printf("(The window compares the records it draws: spheres above radius %g are left out, %lu of them in %s; "
               "--compare-only compares every record.)\n",
               DUMP_MAX_RADIUS, other.m_stats.m_hidden, other.m_path.c_str());
    // Output to a pipe or file is held in a buffer, and the window may stay open for long;
    // flushing lets the summary through now.
    fflush(stdout);
}

void DrawLegend(const OverlayContext& context, const bool* kindShown)
{
    std::vector<std::string> lines;
    char text[160];
    for (int c = 0; c < COMPARE_CATEGORIES; ++c)
    {
        snprintf(text, sizeof text, "%-11s %llu%s", CompareCategoryName(c), g_shownCounts[c],
                 g_compareShown[c] ? "" : "  (hidden)");
        lines.push_back(text);
    }
    std::string kinds = "kinds:";
    for (int k = 0; k < DUMP_KINDS; ++k)
        kinds += std::string(" ") + (kindShown[k] ? "" : "-") + DumpKeyword((DumpKind)k);
    lines.push_back(kinds);
    lines.push_back("d differences alone, c cycle");
    const int sample = 24;
    int widest = 0;
    for (const std::string& line : lines)
        widest = std::max(widest, OverlayTextWidth(line));
    int x1 = context.m_width - OVERLAY_MARGIN, x0 = x1 - widest - sample - 3 * OVERLAY_MARGIN;
    // Above the status lines, which run under it from the left.
    int y0 = OVERLAY_MARGIN + context.m_statusHeight, y1 = y0 + (int)lines.size() * OVERLAY_LINE + OVERLAY_MARGIN;
    Panel(x0, y0, x1, y1);
    int y = y1 - OVERLAY_LINE;
    for (size_t i = 0; i < lines.size(); ++i, y -= OVERLAY_LINE)
    {
        bool category = i < COMPARE_CATEGORIES;
        bool hidden = category && !g_compareShown[i];
        if (category && !hidden)
        {
            glColor4f(COMPARE_COLORS[i][0], COMPARE_COLORS[i][1], COMPARE_COLORS[i][2], 1);
            glLineWidth(3);
            glBegin(GL_LINES);
            glVertex2f((float)(x0 + OVERLAY_MARGIN), y + 4.5f);
            glVertex2f((float)(x0 + OVERLAY_MARGIN + sample), y + 4.5f);
            glEnd();
        }
        float ink = hidden ? 0.55f : 0;
        glColor4f(ink, ink, ink, 1);
        OverlayText(x0 + 2 * OVERLAY_MARGIN + sample, y, lines[i]);
    }
    glLineWidth(1);
}

// The record picked before a reload, to find again after it.
struct Identity
{
    int m_kind = -1;
    std::vector<float> m_values;
    SceneMatrix m_matrix;
};

// Copies the numbers out, because the scene they come from is about to be replaced. No pick, or an
// index past the end, gives an identity of kind -1, which Find answers with no pick.
Identity IdentityOf(const Scene& scene, const ScenePicked& picked)
{
    Identity id;
    if (picked.m_kind < 0 || picked.m_index >= scene.m_kinds[picked.m_kind].Size()) return id;
    const SceneKind& store = scene.m_kinds[picked.m_kind];
    size_t stride = IsBoxKind(picked.m_kind) ? 6 : 4;
    id.m_kind = picked.m_kind;
    id.m_values.assign(&store.m_values[picked.m_index * stride], &store.m_values[picked.m_index * stride] + stride);
    if (stride == 6) id.m_matrix = scene.m_matrices[store.m_matrix[picked.m_index]];
    return id;
}

// Scans the kind from its start and takes the first record whose bytes are equal, so among
// duplicates the pick may move to an earlier one. The test is stricter than CompareSameNumber: a
// last-digit difference, or 0 against -0, is no match, nor is a record that changed its kind.
ScenePicked Find(const Scene& scene, const Identity& id)
{
    ScenePicked found;
    if (id.m_kind < 0) return found;
    const SceneKind& store = scene.m_kinds[id.m_kind];
    size_t stride = id.m_values.size();
    for (uint32_t i = 0; i < store.Size(); ++i)
    {
        if (memcmp(&store.m_values[i * stride], id.m_values.data(), stride * sizeof(float)) != 0) continue;
        if (stride == 6 && memcmp(scene.m_matrices[store.m_matrix[i]].m, id.m_matrix.m, sizeof id.m_matrix.m) != 0)
            continue;
        found.m_kind = id.m_kind;
        found.m_index = i;
        break;
    }
    return found;
}

} // namespace

// --- Command line and the first reading ---------------------------------------------

bool TakeCompareArgument(int* argc, char** argv, std::string* error)
{
    for (int i = 1; i < *argc; ++i)
    {
        if (strcmp(argv[i], "--compare") != 0) continue;
        if (i + 1 >= *argc)
        {
            *error = "visdump-viewer: --compare needs the earlier dump after it (visdump-viewer --help shows the usage)";
            return false;
        }
        g_comparePath = argv[i + 1];
        // Closes the gap of two, moving the null after the last argument too. With four arguments
        // and --compare at 1, argv[3] goes to 1 and the null from 4 to 2, leaving a count of two.
        for (int j = i; j + 2 <= *argc; ++j)
            argv[j] = argv[j + 2];
        *argc -= 2;
        return true;
    }
    return true;
}

void StartCompareLoad()
{
    if (g_comparePath.empty()) return;
    g_first = new Reading;
    g_first->m_otherPath = g_comparePath;
    atexit(StopReadingsAtExit);
    ReaderStarts();
    g_first->m_thread = std::thread(
        [](Reading* r)
        {
            Run(r);
            r->m_done = true;
            ReaderEnds();
        },
        g_first);
}

bool CompareActive()
{
    return !g_comparePath.empty();
}

bool FinishCompare(const char* dump, Scene* scene)
{
    g_dumpPath = dump;
    if (!CompareActive()) return true;
    g_first->m_thread.join();
    if (!ReportSceneLoad(g_first->m_otherLoad)) return false;
    g_compareBefore = std::move(g_first->m_other);
    CompareDumps(TableOf(g_compareBefore), TableOf(*scene), &g_compareResult);
    Combine(scene, g_compareBefore, g_compareResult, g_afterCount);
    CountShown(*scene);
    PrintSummary(g_first->m_otherLoad);
    return true;
}

unsigned long long CompareShownCount(int category)
{
    return category >= 0 && category < COMPARE_CATEGORIES ? g_shownCounts[category] : 0;
}

// --- Input ------------------------------------------------------------------------------

bool CompareKey(unsigned char key, Scene* scene)
{
    if (!CompareActive() || (key != 'd' && key != 'c')) return false;
    bool* shown = g_compareShown;
    if (key == 'd')
    {
        // The differences alone, or everything again.
        bool all = std::all_of(shown, shown + COMPARE_CATEGORIES, [](bool s) { return s; });
        for (int c = 0; c < COMPARE_CATEGORIES; ++c)
            shown[c] = all ? c != COMPARE_UNCHANGED : true;
    }
    else
    {
        // all -> changed -> only before -> only after -> unchanged -> all
        int alone = -1, count = 0;
        for (int c = 0; c < COMPARE_CATEGORIES; ++c)
            if (shown[c]) alone = c, ++count;
        int next = count != 1 ? COMPARE_CHANGED : alone == COMPARE_UNCHANGED ? -1 : (alone + 1) % COMPARE_CATEGORIES;
        for (int c = 0; c < COMPARE_CATEGORIES; ++c)
            shown[c] = next < 0 || c == next;
    }
    scene->m_categoryShown.assign(shown, shown + COMPARE_CATEGORIES);
    return true;
}

std::string ComparePickText(const Scene& scene, int kind, uint32_t index)
{
    std::string record = SceneRecordText(scene, kind, index);
    if (!CompareActive() || record.empty()) return record;
    if (index >= g_afterCount[kind]) return "only before: " + record + "\n  not in the later dump";
    int category = g_compareResult.m_after[kind][index];
    if (category == COMPARE_ONLY_AFTER) return "only after: " + record + "\n  not in the earlier dump";
    // Unchanged, changed and moved records have a partner in the earlier dump.
    CompareRef partner = UnpackPartner(g_compareResult.m_afterPartner[kind][index]);
    std::string head = CompareCategoryName(category);
    if (category == COMPARE_CHANGED)
        head += std::string(" ") + DumpKeyword((DumpKind)partner.m_kind) + "\u2192" + DumpKeyword((DumpKind)kind);
    return head + ": " + record + "\n  before: " + SceneRecordText(g_compareBefore, partner.m_kind, partner.m_index);
}

// --- Reload ------------------------------------------------------------------------------

void StopCompareReadings()
{
    for (Reading* r : {g_first, g_reload})
    {
        if (!r || !r->m_thread.joinable()) continue;
        r->m_cancel = true;
        // The reading asks the flag between reads and ends at once; a thread
        // blocked in opening a FIFO never ends: left behind, never joined.
        double start = Seconds();
        while (!r->m_done && Seconds() - start < READING_STOP_SECONDS)
        {
            timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }
        if (r->m_done)
            r->m_thread.join();
        else
            r->m_thread.detach();
    }
}

bool Reloading()
{
    // Turns false as soon as the thread is done, which can be shortly before PollReload swaps the
    // scene in.
    return g_reload && !g_reload->m_done;
}

bool StartReload()
{
    if (Reloading() || g_dumpPath.empty()) return false;
    if (g_reload)
    {
        if (g_reload->m_thread.joinable()) g_reload->m_thread.join();
        delete g_reload;
    }
    static bool stopAtExit = false;
    if (!stopAtExit && !g_first) atexit(StopReadingsAtExit);
    stopAtExit = true;
    g_reload = new Reading;
    g_reload->m_dumpPath = g_dumpPath;
    g_reload->m_otherPath = g_comparePath;
    // A reading kept aside before: this one is taken whatever it reads.
    g_reload->m_taken = g_heldReading;
    g_heldReading = false;
    g_reloadMessage.clear();
    ReaderStarts();
    g_reload->m_thread = std::thread(
        [](Reading* r)
        {
            Run(r);
            // The comparison too, on this thread: the window goes on answering.
            if (!r->m_otherPath.empty() && Readable(r->m_dumpLoad) && Readable(r->m_otherLoad))
            {
                CompareDumps(TableOf(r->m_other), TableOf(r->m_dump), &r->m_result);
                Combine(&r->m_dump, r->m_other, r->m_result, r->m_afterCount);
            }
            r->m_done = true;
            ReaderEnds();
        },
        g_reload);
    return true;
}

bool ReloadFinished()
{
    return g_reload && g_reload->m_done && g_reload->m_thread.joinable();
}

namespace
{

// Why a readable reading is not taken at once: it read no record, or
// stopped at a fault. Empty: it read cleanly.
std::string Doubt(const SceneLoad& load)
{
    const char* path = load.m_path.c_str();
    if (load.m_cutShort) return load.m_path + ": the compressed dump is cut short";
    if (load.m_stats.m_stopped) return DumpStopLine(path, load.m_stats);
    if (load.m_stats.m_truncated) return DumpTruncatedLine(path, load.m_stats);
    if (load.m_stats.m_records == 0) return load.m_path + " holds no record";
    return std::string();
}

// What a reading kept aside read, for the window and standard error.
std::string HeldMessage(const SceneLoad& load, const std::string& doubt)
{
    return "F5: " + doubt + "\nRead: " + std::to_string(load.m_stats.m_records) + " records (" +
           DumpCountsLine(load.m_stats) + ")\nThe scene on screen is kept; F5 again shows the new reading";
}

// The new scene in place of the old, the categories and the pick carried over.
void Take(Reading* r, Scene* scene, ScenePicked* picked)
{
    Identity id = IdentityOf(*scene, *picked);
    ReportSceneLoad(r->m_dumpLoad);
    if (!r->m_otherPath.empty()) ReportSceneLoad(r->m_otherLoad);
    *scene = std::move(r->m_dump);
    if (!r->m_otherPath.empty())
    {
        g_compareBefore = std::move(r->m_other);
        g_compareResult = std::move(r->m_result);
        std::copy(r->m_afterCount, r->m_afterCount + DUMP_KINDS, g_afterCount);
        scene->m_categoryShown.assign(g_compareShown, g_compareShown + COMPARE_CATEGORIES);
        CountShown(*scene);
        PrintSummary(r->m_otherLoad);
    }
    *picked = Find(*scene, id);
    if (picked->m_kind >= 0 && !CategoryShown(*scene, picked->m_kind, picked->m_index)) *picked = ScenePicked();
}

} // namespace

ReloadOutcome PollReload(Scene* scene, ScenePicked* picked)
{
    Reading* r = g_reload;
    if (!r || !r->m_thread.joinable()) return RELOAD_NONE;
    if (!r->m_done) return RELOAD_RUNNING;
    r->m_thread.join();
    // Said once, on standard error and on screen; the scene stays.
    for (const SceneLoad* load : {&r->m_dumpLoad, &r->m_otherLoad})
        if (!load->m_path.empty() && !Readable(*load))
        {
            g_reloadMessage = Trouble(*load) + "; the scene on screen is kept";
            fprintf(stderr, "%s\n", g_reloadMessage.c_str());
            return RELOAD_KEPT;
        }
    if (!r->m_taken)
        for (const SceneLoad* load : {&r->m_dumpLoad, &r->m_otherLoad})
        {
            std::string doubt = load->m_path.empty() ? std::string() : Doubt(*load);
            if (doubt.empty()) continue;
            g_reloadMessage = HeldMessage(*load, doubt);
            g_heldReading = true;
            fprintf(stderr, "%s\n", g_reloadMessage.c_str());
            fflush(stderr);
            return RELOAD_KEPT;
        }
    Take(r, scene, picked);
    return RELOAD_TAKEN;
}

// --- Drawing -----------------------------------------------------------------------------

void DrawCompareScene()
{
    if (!CompareActive()) return;
    // Both dumps are in their own camera's frame, so OTHER's frustum lies on
    // DUMP's: drawn dashed over it, its edges only.
    const double t = std::tan(30.0 * M_PI / 180.0);
    // The half angle of 30 degrees and the 4:3 shape give the corners: at distance 0.1 they lie
    // about 0.077 across and 0.058 up from the axis, at 1e6 about 769800 and 577350. The view is
    // along negative z.
    const double distances[2] = {0.1, 1e6};
    // The signs go round the rectangle in order; any other order would make the line loop cross
    // itself.
    const float sx[4] = {1, -1, -1, 1}, sy[4] = {1, 1, -1, -1};
    glDisable(GL_FOG);
    glEnable(GL_LINE_STIPPLE);
    // Four bits on and four off, each stretched to two pixels: dashes and gaps of eight pixels.
    glLineStipple(2, 0x0f0f);
    glLineWidth(2);
    glColor4f(0.55f, 0.55f, 1, 1);
    for (int p = 0; p < 2; ++p)
    {
        glBegin(GL_LINE_LOOP);
        for (int i = 0; i < 4; ++i)
            glVertex3d(sx[i] * distances[p] * t * 4 / 3, sy[i] * distances[p] * t, -distances[p]);
        glEnd();
    }
    glBegin(GL_LINES);
    for (int i = 0; i < 4; ++i)
        for (double d : distances)
            glVertex3d(sx[i] * d * t * 4 / 3, sy[i] * d * t, -d);
    glEnd();
    glDisable(GL_LINE_STIPPLE);
    glLineWidth(1);
    glEnable(GL_FOG);
}

void DrawCompareOverlay(const OverlayContext& context, const bool* kindShown, bool showLegend)
{
    bool legend = CompareActive() && showLegend;
    bool top = Reloading() || !g_reloadMessage.empty();
    if (!legend && !top) return;
    BeginOverlay(context);
    if (legend) DrawLegend(context, kindShown);
    if (Reloading())
        TopPanel(context,
                 "Reloading " + g_dumpPath + (CompareActive() ? " and " + g_comparePath : std::string()) + " ...");
    else if (!g_reloadMessage.empty())
        TopPanel(context, g_reloadMessage);
}
