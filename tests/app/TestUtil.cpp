#include "tests/app/TestRecordDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string MakeTempDir()
{
    char pattern[] = "/tmp/octree-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? std::string(dir) + "/" : std::string();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
