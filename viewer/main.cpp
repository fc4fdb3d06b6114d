#include "viewer/Compare.h"
#include "viewer/CompareView.h"
#include "viewer/Viewer.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // The headless comparison needs no display: answered before GLUT starts.
    if (argc >= 2 && strcmp(argv[1], "--compare-only") == 0)
    {
        if (argc != 4)
        {
            fprintf(stderr, "usage: visdump-viewer --compare-only OTHER DUMP\n"
                            "Compares the earlier dump OTHER with the later DUMP; status 0 when they hold the "
                            "same records, 1 when they differ, 2 on trouble.\n");
            return 2;
        }
        return CompareOnly(argv[2], argv[3], stdout, stderr);
    }
    // --compare OTHER: taken out before GLUT reads the command line, and
    // OTHER read from now on, beside the early reading of DUMP.
    std::string error;
    if (!TakeCompareArgument(&argc, argv, &error))
    {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    StartCompareLoad();
    return ViewerMain(argc, argv);
}
