#pragma once
// The interaction log: capture writes it, replay reads it.
//
// A log is a sequence of commands, each a word followed by its operands, all
// separated by white space (line breaks are not significant):
//   draw                 render one frame
//   pos X Y ZOOM CULL    set the view target and the culling-box size
//   key K                feed key code K (its low 8 bits) to the keyboard
//   rec N                record the frame on screen as standing for N frames
// Capture writes one command per line, each line flushed. Any other word is
// reported and skipped; a number that cannot be read ends the log, and the
// replay says where (the line and the word) and why.
//
// A log is outside input: reading never crashes, and a word is kept to at most
// LOG_WORD_MAX bytes (the rest is discarded), so memory stays bounded whatever
// the file holds. The reader needs no window: the replay procedure takes the
// side effects as callbacks.

#include <cstdio>
#include <ios>
#include <string>

const size_t LOG_WORD_MAX = 256;

enum LogCommandKind
{
    LOG_DRAW,
    LOG_POS,
    LOG_KEY,
    LOG_REC,
    LOG_UNKNOWN,
};

struct LogCommand
{
    LogCommandKind m_kind;
    float m_pos[4];     // LOG_POS: view x, view y, zoom, cull size
    int m_posCount;     // LOG_POS: how many of m_pos were read (< 4 only at the end of the log)
    int m_value;        // LOG_KEY: the number as written; LOG_REC: the frame count
    unsigned char m_key; // LOG_KEY: low 8 bits of m_value, the key code fed to the keyboard
    bool m_skip;        // LOG_KEY: a key replay never feeds (quit, capture, replay)
    std::string m_word; // LOG_UNKNOWN: the word, at most LOG_WORD_MAX bytes
    bool m_truncated;   // LOG_UNKNOWN: the word was longer

    // Set when reading stopped inside this command: at a word that is not a
    // number (m_stopWord, at most LOG_WORD_MAX bytes), or at the end of the
    // log (m_stopWord empty). m_stopLine is the line, from 1, of that word or,
    // at the end, of the command; 0 when the stream cannot seek to count.
    bool m_stopped = false;
    std::string m_stopWord;
    long m_stopLine = 0;
};

// Reads the next command. False at the end of the log: end of input, or a key
// or rec operand that cannot be read (nothing is returned for it but
// m_stopped and its place). A pos whose numbers stop early is returned with the
// numbers that were read and m_stopped set; the next call then returns false.
// A number is what `operator>>` reads from the start of a word; the rest of
// the word, if any, is read as the next word.
bool ReadLogCommand(std::istream& in, LogCommand& command);

// True for the key codes replay never feeds: "q", Esc, "r" and "R".
bool IsSkippedReplayKey(unsigned char key);

// What replay does with each command. Null callbacks are skipped.
struct ReplayActions
{
    void (*m_draw)();
    void (*m_key)(unsigned char key);
    void (*m_rec)(int frames); // called only while *m_armed is true
    FILE* m_diagnostics;       // where unknown words and an early stop are reported; null: silent
    const char* m_name;        // the log's name in those reports; null: "replay log"
    // The first `count` (1 to 4) of view x, view y, zoom and cull size; fewer
    // than 4 only when the log ended inside the command.
    void (*m_pos)(const float values[4], int count);
    const bool* m_armed;       // read at each "rec" (a replayed "K" changes it); null: never armed
};

// Runs every command of `in` that begins before stream position `end` (-1: no
// limit), each through `actions`. A log that stops at a
// word that is not a number, or ends inside a command, is reported in one
// line:
//   NAME: replay stopped at line 3: "1e39" is not a number; the rest of the log is left out
//   NAME: replay stopped at line 7: the log ends inside "pos" A
// command that begins before `end` is read whole. Returns the number of
// commands read.
//
// The limit is what lets a replay end when its own actions lengthen the log:
// replaying the log a capture is writing appends a "draw" for every "draw".
int ReplayCommands(std::istream& in, const ReplayActions& actions, std::streamoff end = -1);

// The position of the end of `in` now, its read position left as it was; -1
// when the stream cannot seek (a pipe).
std::streamoff StreamEnd(std::istream& in);

// The capture log's fixed path.
extern const char* const CAPTURE_LOG_PATH;

// Opens `path` for writing, truncating it, without following a symbolic link
// at its last component. Null (reason on standard error) when that fails.
FILE* OpenCaptureLog(const char* path);

// Writers of the capture log: one flushed line each; nothing when `log` is null.
void CaptureDraw(FILE* log);
void CaptureKey(FILE* log, unsigned char key);
void CapturePos(FILE* log, float viewX, float viewY, float zoom, float cullSize);
