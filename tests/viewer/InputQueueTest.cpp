// WindowInputWaiting against the window system's real queue: events sent to
// the test's own window. Apart from the viewer's header, whose display
// callback is named as Xlib's Display type.
// gtest first: Xlib's macros (None, Bool) would rename its names.
#include <gtest/gtest.h>

#include "support/LeakCheck.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

bool WindowInputWaiting(bool dragging);

namespace
{

TEST(InputQueue, KeysButtonsAndDragsAreInputAndStayQueued)
{
    if (!glutGet(GLUT_INIT_STATE))
    {
        int argc = 1;
        char name[] = "input-queue-test";
        char* argv[] = {name, nullptr};
        glutInit(&argc, argv);
    }
    glutInitWindowSize(64, 64);
    int glutWindow = glutCreateWindow("input queue test");
    glutHideWindow();
    octree_engine::KeepGlDriverForLeakCheck();
    Display* display = glXGetCurrentDisplay();
    ASSERT_NE(display, nullptr);
    Window window = glXGetCurrentDrawable();
    auto drain = [display]
    {
        XSync(display, False);
        while (XPending(display))
        {
            XEvent e;
            XNextEvent(display, &e);
        }
    };
    drain();
    EXPECT_FALSE(WindowInputWaiting(true)) << "an empty queue";

    const struct
    {
        int m_type;
        bool m_dragging;
        bool m_input;
    } cases[] = {
        {KeyPress, false, true},       {ButtonPress, false, true},  {ButtonRelease, false, true},
        {MotionNotify, false, false},  {MotionNotify, true, true},  {KeyRelease, true, false},
        {Expose, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "event type " << c.m_type << (c.m_dragging ? ", dragging" : ""));
        XEvent event = {};
        event.type = c.m_type;
        event.xany.display = display;
        event.xany.window = window;
        ASSERT_NE(XSendEvent(display, window, False, 0, &event), 0);
        XSync(display, False);
        EXPECT_EQ(WindowInputWaiting(c.m_dragging), c.m_input);
        EXPECT_GT(XPending(display), 0) << "left for GLUT to read";
        drain();
    }
    glutDestroyWindow(glutWindow);
}

} // namespace
