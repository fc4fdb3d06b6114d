#pragma once
// Test programs link this instead of the build's RECORD_DIR, and share the
// scratch helpers that keep tests from leaving anything behind.
#include <string>

extern std::string g_testRecordDir; // must end in '/'

// A fresh empty directory under /tmp, named after this process, removed with
// everything in it when the object goes. A test program fails at its end when
// such a directory is left over (a test that bypassed this class, or crashed
// halfway through).
struct TempDir
{
    std::string m_path; // ends in '/'; empty when the directory could not be made
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Makes the fixed capture log path free for a test: a file or link already
// there is moved aside, and put back once the test's own log is removed.
struct CaptureLogGuard
{
    TempDir m_saved;
    bool m_hadLog = false;
    CaptureLogGuard();
    ~CaptureLogGuard();
};

// The whole file as a string; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// True when `path` names anything, a dangling symbolic link included.
bool Exists(const std::string& path);
