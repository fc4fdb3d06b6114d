/*
 * Formats each message into a stack buffer and passes it to one replaceable handler, kept with its
 * user pointer in two globals, or to standard error when none is set.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace octree_engine
{

namespace
{

LogHandler g_handler = nullptr;
void* g_handlerUser = nullptr;

void DefaultHandler(LogLevel, const char*, const char* text, void*)
{
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Deliver(LogLevel level, const char* source, const char* text)
{
    // One copy, so the null test and the call use the same pointer.
    LogHandler handler = g_handler;
    if (handler)
        handler(level, source, text, g_handlerUser);
    else
        DefaultHandler(level, source, text, nullptr);
}

} // namespace

void SetLogHandler(LogHandler handler, void* user)
{
    g_handler = handler;
    // Restoring the default also drops the user pointer, so GetLogHandler cannot return a stale
    // one.
    g_handlerUser = handler ? user : nullptr;
}

LogHandler GetLogHandler(void** user)
{
    if (user)
        *user = g_handlerUser;
    return g_handler;
}

void LogMessage(LogLevel level, const char* source, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    // Keeps at most 1023 characters plus the terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Deliver(level, source, line);
}

void LogErrno(const char* source, const char* what, int errnum)
{
    char line[1024];
    std::snprintf(line, sizeof line, "%s: %s", what, std::strerror(errnum));
    Deliver(LOG_ERROR, source, line);
}

LogAddress::LogAddress(const void* address)
{
    // With 8-byte pointers the longest text is 2 + 16 characters and a terminator, exactly the 19
    // bytes of m_text.
    if (!address)
        std::snprintf(m_text, sizeof m_text, "0");
    else
        std::snprintf(m_text, sizeof m_text, "0x%llx", (unsigned long long)(uintptr_t)address);
}

} // namespace octree_engine
