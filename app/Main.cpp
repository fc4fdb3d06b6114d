// octree-test: an interactive benchmark and visual test of the engine's
// dynamic octree. Usage: octree-test [GLUT options] [replay-log]
#include "app/App.h"
#include "app/AppState.h"
#include <octree-engine/common/LeakCheck.h>

#include <GL/glut.h>

using namespace octree_engine;

int main(int argc, char** argv)
{
    // 1. GLUT takes its own options out of the argument list.
    glutInit(&argc, argv);
    // 2-4. The window, with the pointer hidden: drags warp it back to its anchor.
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutCreateWindow("octree test");
    glutSetCursor(GLUT_CURSOR_NONE);
    KeepGlDriverForLeakCheck();
    // 5. The image every node is built on.
    SetupTerrain();
    // 6. The log "R" replays; further arguments are ignored.
    if (argc > 1)
        g_replayPath = argv[1];
    // 7. Callbacks.
    glutIdleFunc(Idle);
    glutDisplayFunc(Display);
    glutReshapeFunc(Reshape);
    glutKeyboardFunc(Keyboard);
    glutSpecialFunc(Special);
    glutMouseFunc(Mouse);
    glutMotionFunc(Motion);
    // 8. The program ends through a quit key.
    glutMainLoop();
    return 0;
}
