// The GL tests' exit: the window closed and GL's threads ended before the
// sanitizer build's leak check, as the viewer's own exit does
// (viewer/ThreadsAtExit.h).
#include "viewer/ThreadsAtExit.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>

namespace
{

class GlExit : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        if (glutGet(GLUT_INIT_STATE)) glutExit();
        EXPECT_TRUE(WaitForEndedThreads(2.0)) << ProcessThreadCount() << " threads still listed";
    }
};

const ::testing::Environment* const g_glExit = ::testing::AddGlobalTestEnvironment(new GlExit);

} // namespace
