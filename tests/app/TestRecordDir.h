#pragma once
// Test programs link this instead of the build's RECORD_DIR.
#include <string>

extern std::string g_testRecordDir; // must end in '/'

// A fresh empty directory under /tmp, ending in '/'. Not removed.
std::string MakeTempDir();

// The whole file as a string; empty when it cannot be read.
std::string ReadFile(const std::string& path);
