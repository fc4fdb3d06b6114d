#include "viewer/Viewer.h"

int main(int argc, char** argv)
{
    return ViewerMain(argc, argv);
}
