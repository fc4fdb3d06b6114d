/*
 * Holds the text printed for the user and reads two command-line options by hand. PrintUsage walks
 * the two text tables up to their null entry, so a line added to a table is printed without
 * further change. The option readers work on the raw arguments: main first lets TakeDensity remove
 * its option, then calls GeometryGivesSize before glutInit takes GLUT's options out of the list.
 */
#include "app/Help.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

const char* const OCTREE_TEST_HELP[] = {
    "9 / 0 / )      add 1000 / 10000 / 100000 nodes around the view",
    "1              add one node",
    "space          octree culling <-> brute force",
    "p              start / stop moving every node",
    "s              move the nodes visible in the last frame",
    "m              restart the elapsed-time readout",
    "arrows         move the view one unit",
    "left drag      pan",
    "middle drag    resize the culling box (down: smaller)",
    "right drag     zoom (up: in)",
    "wheel          zoom in / out",
    "r              start / stop capturing to /tmp/2d-log",
    "R              replay the log given on the command line",
    "K              arm / disarm recording the next replay as PNG",
    "b              show / hide the benchmark panel: each index alone, no drawing",
    "h, F1          show / hide this help",
    "q, Esc         quit",
    nullptr,
};

const char* const OCTREE_TEST_COLOURS[] = {
    "blue box: culling box   red / green: cells outside / searched",
    "yellow / teal: nodes visible / tested, not visible",
    "the figures at the top time the pass with its drawing",
    nullptr,
};

void PrintUsage(FILE* out)
{
    fputs("usage: octree-test [GLUT options] [LOG]\n"
          "An interactive benchmark of the octree: fill a world with nodes and watch the culling box\n"
          "(blue) evaluated every frame. LOG is the capture log that R replays (e.g. /tmp/2d-log).\n"
          "octree-test --help prints this; octree-test --version the version.\n"
          "--density D: the keys add nodes at D per 1000 x 1000 units whatever their count\n"
          "(without it, each key's square is as many units wide as it adds nodes).\n"
          "\n",
          out);
    for (const char* const* line = OCTREE_TEST_HELP; *line; ++line)
        fprintf(out, "  %s\n", *line);
    fputs("\n", out);
    for (const char* const* line = OCTREE_TEST_COLOURS; *line; ++line)
        fprintf(out, "  %s\n", *line);
}

// "[=]W{x|X}H..." with W and H decimal and above 0.
static bool HasSize(const char* geometry)
{
    const char* c = geometry;
    if (*c == '=')
        ++c;
    // The digit test rejects the sign or leading blanks strtoul would accept, so "+10+10", a
    // position alone, gives no size.
    if (!isdigit((unsigned char)*c))
        return false;
    char* end = nullptr;
    unsigned long width = strtoul(c, &end, 10);
    if (*end != 'x' && *end != 'X')
        return false;
    c = end + 1;
    if (!isdigit((unsigned char)*c))
        return false;
    unsigned long height = strtoul(c, &end, 10);
    // Whatever follows the height is ignored: "640x480+10+10" stops at the second number with 640
    // and 480, which is true.
    return width > 0 && height > 0;
}

bool GeometryGivesSize(int argc, char** argv)
{
    bool given = false;
    for (int i = 1; i + 1 < argc; ++i)
    {
        // Stepping over the value keeps it from being read as an option itself.
        if (strcmp(argv[i], "-geometry") == 0)
            given = HasSize(argv[++i]);
    }
    return given;
}

float TakeDensity(int& argc, char** argv)
{
    float density = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        if (strcmp(argv[i], "--density") != 0)
        {
            // Kept arguments slide down over the removed ones: {prog, --density, 1000, log}
            // becomes {prog, log} with argc 2.
            argv[kept++] = argv[i];
            continue;
        }
        if (i + 1 >= argc)
            return -1;
        char* end = nullptr;
        double value = strtod(argv[++i], &end);
        // Rejects an empty value and trailing text such as "10x". The negated range test also
        // catches NaN, for which every comparison is false.
        if (end == argv[i] || *end || !(value > 0 && value <= 1000000))
            return -1;
        density = (float)value;
    }
    argc = kept;
    // Keeps the list null-terminated at its new length, as argv is at the start.
    argv[argc] = nullptr;
    return density;
}
