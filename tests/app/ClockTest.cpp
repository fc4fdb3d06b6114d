#include "app/Clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(Clock, ReadingWrapsModulo2To32AsSigned)
{
    struct Case
    {
        int64_t seconds, micros;
        int32_t expected;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 5, 1000005},
        {2147, 483647, 2147483647},          // the largest positive reading
        {2147, 483648, -2147483647 - 1},     // one more wraps to the most negative
        {4294, 967295, -1},
        {4294, 967296, 0},                   // 2^32: a full turn
        {4295, 0, 32704},                    // 4295000000 - 2^32
        {1765870000, 123456, -1508659648}, // a date in 2025
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, MicrosFromTime(c.seconds, c.micros)) << c.seconds << "." << c.micros;
}

TEST(Clock, DurationsSurviveTheWrap)
{
    EXPECT_EQ(1, MicrosBetween(2147483647, -2147483647 - 1));
    EXPECT_EQ(250, MicrosBetween(-100, 150));
    EXPECT_EQ(-250, MicrosBetween(150, -100));
    EXPECT_EQ(2147483647, MicrosBetween(0, 2147483647));
    // 2^31 us after the start the readout turns negative.
    EXPECT_EQ(-2147483647 - 1, MicrosBetween(0, -2147483647 - 1));
    EXPECT_DOUBLE_EQ(-2147.483648, ElapsedSeconds(0, -2147483647 - 1));
    EXPECT_DOUBLE_EQ(0.0, ElapsedSeconds(12345, 12345));
    EXPECT_DOUBLE_EQ(1.5, ElapsedSeconds(2147483647 - 500000, -2147483647 - 1 + 999999));
}

TEST(Clock, NowAdvances)
{
    int32_t a = NowMicros();
    int32_t b = NowMicros();
    EXPECT_GE(MicrosBetween(a, b), 0);
    EXPECT_LT(MicrosBetween(a, b), 1000000);
}

// The readout is written only when its text changes: asked for at every idle
// call, it used to write hundreds of kilobytes a second.
TEST(Clock, ReadoutIsWrittenOnlyWhenItsTextChanges)
{
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    std::string last;
    struct Step
    {
        double seconds;
        bool written;
    };
    const Step steps[] = {
        {0.0, true},     // the first readout
        {0.001, false},  // "0.00" again
        {0.004, false},
        {0.006, true},   // rounds to 0.01
        {0.01, false},
        {12.346, true},
        {12.3451, false},
        {-0.5, true},    // after the wrap
        {1e6, true},
    };
    for (const Step& step : steps)
        EXPECT_EQ(step.written, WriteReadout(out, step.seconds, last)) << step.seconds;
    rewind(out);
    char text[256] = {};
    size_t n = fread(text, 1, sizeof text - 1, out);
    fclose(out);
    EXPECT_EQ("      0.00\r      0.01\r     12.35\r     -0.50\r1000000.00\r", std::string(text, n));
    EXPECT_EQ("1000000.00\r", last);
}
