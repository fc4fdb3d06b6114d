#include "app/AppState.h"
#include "app/ReplayLog.h"
#include "tests/app/TestRecordDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

// Every side effect of a replay, as text: "draw", "key N", "rec N".
std::string* g_events = nullptr;
void OnDraw() { *g_events += "draw\n"; }
void OnKey(unsigned char key) { *g_events += "key " + std::to_string(key) + "\n"; }
void OnRec(int frames) { *g_events += "rec " + std::to_string(frames) + "\n"; }

} // namespace

class ReplayLogTest : public ::testing::Test
{
protected:
    std::string m_events;

    ReplayLogTest()
    {
        g_events = &m_events;
        g_viewX = g_viewY = 0;
        g_viewZoom = 500;
        g_cullSize = 100;
        g_replayRecord = true;
    }
    ~ReplayLogTest() override
    {
        g_events = nullptr;
        g_replayRecord = false;
    }

    // Replays `text`; the unknown-word reports are returned in `errors`.
    int Replay(const std::string& text, std::string* errors = nullptr)
    {
        std::istringstream in(text);
        FILE* diagnostics = tmpfile();
        ReplayActions actions = {OnDraw, OnKey, OnRec, diagnostics, "test.log", StoreView, &g_replayRecord};
        int count = ReplayCommands(in, actions);
        if (errors)
        {
            errors->clear();
            rewind(diagnostics);
            char buffer[512];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, diagnostics)) > 0)
                errors->append(buffer, n);
        }
        fclose(diagnostics);
        return count;
    }
};

TEST_F(ReplayLogTest, GoldenLogDrivesEveryCommand)
{
    std::string errors;
    int count = Replay("draw\npos 12.5 -3 250 40\nkey 32\nrec 3\nbogus\ndraw\n", &errors);
    EXPECT_EQ(6, count);
    EXPECT_EQ("draw\nkey 32\nrec 3\ndraw\n", m_events);
    EXPECT_EQ(12.5f, g_viewX);
    EXPECT_EQ(-3.0f, g_viewY);
    EXPECT_EQ(250.0f, g_viewZoom);
    EXPECT_EQ(40.0f, g_cullSize);
    EXPECT_EQ("UNKNOWN COMMAND 'bogus'\n", errors);
}

TEST_F(ReplayLogTest, OnlyWhiteSpaceSeparatesCommands)
{
    // Shared lines, split operands, tabs, CR LF, no final newline.
    Replay("draw draw\tkey\n57 pos 1\n2\r\n3 4 rec\n\n  -2 draw");
    EXPECT_EQ("draw\ndraw\nkey 57\nrec -2\ndraw\n", m_events);
    EXPECT_EQ(1.0f, g_viewX);
    EXPECT_EQ(4.0f, g_cullSize);
}

TEST_F(ReplayLogTest, ReplayNeverFeedsQuitCaptureOrReplayKeys)
{
    struct Case
    {
        const char* log;
        const char* fed;
    };
    const Case cases[] = {
        {"key 113", ""},         // q
        {"key 27", ""},          // Esc
        {"key 114", ""},         // r
        {"key 82", ""},          // R
        {"key 338", ""},         // 256 + 82: still "R" once reduced to a key code
        {"key 369", ""},         // 256 + 113: still "q"
        {"key -174", ""},        // low 8 bits 82
        {"key 75", "key 75\n"},  // K is replayed
        {"key 112", "key 112\n"},
        {"key 288", "key 32\n"}, // 256 + 32 arrives as space
        {"key -1", "key 255\n"},
    };
    for (const Case& c : cases)
    {
        m_events.clear();
        EXPECT_EQ(1, Replay(c.log)) << c.log;
        EXPECT_EQ(c.fed, m_events) << c.log;
    }
}

TEST_F(ReplayLogTest, RecIsReadButIgnoredWhenNotArmed)
{
    g_replayRecord = false;
    EXPECT_EQ(3, Replay("rec 1 draw rec 5"));
    EXPECT_EQ("draw\n", m_events);
}

TEST_F(ReplayLogTest, UnreadableNumberEndsTheLog)
{
    struct Case
    {
        const char* log;
        const char* events;
    };
    const Case cases[] = {
        {"key x draw", ""},
        {"draw key", "draw\n"},
        {"rec 99999999999 draw", ""}, // beyond int: unreadable, not wrapped
        {"rec -2147483648 draw", "rec -2147483648\ndraw\n"},
        {"draw rec", "draw\n"},
    };
    for (const Case& c : cases)
    {
        m_events.clear();
        Replay(c.log);
        EXPECT_EQ(c.events, m_events) << c.log;
    }
    m_events.clear();
    Replay("key 1e5 draw"); // "e5" is the next word, unknown; then the draw
    EXPECT_EQ("key 1\ndraw\n", m_events);
}

// Where a replay stops early, it says so in one line: the log's name, the
// line, and the word that is not a number, or the command the log ends in.
TEST_F(ReplayLogTest, EarlyStopNamesTheLineAndTheWord)
{
    struct Case
    {
        const char* log;
        const char* message; // "" when the replay ends at the end of the log
    };
    const std::string rest = "\" is not a number; the rest of the log is left out\n";
    const Case cases[] = {
        {"pos 1e39 0 0 0\ndraw\n", "1: \"1e39"},
        {"draw\ndraw\nkey x draw", "3: \"x"},
        {"draw\n\n  rec 99999999999\ndraw", "3: \"99999999999"},
        {"pos 7 8\n oops 9 draw", "2: \"oops"},
        {"pos 1 2 -\n", "1: \"-"},
        {"pos nan 0 0 0", "1: \"nan"},
        {"draw\nkey", "2: the log ends inside \"key\"\n"},
        {"draw\npos 1 2 3\n\n", "2: the log ends inside \"pos\"\n"},
        {"key 1e5 draw", ""}, // "e5" is an unknown word, reported as such
        {"draw\npos 1 2 3 4\n", ""},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        std::string errors;
        Replay(c.log, &errors);
        size_t stop = errors.find("test.log: replay stopped");
        if (!*c.message)
        {
            EXPECT_EQ(std::string::npos, stop) << c.log << ": " << errors;
            continue;
        }
        std::string expected = std::string("test.log: replay stopped at line ") + c.message;
        if (expected.back() != '\n')
            expected += rest;
        ASSERT_NE(std::string::npos, stop) << c.log;
        EXPECT_EQ(expected, errors.substr(stop)) << c.log;
    }
}

// A pos holds the zoom and the culling box at their minimums: a log (written
// by hand, or captured before the floors) cannot turn the view inside out.
TEST_F(ReplayLogTest, PosKeepsZoomAndBoxAtTheirMinimums)
{
    Replay("pos 3 4 -250 -5");
    EXPECT_EQ(3.0f, g_viewX);
    EXPECT_EQ(4.0f, g_viewY);
    EXPECT_EQ(MIN_VIEW_ZOOM, g_viewZoom);
    EXPECT_EQ(MIN_CULL_SIZE, g_cullSize);
    Replay("pos 0 0 0.5 1.5");
    EXPECT_EQ(MIN_VIEW_ZOOM, g_viewZoom);
    EXPECT_EQ(1.5f, g_cullSize);
}

TEST_F(ReplayLogTest, PosStoresTheNumbersReadBeforeAFailure)
{
    EXPECT_EQ(1, Replay("pos 7 8 oops 9 draw"));
    EXPECT_EQ(7.0f, g_viewX);
    EXPECT_EQ(8.0f, g_viewY);
    EXPECT_EQ(500.0f, g_viewZoom); // not the 0 a failed extraction writes
    EXPECT_EQ(100.0f, g_cullSize);
    EXPECT_EQ("", m_events);
    Replay("pos 1 2 3 1e999 draw"); // out of float range: unreadable
    EXPECT_EQ(3.0f, g_viewZoom);
    EXPECT_EQ(100.0f, g_cullSize);
    EXPECT_EQ("", m_events);
}

TEST_F(ReplayLogTest, EmptyAndBlankLogsDoNothing)
{
    for (const char* log : {"", " ", "\n\n\t", "\r\n"})
    {
        EXPECT_EQ(0, Replay(log));
        EXPECT_EQ("", m_events);
    }
}

TEST_F(ReplayLogTest, HugeWordIsReportedShortAndReadingGoesOn)
{
    std::string word(1 << 20, 'x');
    std::string errors;
    EXPECT_EQ(3, Replay(word + "draw more\ndraw", &errors));
    EXPECT_EQ("draw\n", m_events);
    EXPECT_EQ("UNKNOWN COMMAND '" + std::string(LOG_WORD_MAX, 'x') + "...'\nUNKNOWN COMMAND 'more'\n", errors);

    LogCommand command;
    std::istringstream in(word);
    ASSERT_TRUE(ReadLogCommand(in, command));
    EXPECT_EQ(LOG_UNKNOWN, command.m_kind);
    EXPECT_EQ(LOG_WORD_MAX, command.m_word.size());
    EXPECT_TRUE(command.m_truncated);
    EXPECT_FALSE(ReadLogCommand(in, command));
}

TEST_F(ReplayLogTest, WordsWithBinaryBytesAreUnknown)
{
    std::string errors;
    Replay(std::string("dr\0aw draw\xff draw", 16), &errors);
    EXPECT_EQ("draw\n", m_events);
    EXPECT_EQ(std::string("UNKNOWN COMMAND 'dr\0aw'\nUNKNOWN COMMAND 'draw\xff'\n", 48), errors);
}

TEST_F(ReplayLogTest, EveryTruncationReadsAPrefixOfTheCommands)
{
    const std::string log = "draw\npos 1.5 2 300 4e1\nkey 57\nrec 12\nzap\nkey 32\ndraw\n";
    Replay(log);
    const std::string full = m_events;
    for (size_t length = 0; length <= log.size(); ++length)
    {
        m_events.clear();
        Replay(log.substr(0, length));
        // A cut number may read as a shorter one ("rec 1" of "rec 12"), so
        // compare the events before the last one.
        std::string events = m_events;
        size_t lastLine = events.rfind('\n', events.size() >= 2 ? events.size() - 2 : 0);
        std::string settled = lastLine == std::string::npos ? "" : events.substr(0, lastLine + 1);
        EXPECT_EQ(0u, full.compare(0, settled.size(), settled)) << length;
    }
}

TEST(CaptureLog, WritersFormatOneFlushedLineEach)
{
    TempDir scratch;
    std::string path = scratch.m_path + "log";
    FILE* log = OpenCaptureLog(path.c_str());
    ASSERT_NE(nullptr, log);
    CaptureKey(log, 114);
    CaptureDraw(log);
    CapturePos(log, 500, 100, 12.345678f, -1e6f);
    CapturePos(log, 0.1f, -2.5f, 1e-7f, 123456789.0f);
    // Flushed already: readable before the file is closed.
    EXPECT_EQ("key 114\ndraw\npos 500 100 12.3457 -1e+06\npos 0.1 -2.5 1e-07 1.23457e+08\n", ReadFile(path));
    fclose(log);
    CaptureKey(nullptr, 1); // no capture running: nothing to write, no crash
}

TEST(CaptureLog, OpeningTruncatesButNeverFollowsALink)
{
    TempDir scratch;
    const std::string& dir = scratch.m_path;
    std::string path = dir + "log", target = dir + "target";
    FILE* old = fopen(path.c_str(), "w");
    fputs("old contents\n", old);
    fclose(old);
    FILE* log = OpenCaptureLog(path.c_str());
    ASSERT_NE(nullptr, log);
    fclose(log);
    EXPECT_EQ("", ReadFile(path));

    unlink(path.c_str());
    FILE* victim = fopen(target.c_str(), "w");
    fputs("precious\n", victim);
    fclose(victim);
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, OpenCaptureLog(path.c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(path));
    EXPECT_EQ("precious\n", ReadFile(target));
}

TEST(CaptureLog, ReplayReadsWhatCaptureWrote)
{
    TempDir scratch;
    std::string path = scratch.m_path + "log";
    FILE* log = OpenCaptureLog(path.c_str());
    ASSERT_NE(nullptr, log);
    CaptureDraw(log);
    CapturePos(log, -12.5f, 3.25f, 480, 95);
    CaptureKey(log, 32);
    CaptureKey(log, 114);
    fclose(log);

    std::string events;
    g_events = &events;
    std::istringstream in(ReadFile(path));
    ReplayActions actions = {OnDraw, OnKey, OnRec, nullptr, nullptr, StoreView, &g_replayRecord};
    EXPECT_EQ(4, ReplayCommands(in, actions));
    g_events = nullptr;
    EXPECT_EQ("draw\nkey 32\n", events);
    EXPECT_EQ(-12.5f, g_viewX);
    EXPECT_EQ(3.25f, g_viewY);
    EXPECT_EQ(480.0f, g_viewZoom);
    EXPECT_EQ(95.0f, g_cullSize);
}

namespace
{

// A draw that appends a line to the log being replayed, as a running capture
// does; it stops after 50 so that a replay that never ends still fails.
FILE* g_appendTo = nullptr;
int g_appended = 0;
void DrawAndAppend()
{
    *g_events += "draw\n";
    if (g_appended < 50)
    {
        ++g_appended;
        CaptureDraw(g_appendTo);
    }
}

} // namespace

// Replaying the log a capture is appending to: only the commands that began
// before the end the file had when the replay began are run.
TEST(ReplayLogFile, ReplayEndsWhereTheFileEndedAtTheStart)
{
    struct Case
    {
        const char* log;    // the file when the replay begins
        const char* events; // what the replay runs
    };
    const Case cases[] = {
        {"draw\nkey 57\ndraw\n", "draw\nkey 57\ndraw\n"},
        {"draw\n \n\t", "draw\n"},           // white space after the last command
        {"", ""},
        {"key 32\ndraw", "key 32\ndraw\n"},    // no final newline: the last word ends at the end
    };
    for (const Case& c : cases)
    {
        TempDir scratch;
        std::string path = scratch.m_path + "log";
        FILE* capture = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, capture);
        fputs(c.log, capture);
        fflush(capture);

        std::string events;
        g_events = &events;
        g_appendTo = capture;
        g_appended = 0;
        std::ifstream in(path);
        std::streamoff end = StreamEnd(in);
        EXPECT_EQ((std::streamoff)strlen(c.log), end) << c.log;
        ReplayActions actions = {DrawAndAppend, OnKey, OnRec, nullptr, nullptr, StoreView, &g_replayRecord};
        ReplayCommands(in, actions, end);
        g_events = nullptr;
        g_appendTo = nullptr;
        fclose(capture);
        EXPECT_EQ(c.events, events) << c.log;
    }
}
