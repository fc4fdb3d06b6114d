// Feeds arbitrary bytes to the replay-log reader and the replay procedure,
// with the window's actions replaced by checks of what they are handed.
#include "app/AppState.h"
#include "app/ReplayLog.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

static void CheckDraw() {}

static void CheckKey(unsigned char key)
{
    // Replay must never hand over quit, capture or replay keys.
    if (IsSkippedReplayKey(key))
        abort();
}

static void CheckRec(int frames)
{
    if (!g_replayRecord)
        abort();
    g_frameTotal = AddFrameCount(g_frameTotal, frames);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reports (unknown words, where a replay stopped) are written too.
    static FILE* s_diagnostics = fopen("/dev/null", "w");
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    g_replayRecord = size % 2 == 0;
    g_frameTotal = 0;
    const ReplayActions actions = {CheckDraw, CheckKey, CheckRec, s_diagnostics, "fuzz.log", StoreView, &g_replayRecord};
    int count = ReplayCommands(in, actions);
    // Every command costs at least one byte of input.
    if (count < 0 || (size_t)count > size)
        abort();

    // Bounded to the first half: never more commands than without a bound.
    std::istringstream half(std::string(reinterpret_cast<const char*>(data), size));
    g_frameTotal = 0;
    if (ReplayCommands(half, actions, (std::streamoff)(size / 2)) > count)
        abort();

    // The reader alone: bounded words, pos counts in range.
    std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
    LogCommand command;
    while (ReadLogCommand(again, command))
    {
        if (command.m_word.size() > LOG_WORD_MAX)
            abort();
        if (command.m_kind == LOG_POS && (command.m_posCount < 0 || command.m_posCount > 4))
            abort();
    }
    // Where reading stopped: a word of bounded size on a line of the input.
    if (command.m_stopped)
    {
        long lines = 1;
        for (size_t i = 0; i < size; ++i)
            lines += data[i] == '\n';
        if (command.m_stopWord.size() > LOG_WORD_MAX || command.m_stopLine < 1 || command.m_stopLine > lines)
            abort();
    }
    return 0;
}
