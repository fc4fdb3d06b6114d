/*
 * Checks how the program reads its command line and that its usage text is complete. The two
 * command line tests run tables of argument lists through GeometryGivesSize and TakeDensity, each
 * list rebuilt as a null-terminated argv like the one main gets. The help test has PrintUsage
 * write to a temporary file and searches the text read back.
 */
#include "app/Help.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

TEST(CommandLine, GeometryGivesASizeOnlyWithWidthAndHeight)
{
    struct Case
    {
        std::vector<const char*> args;
        bool sized;
    };
    const Case cases[] = {
        {{"octree-test"}, false},
        {{"octree-test", "-geometry", "1000x700+0+0"}, true},
        {{"octree-test", "-geometry", "1000X700"}, true},
        {{"octree-test", "-geometry", "=800x600-5+5"}, true},
        {{"octree-test", "-geometry", "+0+0"}, false},   // a position alone
        {{"octree-test", "-geometry", "-10+20"}, false},
        {{"octree-test", "-geometry", "1000"}, false},   // a width alone
        {{"octree-test", "-geometry", "0x700"}, false},  // no window is 0 wide
        {{"octree-test", "-geometry", "1000x"}, false},
        {{"octree-test", "-geometry"}, false},           // the option without its value
        {{"octree-test", "/tmp/2d-log", "-geometry", "640x480"}, true},
        {{"octree-test", "-geometry", "900x900", "-geometry", "+1+1"}, false}, // the last one counts
        {{"octree-test", "-display", "1000x700"}, false},
    };
    for (const Case& c : cases)
    {
        // The functions take main's char** form, so the const of the literals is cast away; the
        // strings themselves must not be written to.
        std::vector<char*> argv;
        for (const char* arg : c.args)
            argv.push_back(const_cast<char*>(arg));
        argv.push_back(nullptr);
        std::string line;
        for (const char* arg : c.args)
            line += std::string(arg) + " ";
        // The count leaves out the closing null, as argc does.
        EXPECT_EQ(c.sized, GeometryGivesSize((int)c.args.size(), argv.data())) << line;
    }
}

// Every key and mouse action the program answers appears in the help, once
// as its own line's first column.
TEST(Help, UsageListsEveryKeyAndMouseAction)
{
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    PrintUsage(out);
    // A stream must be repositioned between writing and reading, and the text is wanted from its
    // start.
    rewind(out);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
        text.append(buffer, n);
    fclose(out);
    // Position 0 means the text begins with this line, not merely contains it.
    EXPECT_EQ(0u, text.find("usage: octree-test [GLUT options] [LOG]\n"));
    // With the newline and two blanks put in front, a key matches only at the start of an indented
    // line; the blank after short keys keeps "p " from matching a longer word there.
    for (const char* keys : {"9 / 0 / )", "1 ", "space", "p ", "s ", "m ", "arrows", "left drag", "middle drag",
                             "right drag", "wheel", "r ", "R ", "K ", "b ", "h, F1", "q, Esc"})
    {
        EXPECT_NE(std::string::npos, text.find(std::string("\n  ") + keys)) << keys;
    }
    // The help table ends with a null pointer, which stops the loop.
    for (const char* const* line = OCTREE_TEST_HELP; *line; ++line)
        EXPECT_NE(std::string::npos, text.find(*line)) << *line;
    EXPECT_NE(std::string::npos, text.find("/tmp/2d-log"));
}

TEST(CommandLine, DensityIsTakenOutOfTheArguments)
{
    struct Case
    {
        std::vector<const char*> args;
        // 0 stands for an option that was not given, which is why a given "0" has to come back as
        // a refusal.
        float density;                 // -1: refused
        std::vector<const char*> left; // what GLUT and the log path see
    };
    // Refused values include numbers with trailing text, "nan", and "1e7", which parses well but
    // is too large. The empty lists beside them are not compared.
    const Case cases[] = {
        {{"octree-test"}, 0, {"octree-test"}},
        {{"octree-test", "--density", "1000"}, 1000, {"octree-test"}},
        {{"octree-test", "-geometry", "800x600", "--density", "2.5", "/tmp/log"}, 2.5f,
         {"octree-test", "-geometry", "800x600", "/tmp/log"}},
        {{"octree-test", "--density", "10", "--density", "20"}, 20, {"octree-test"}}, // the last counts
        {{"octree-test", "--density"}, -1, {}},
        {{"octree-test", "--density", "0"}, -1, {}},
        {{"octree-test", "--density", "-5"}, -1, {}},
        {{"octree-test", "--density", "lots"}, -1, {}},
        {{"octree-test", "--density", "12x"}, -1, {}},
        {{"octree-test", "--density", "nan"}, -1, {}},
        {{"octree-test", "--density", "1e7"}, -1, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<char*> argv;
        std::string line;
        for (const char* arg : c.args)
        {
            argv.push_back(const_cast<char*>(arg));
            // The message text is built before the call, because TakeDensity changes argc and argv
            // in place.
            line += std::string(arg) + " ";
        }
        argv.push_back(nullptr);
        int argc = (int)c.args.size();
        EXPECT_EQ(c.density, TakeDensity(argc, argv.data())) << line;
        if (c.density < 0)
            continue;
        // Stops the test on a wrong count, so the loop below cannot index past the expected list.
        ASSERT_EQ(c.left.size(), (size_t)argc) << line;
        for (int i = 0; i < argc; ++i)
            EXPECT_STREQ(c.left[i], argv[i]) << line;
        // The closing null has to move down with the arguments: for "--density 1000" argc drops
        // from 3 to 1 and argv[1] must be null.
        EXPECT_EQ(nullptr, argv[argc]) << line;
    }
}
