#pragma once
// The threads of the viewer at its exit.
//
// The leak check of the sanitizer build runs at exit and stops every thread
// the kernel lists to scan its stack; a thread that is ending meanwhile
// (joined, or past its last statement, but not yet gone from the kernel's
// list) makes the check itself fail ("Tracer caught signal 11"). So the
// exit first ends the program's own threads and GL's, then waits until the
// kernel lists no more threads than those still running by design: readers
// blocked in a call their cancel flag cannot reach (an open() of a FIFO
// that no writer has opened), which are never joined.

// The reading threads: the creator counts one before it starts it, the
// thread counts it off as its very last statement.
void ReaderStarts();
void ReaderEnds();
// Readers that have started and not counted themselves off.
int ReadersRunning();

// Threads the kernel lists for this process, this one included.
int ProcessThreadCount();

// Waits, up to seconds, until the kernel lists no more threads than this
// one and the readers still running. True when it came to that.
bool WaitForEndedThreads(double seconds);
