// The recording directory of the test programs: chosen at run time, so every
// test can record into a fresh directory of its own.
#include "tests/app/TestRecordDir.h"

#include "app/AppState.h"

std::string g_testRecordDir = "./";

const char* RecordDirectory()
{
    return g_testRecordDir.c_str();
}
