/*
 * Scratch space for tests: directories named after the process id, a guard that parks an existing
 * capture log in one, and a check after all tests that none remain. Creation and check share one
 * name prefix, so a change to it reaches both.
 */
#include "tests/app/TestRecordDir.h"

#include "app/ReplayLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

static std::string TempPrefix()
{
    // The closing dash keeps process 12 from matching directories of process 123.
    return "/tmp/octree-test-" + std::to_string(getpid()) + "-";
}

TempDir::TempDir()
{
    std::string pattern = TempPrefix() + "XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (mkdtemp(&pattern[0]))
        m_path = pattern + "/";
}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

CaptureLogGuard::CaptureLogGuard()
{
    m_hadLog = Exists(CAPTURE_LOG_PATH) && rename(CAPTURE_LOG_PATH, (m_saved.m_path + "log").c_str()) == 0;
}

// m_saved is destroyed after this body, so the log moves back before its directory is deleted.
CaptureLogGuard::~CaptureLogGuard()
{
    unlink(CAPTURE_LOG_PATH);
    if (m_hadLog)
        rename((m_saved.m_path + "log").c_str(), CAPTURE_LOG_PATH);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace
{

// Fails the test program when a scratch directory of this process outlives
// its tests.
class NothingLeftBehind : public ::testing::Environment
{
public:
    void TearDown() override
    {
        glob_t found = {};
        if (glob((TempPrefix() + "*").c_str(), 0, nullptr, &found) == 0)
        {
            for (size_t i = 0; i < found.gl_pathc; ++i)
                ADD_FAILURE() << "left behind: " << found.gl_pathv[i];
        }
        globfree(&found);
    }
};
const auto* g_nothingLeftBehind = ::testing::AddGlobalTestEnvironment(new NothingLeftBehind);

} // namespace
