// The overlay's line breaking (viewer/Overlay.h): no window needed.
#include "viewer/Overlay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

TEST(OverlayWrap, BreaksAtTheLastSpaceThatFitsAndKeepsEveryCharacter)
{
    struct Case
    {
        const char* m_text;
        int m_columns;
        Lines m_lines;
    };
    const Case cases[] = {
        {"short", 20, {"short"}},
        {"", 20, {""}},
        {"one two three", 7, {"one two", "three"}},
        {"one two three", 8, {"one two", "three"}},
        {"one  two", 3, {"one", "two"}},                 // the spaces at the break dropped
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},       // a word longer than a line: cut
        {"first\nsecond line", 6, {"first", "second", "line"}},
        {"a\n\nb", 5, {"a", "", "b"}},
        {"x", 0, {"x"}},
        {"node\u2192ptl x", 7, {"node->p", "tl x"}}, // the arrow takes the two characters it is drawn as
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.m_lines, WrapText(c.m_text, c.m_columns)) << '"' << c.m_text << "\" in " << c.m_columns;
}

// The message that was cut at the default window ("...the scene on scr"):
// every line fits, and nothing is lost but the spaces at the breaks.
TEST(OverlayWrap, AReloadMessageFitsTheDefaultWindow)
{
    const std::string message =
        "Could not open /home/user/runs/city-1m/after.visdump.gz: No such file or directory; the scene on screen "
        "is kept";
    int columns = OverlayColumns(640);
    EXPECT_EQ((640 - 4 * OVERLAY_MARGIN) / OVERLAY_CHAR, columns);
    Lines lines = WrapText(message, columns);
    ASSERT_GE(lines.size(), 2u);
    std::string joined;
    for (const std::string& line : lines)
    {
        EXPECT_LE((int)line.size() * OVERLAY_CHAR + 4 * OVERLAY_MARGIN, 640) << line;
        joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(message, joined);
    EXPECT_EQ("is kept", lines.back().substr(lines.back().size() - 7));
}

} // namespace
