#pragma once
// Every message of the engine library passes through one function, which the
// program may replace: an engine sends them to its own console or log file.
//
// A message is one whole line without its newline: the texts the library
// states (warnings of the octree and the nodes, the file layers' lines that
// begin with "Class::Operation: ") arrive word for word as the default handler
// prints them. `source` names the module that speaks ("octree", "scene",
// "geoimage", "codec"), so a handler can filter without parsing the text.
//
// The default handler writes the text and a newline to standard error and
// flushes it. A handler may be called from any thread that calls into the
// library; the library never calls it while it holds a lock of its own.

namespace octree_engine
{

enum LogLevel
{
    LOG_INFO,    // progress worth a line (a format fallback, a value clamped)
    LOG_WARNING, // the library repaired or refused something and goes on
    LOG_ERROR,   // the call failed; its result says so too
};

// `user` is the pointer given to SetLogHandler.
typedef void (*LogHandler)(LogLevel level, const char* source, const char* text, void* user);

// Routes every later message to `handler`; null restores the default. Set it
// before other threads use the library: the swap itself is not synchronised
// with messages in flight.
void SetLogHandler(LogHandler handler, void* user = nullptr);

// The handler in effect (null: the default) and its user pointer.
LogHandler GetLogHandler(void** user = nullptr);

// Formats the line printf-style (no trailing newline) and hands it to the
// handler. Lines longer than 1 KiB are cut.
void LogMessage(LogLevel level, const char* source, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// LogMessage for a failed system call, as perror would word it:
// "<what>: <strerror(errnum)>".
void LogErrno(const char* source, const char* what, int errnum);

// An address as the standard streams write a pointer ("0x" and hexadecimal
// digits, "0" for null), for messages that name objects:
//     LogMessage(LOG_WARNING, "octree", "Warning: octree %s ...", LogAddress(cell).c_str());
// The text lives as long as the temporary, to the end of the statement.
class LogAddress
{
public:
    explicit LogAddress(const void* address);
    const char* c_str() const { return m_text; }

private:
    char m_text[2 + 2 * sizeof(void*) + 1];
};

} // namespace octree_engine
