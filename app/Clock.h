#pragma once
// The one clock of octree-test: microseconds of the wall clock in 32 bits.
//
// The reading is seconds * 1000000 + microseconds reduced modulo 2^32 and read
// as a signed number, so it wraps about every 4295 s. Every duration is the
// difference of two readings modulo 2^32, read as signed: right for intervals
// shorter than 2^31 us (about 35.8 minutes). All of it is computed in unsigned
// arithmetic: the wrap is defined behaviour, never a signed overflow.

#include <cstdint>
#include <cstdio>
#include <string>

int32_t NowMicros(); // gettimeofday through MicrosFromTime

// The wrapping formula itself, for any seconds/microseconds pair.
int32_t MicrosFromTime(int64_t seconds, int64_t micros);

// end - start modulo 2^32, as signed.
int32_t MicrosBetween(int32_t start, int32_t end);

// (now - start) in seconds, for the elapsed-time readout; negative once the
// interval passes 2^31 us.
double ElapsedSeconds(int32_t start, int32_t now);

// The elapsed-time readout, "%10.2f\r" of `seconds`. It is written to `out`
// (and flushed) only when its text differs from `last`, the text written
// before, which it then replaces: a program that asks for it on every idle
// call writes at most one line per hundredth of a second instead of
// hundreds of kilobytes a second. True when it was written.
bool WriteReadout(FILE* out, double seconds, std::string& last);

// Two's complement reading of a 32-bit pattern, without implementation-defined
// conversions.
inline int32_t ToSigned32(uint32_t bits)
{
    if (bits <= 0x7fffffffu)
        return (int32_t)bits;
    return -(int32_t)(0xffffffffu - bits) - 1;
}
