// Splits the cost of one frame of a dump: the start view drawn in a 640 x 480
// viewport, then in a 1 x 1 viewport, where the clipper discards almost every
// line before it is rasterised; each drawn three times, glFinish between,
// the median printed. The difference is what rasterising the lines costs; the
// rest is the cost of going through the records. Then the frame drawn as
// while the view moves, within its budget.
//
//     visdump-frame-cost DUMP        (needs a display: xvfb-run -a)
#include "viewer/Viewer.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/time.h>

static double Now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

static double CpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

// Peak resident memory so far, in MB (VmHWM).
static double PeakMegabytes()
{
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmHWM: %lf", &kb) == 1) break;
    fclose(status);
    return kb / 1024;
}

static double MedianFrame(int width, int height)
{
    double times[3];
    for (double& t : times)
    {
        glViewport(0, 0, width, height);
        double start = Now();
        DrawFrame();
        glFinish();
        t = Now() - start;
    }
    std::sort(times, times + 3);
    return times[1];
}

int main(int argc, char** argv)
{
    glutInit(&argc, argv);
    if (argc != 2)
    {
        fprintf(stderr, "usage: visdump-frame-cost DUMP\n");
        return 1;
    }
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutCreateWindow("visdump frame cost");
    double start = Now(), startCpu = CpuSeconds();
    if (!BuildScene(argv[1])) return 1;
    double built = Now() - start, builtCpu = CpuSeconds() - startCpu;
    printf("build: %.2f s of processor time, peak memory %.0f MB\n", builtCpu, PeakMegabytes());
    double full = MedianFrame(640, 480);
    double tiny = MedianFrame(1, 1);
    SceneFrame still = g_lastFrame;
    // While the view moves: the budgeted frame.
    g_moving = true;
    double moving = MedianFrame(640, 480);
    SceneFrame budgeted = g_lastFrame;
    g_moving = false;
    printf("build %.2f s  frame %.2f s  frame in 1x1 %.2f s  rasterising %.0f%%\n", built, full, tiny,
           full > 0 ? 100 * (full - tiny) / full : 0);
    printf("records in view %llu  vertices sent %llu  runs of one line width %llu  estimated line fragments %.0f\n",
           still.m_inView, still.m_vertices, still.m_runs, still.m_fragments);
    printf("peak memory after the frames %.0f MB\n", PeakMegabytes());
    printf("moving: frame %.3f s  %llu of %llu records drawn  vertices sent %llu\n", moving, budgeted.m_drawn,
           budgeted.m_inView, budgeted.m_vertices);
    return 0;
}
