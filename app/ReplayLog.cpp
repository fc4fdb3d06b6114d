#include "app/ReplayLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <unistd.h>

const char* const CAPTURE_LOG_PATH = "/tmp/2d-log";

static bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one white-space delimited word, keeping at most LOG_WORD_MAX bytes and
// consuming the rest of it. False when only white space was left.
static bool ReadWord(std::istream& in, std::string& word, bool& truncated)
{
    word.clear();
    truncated = false;
    std::istream::sentry sentry(in); // skips leading white space; fails at the end
    if (!sentry)
        return false;
    std::streambuf* buffer = in.rdbuf();
    for (;;)
    {
        int c = buffer->sgetc();
        if (c == std::char_traits<char>::eof())
        {
            in.setstate(std::ios::eofbit);
            break;
        }
        if (IsSpace(c))
            break;
        if (word.size() < LOG_WORD_MAX)
            word.push_back((char)c);
        else
            truncated = true;
        buffer->sbumpc();
    }
    return true;
}

bool IsSkippedReplayKey(unsigned char key)
{
    return key == 113 || key == 27 || key == 114 || key == 82;
}

// The line, from 1, of stream position `position`; 0 when the stream cannot
// seek. Leaves the read position at `position`.
static long LineAt(std::istream& in, std::streampos position)
{
    if (position < 0 || !in.seekg(0))
    {
        in.clear();
        return 0;
    }
    long line = 1;
    std::streambuf* buffer = in.rdbuf();
    for (std::streamoff left = position; left > 0; --left)
    {
        int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof())
            break;
        line += c == '\n';
    }
    in.seekg(position);
    return line;
}

// Notes in `command` where reading stopped: `start` is where the number was
// to begin (-1 at the end of the log), `commandStart` where the command began.
// The stream is left failed, so that reading ends here.
static void NoteStop(std::istream& in, std::streampos start, std::streampos commandStart, LogCommand& command)
{
    command.m_stopped = true;
    command.m_stopWord.clear();
    bool atEnd = in.eof();
    in.clear();
    if (atEnd)
    {
        command.m_stopLine = LineAt(in, commandStart);
    }
    else
    {
        // operator>> has consumed some of the word; read it whole again
        // where the stream allows, else what is left of it.
        command.m_stopLine = LineAt(in, start);
        bool truncated = false;
        ReadWord(in, command.m_stopWord, truncated);
        if (command.m_stopWord.empty())
            command.m_stopWord = "?";
    }
    in.setstate(std::ios::failbit);
}

// Reads one number of `command`: true with `value` set, false (and the stop
// noted) when the next word does not begin with one or the log ends.
template <typename T>
static bool ReadNumber(std::istream& in, T& value, std::streampos commandStart, LogCommand& command)
{
    in >> std::ws;
    std::streampos start = in.eof() ? std::streampos(-1) : in.tellg();
    // Read into a temporary: a failed extraction writes 0 (or the largest
    // value), which must not reach the caller.
    T read = 0;
    if (in >> read)
    {
        value = read;
        return true;
    }
    NoteStop(in, start, commandStart, command);
    return false;
}

bool ReadLogCommand(std::istream& in, LogCommand& command)
{
    // A failed stream keeps the place where it stopped in `command`.
    if (in.fail() || in.eof())
        return false;
    command.m_stopped = false;
    command.m_stopLine = 0;
    command.m_stopWord.clear();
    in >> std::ws;
    std::streampos commandStart = in.eof() ? std::streampos(-1) : in.tellg();
    if (!ReadWord(in, command.m_word, command.m_truncated))
        return false;
    const std::string& word = command.m_word;
    if (word == "pos")
    {
        command.m_kind = LOG_POS;
        command.m_posCount = 0;
        for (int i = 0; i < 4; ++i)
        {
            if (!ReadNumber(in, command.m_pos[i], commandStart, command))
                break;
            ++command.m_posCount;
        }
        return true;
    }
    if (word == "draw")
    {
        command.m_kind = LOG_DRAW;
        return true;
    }
    if (word == "key" || word == "rec")
    {
        int value = 0;
        if (!ReadNumber(in, value, commandStart, command))
            return false;
        command.m_value = value;
        if (word == "rec")
        {
            command.m_kind = LOG_REC;
            return true;
        }
        command.m_kind = LOG_KEY;
        command.m_key = (unsigned char)(value & 0xff);
        // The test looks at the key actually fed: 338 is "R" as much as 82 is,
        // and must neither start a nested replay nor quit the program.
        command.m_skip = IsSkippedReplayKey(command.m_key);
        return true;
    }
    command.m_kind = LOG_UNKNOWN;
    return true;
}

// True when the next command begins at or after `end`, or there is none.
static bool AtLimit(std::istream& in, std::streamoff end)
{
    if (end < 0)
        return false;
    in >> std::ws;
    if (!in.good())
        return true;
    std::streamoff position = in.tellg();
    return position < 0 || position >= end;
}

static void ReportStop(const ReplayActions& actions, const LogCommand& command)
{
    FILE* out = actions.m_diagnostics;
    if (!out || !command.m_stopped)
        return;
    fprintf(out, "%s: replay stopped", actions.m_name ? actions.m_name : "replay log");
    if (command.m_stopLine > 0)
        fprintf(out, " at line %ld", command.m_stopLine);
    if (command.m_stopWord.empty())
    {
        fputs(": the log ends inside \"", out);
        fwrite(command.m_word.data(), 1, command.m_word.size(), out);
        fputs("\"\n", out);
    }
    else
    {
        fputs(": \"", out);
        fwrite(command.m_stopWord.data(), 1, command.m_stopWord.size(), out);
        fputs("\" is not a number; the rest of the log is left out\n", out);
    }
    fflush(out);
}

int ReplayCommands(std::istream& in, const ReplayActions& actions, std::streamoff end)
{
    int count = 0;
    LogCommand command;
    while (!AtLimit(in, end) && ReadLogCommand(in, command))
    {
        ++count;
        switch (command.m_kind)
        {
        case LOG_POS:
            if (actions.m_pos && command.m_posCount > 0)
                actions.m_pos(command.m_pos, command.m_posCount);
            break;
        case LOG_DRAW:
            if (actions.m_draw)
                actions.m_draw();
            break;
        case LOG_KEY:
            if (!command.m_skip && actions.m_key)
                actions.m_key(command.m_key);
            break;
        case LOG_REC:
            if (actions.m_armed && *actions.m_armed && actions.m_rec)
                actions.m_rec(command.m_value);
            break;
        case LOG_UNKNOWN:
            if (actions.m_diagnostics)
            {
                fputs("UNKNOWN COMMAND '", actions.m_diagnostics);
                fwrite(command.m_word.data(), 1, command.m_word.size(), actions.m_diagnostics);
                fputs(command.m_truncated ? "...'\n" : "'\n", actions.m_diagnostics);
                fflush(actions.m_diagnostics);
            }
            break;
        }
    }
    ReportStop(actions, command);
    return count;
}

std::streamoff StreamEnd(std::istream& in)
{
    std::streampos here = in.tellg();
    if (here < 0 || !in.seekg(0, std::ios::end))
    {
        in.clear(in.rdstate() & ~std::ios::failbit);
        return -1;
    }
    std::streamoff end = in.tellg();
    in.seekg(here);
    return end;
}

FILE* OpenCaptureLog(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return nullptr;
    }
    FILE* file = fdopen(fd, "w");
    if (!file)
    {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        close(fd);
    }
    return file;
}

void CaptureDraw(FILE* log)
{
    if (!log)
        return;
    fputs("draw\n", log);
    fflush(log);
}

void CaptureKey(FILE* log, unsigned char key)
{
    if (!log)
        return;
    fprintf(log, "key %d\n", (int)key);
    fflush(log);
}

void CapturePos(FILE* log, float viewX, float viewY, float zoom, float cullSize)
{
    if (!log)
        return;
    fprintf(log, "pos %g %g %g %g\n", (double)viewX, (double)viewY, (double)zoom, (double)cullSize);
    fflush(log);
}
