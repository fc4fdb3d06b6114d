// Loads a dump as the viewer does (the reading thread's LoadScene, then the
// report), without a window, and ends: the baseline the comparison's time is
// measured against.
//
//     visdump-load-cost DUMP
#include "viewer/Scene.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: visdump-load-cost DUMP\n");
        return 2;
    }
    Scene scene;
    SceneLoad load;
    LoadScene(argv[1], &scene, &load);
    return ReportSceneLoad(load) ? 0 : 1;
}
