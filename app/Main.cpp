// octree-test: an interactive benchmark and visual test of the engine's
// dynamic octree. Usage: octree-test [GLUT options] [replay-log]
#include "app/App.h"
#include "app/AppState.h"
#include "app/Help.h"
#include <octree-engine/Version.h>
#include <octree-engine/common/LeakCheck.h>

#include <GL/glut.h>
#include <cstdio>
#include <cstring>

using namespace octree_engine;

// An unknown option: one line on standard error, exit status 2.
static int UsageError(const char* option)
{
    fprintf(stderr, "octree-test: unknown option %s (octree-test --help shows the usage)\n", option);
    return 2;
}

int main(int argc, char** argv)
{
    // 0. --help and --version need no display: answered before GLUT starts.
    for (int i = 1; i < argc; ++i)
    {
        if (strcmp(argv[i], "--help") == 0)
        {
            PrintUsage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0)
        {
            printf("octree-test (octree-engine) %s\n", OCTREE_ENGINE_VERSION_STRING);
            return 0;
        }
    }
    // --density is the program's own: taken out before GLUT sees the rest.
    g_density = TakeDensity(argc, argv);
    if (g_density < 0)
    {
        fprintf(stderr, "octree-test: --density takes a number of nodes per 1000 x 1000 units above 0, "
                        "e.g. --density 1000\n");
        return 2;
    }
    // GLUT's options have one dash; one with two is a mistake, not a log.
    for (int i = 1; i < argc; ++i)
    {
        if (strncmp(argv[i], "--", 2) == 0)
            return UsageError(argv[i]);
    }
    // 1. GLUT takes its own options out of the argument list; the default
    // size only where "-geometry" gave none.
    bool sized = GeometryGivesSize(argc, argv);
    glutInit(&argc, argv);
    // The display's GLX set-up may load the driver already, and the usage
    // error below ends the program before any window.
    KeepGlDriverForLeakCheck();
    if (!sized)
        glutInitWindowSize(640, 480);
    // An option GLUT did not take is unknown; no window opens for it.
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0')
        return UsageError(argv[1]);
    // 2-4. The window, with the pointer hidden: drags warp it back to its anchor.
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH);
    glutCreateWindow("octree test");
    glutSetCursor(GLUT_CURSOR_NONE);
    KeepGlDriverForLeakCheck();
    // 5. The image every node is built on.
    SetupTerrain();
    // 6. The log "R" replays; further arguments are ignored.
    if (argc > 1)
        g_replayPath = argv[1];
    // 7. Callbacks. Paused at the start: no idle callback until "p".
    glutDisplayFunc(Display);
    glutReshapeFunc(Reshape);
    glutKeyboardFunc(Keyboard);
    glutSpecialFunc(Special);
    glutMouseFunc(Mouse);
    glutMotionFunc(Motion);
    glutTimerFunc(READOUT_TICK_MS, ReadoutTick, 0);
    UpdateIdle();
    // 8. The program ends through a quit key.
    glutMainLoop();
    return 0;
}
