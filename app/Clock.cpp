/*
 * Turns wall-clock readings into wrapping 32-bit microseconds, takes differences that hold across
 * the wrap, and prints the elapsed time when its text changes.
 */
#include "app/Clock.h"

#include <sys/time.h>

int32_t MicrosFromTime(int64_t seconds, int64_t micros)
{
    // At 4295 s the product 4295000000 wraps to 4295000000 - 4294967296 = 32704.
    uint32_t bits = (uint32_t)(uint64_t)seconds * 1000000u + (uint32_t)(uint64_t)micros;
    return ToSigned32(bits);
}

int32_t NowMicros()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return MicrosFromTime(now.tv_sec, now.tv_usec);
}

int32_t MicrosBetween(int32_t start, int32_t end)
{
    return ToSigned32((uint32_t)end - (uint32_t)start);
}

double ElapsedSeconds(int32_t start, int32_t now)
{
    return MicrosBetween(start, now) * 0.000001;
}

bool WriteReadout(FILE* out, double seconds, std::string& last)
{
    char text[64];
    snprintf(text, sizeof text, "%10.2f\r", seconds);
    if (last == text)
        return false;
    last = text;
    fputs(text, out);
    fflush(out);
    return true;
}
