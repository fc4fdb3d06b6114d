// The definitions below are in construction order: static initialisation of
// one translation unit follows the order of definition.
#include <iostream>

#include "app/AppState.h"

#include "app/Clock.h"
#include "app/ReplayLog.h"
#include "app/Workload.h"
#include <octree-engine/common/PngWriter.h>
#include <octree-engine/scene/Node.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace octree_engine;

// m_file is null whenever no capture runs: ToggleCapture clears it after closing, so the same file
// is not closed twice.
CaptureLog::~CaptureLog()
{
    if (m_file)
        fclose(m_file);
}

CaptureLog g_captureLog;
Octree g_root(nullptr);
std::vector<Node*> g_nodes;
std::vector<Node*> g_visible;
int32_t g_startTime = NowMicros();
std::string g_replayPath;
std::string g_readout;

GeoImage* g_terrain = nullptr;
int g_winWidth = 1, g_winHeight = 1;
float g_viewX = 0.0f, g_viewY = 0.0f;
float g_viewZoom = 500.0f;
float g_cullSize = 100.0f;
float g_camX = 0.0f, g_camY = 0.0f, g_camZoom = 0.0f;
bool g_displayed = false;
bool g_paused = true;
bool g_useOctree = false;
bool g_forceRedraw = false;
bool g_recording = false;
bool g_replayRecord = false;
bool g_controlLost = false;
bool g_showHelp = false;
int32_t g_shuffleTime = 0;
float g_fps = 0.0f;
int g_mouseX = 0, g_mouseY = 0;
int g_mouseButtons = 0;
int g_frameIndex = 0;
int g_frameTotal = 0;
Overlay g_overlay = {};
bool g_showPanel = false;
Panel g_panel;
float g_density = 0.0f;
unsigned char* g_pixels = nullptr;
size_t g_pixelsCapacity = 0;
int g_pixelsWidth = 0, g_pixelsHeight = 0;

void ClampView()
{
    // The comparison is negated so that a NaN, for which every comparison is false, is replaced by
    // the minimum as well.
    if (!(g_viewZoom >= MIN_VIEW_ZOOM))
        g_viewZoom = MIN_VIEW_ZOOM;
    if (!(g_cullSize >= MIN_CULL_SIZE))
        g_cullSize = MIN_CULL_SIZE;
}

void StoreView(const float values[4], int count)
{
    float* targets[4] = {&g_viewX, &g_viewY, &g_viewZoom, &g_cullSize};
    // A count of 2 moves only the view centre and leaves zoom and box size alone; values past the
    // fourth are ignored.
    for (int i = 0; i < count && i < 4; ++i)
        *targets[i] = values[i];
    ClampView();
}

void SetupTerrain()
{
    g_terrain = MakeTerrain();
}

void Populate(int count, float spread)
{
    // SetupTerrain has to come first, since g_terrain is null until then.
    PopulateNodes(g_root, g_nodes, g_terrain, g_viewX, g_viewY, count, spread);
}

float KeySpread(int count, float spread)
{
    if (!(g_density > 0))
        return spread;
    // Density is count / (side / 1000)^2, solved here for the side: 400 nodes at density 100 need
    // four squares of 1000 x 1000, so a side of 2000.
    return 1000.0f * std::sqrt((float)count / g_density);
}

void Shuffle(const std::vector<Node*>& list)
{
    int32_t micros = 0;
    if (ShuffleNodes(g_root, list, micros))
        g_shuffleTime = micros;
}

void RemoveAllAndExit()
{
    PanelFree(g_panel);
    DeleteWorkloadNodes(g_root, g_nodes);
    // exit runs the static destructors, which close a capture that is still running.
    exit(0);
}

void TogglePanel()
{
    g_showPanel = !g_showPanel;
    // Restarting on show keeps the figures of an earlier showing out of the new medians; hiding
    // prints them only if something was measured.
    if (g_showPanel)
        PanelRestart(g_panel);
    else if (g_panel.m_measured > 0)
        std::cout << PanelSummary(g_panel) << std::endl;
}

void ToggleCapture()
{
    if (g_captureLog.m_file)
    {
        fclose(g_captureLog.m_file);
        // The pointer is the only record of whether a capture runs, so it must be cleared here;
        // otherwise the next toggle or the destructor would close the file again.
        g_captureLog.m_file = nullptr;
        std::cout << "Finished writing capture" << std::endl;
        return;
    }
    std::cout << "Capturing user interaction" << std::endl;
    g_captureLog.m_file = OpenCaptureLog(CAPTURE_LOG_PATH);
}

unsigned char* FrameBuffer(int width, int height)
{
    // No window is larger than this; anything bigger is a corrupt size.
    const int largest = 1 << 15;
    if (width <= 0 || height <= 0 || width > largest || height > largest)
        return nullptr;
    // With both sides at most 32768 the product is at most 3221225472, which fits even a 32-bit
    // size_t.
    size_t size = (size_t)width * (size_t)height * 3;
    if (size > g_pixelsCapacity)
    {
        // The result is held apart because a failed realloc leaves the old block allocated and
        // g_pixels must still point to it. A successful one may move the block, so pointers from
        // earlier calls must not be kept.
        unsigned char* grown = static_cast<unsigned char*>(realloc(g_pixels, size));
        if (!grown)
        {
            fprintf(stderr, "RecordFrames: no memory for a %dx%d frame\n", width, height);
            return nullptr;
        }
        g_pixels = grown;
        g_pixelsCapacity = size;
    }
    return g_pixels;
}

int AddFrameCount(int total, int frames)
{
    // The limit is moved to the other side so that the test itself cannot overflow: 2147483640 +
    // 10 is caught because 2147483640 > 2147483637.
    if (frames > 0 && total > INT_MAX - frames)
        return INT_MAX;
    if (frames < 0 && total < INT_MIN - frames)
        return INT_MIN;
    return total + frames;
}

std::string FramePath(const char* dir, int index)
{
    char name[32];
    snprintf(name, sizeof name, "2d-%04d.png", index);
    // The name is joined on directly, so dir must end in a slash. Four digits are a minimum: index
    // 7 gives 2d-0007.png, index 12345 gives 2d-12345.png.
    return std::string(dir) + name;
}

bool AppendControlLine(const std::string& path, int total, int index)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char line[32];
    int length = snprintf(line, sizeof line, "%d %d\n", total, index);
    ssize_t wrote = write(fd, line, (size_t)length);
    // The reason is saved before close, which may change errno, and put back afterwards for
    // RecordKeptFrame to report.
    int error = wrote < 0 ? errno : ENOSPC; // a short write: the disc is full
    close(fd);
    if (wrote == length)
        return true;
    errno = error;
    return false;
}

void RecordKeptFrame(int frames)
{
    const char* dir = RecordDirectory();
    // The total is raised before the line is written, so the line includes this image: total 10, 3
    // frames and index 4 give "13 4".
    g_frameTotal = AddFrameCount(g_frameTotal, frames);
    // A control file that cannot be written loses its lines, not the
    // recording; the user hears of it once, not at every frame.
    std::string control = std::string(dir) + "2d-control";
    // The append stands first in the condition, so it is tried for each image even after a failure
    // has been reported.
    if (!AppendControlLine(control, g_frameTotal, g_frameIndex) && !g_controlLost)
    {
        const char* reason = errno == ELOOP ? "a symbolic link, which is not followed" : strerror(errno);
        fprintf(stderr, "%s: %s; the control lines of this recording are not written\n", control.c_str(), reason);
        g_controlLost = true;
    }
    fprintf(stderr, "Recording frame %d/%d\r", g_frameIndex, g_frameTotal);
    fflush(stderr);
    if (g_pixelsWidth > 0 && g_pixelsHeight > 0)
        WritePng(FramePath(dir, g_frameIndex).c_str(), g_pixelsWidth, g_pixelsHeight, g_pixels);
    else
        fprintf(stderr, "RecordFrames: no copy of the frame on screen; no image %d\n", g_frameIndex);
    // A failed image leaves a gap; the numbering goes on so that the control
    // file still matches the images that were written.
    if (g_frameIndex < INT_MAX)
        ++g_frameIndex;
}
