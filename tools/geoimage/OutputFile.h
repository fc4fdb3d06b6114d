#pragma once
// OutputFile: where the geoimage tool writes a result, so that a failed
// write leaves nothing behind and removes nothing it did not create.
//
//   "-"                     standard output (never closed, never removed);
//   an existing non-regular file (a device, a pipe): written in place, and
//                           left as it is on failure;
//   anything else (a new path, an existing regular file, a symbolic link to
//   either, dangling or not): the result goes to a new temporary file beside
//   the link's final target, which replaces the target only once the whole
//   result is written. On failure the temporary file, the one file this run
//   created, is removed: the target, and any link to it, stay as they were.
// A replaced target keeps its permission bits; a new one gets 0666 less the
// umask, as the file the open() call would have made.

#include <string>

class OutputFile
{
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile(); // an output neither committed nor discarded is discarded

    // Prepares the output; false (reported on stderr) when it cannot be.
    bool Open(const char* path);

    // The path to write to: "-", the device itself, or the temporary file
    // (which exists, empty).
    const char* WritePath() const { return m_write.c_str(); }
    bool IsStandardOutput() const { return m_write == "-"; }

    // Puts the written result in place; false (reported) when it cannot.
    bool Commit();

    // Removes what this run created (the temporary file), nothing else.
    void Discard();

private:
    std::string m_path;   // as given
    std::string m_write;  // WritePath
    std::string m_target; // the final target that the temporary file replaces; empty when none
    bool m_pending = false;
    unsigned m_mode = 0;  // permission bits for the result
};
