// The recording directory, fixed when the program is built. Kept in a file of
// its own so that a program can be linked against another directory.
#include "app/AppState.h"

#include "RecordDir.h"

const char* RecordDirectory()
{
    return RECORD_DIR;
}
