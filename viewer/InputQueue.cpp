// The window system's side of g_inputWaiting, apart from the rest of the
// viewer: Xlib names a type Display, which is the viewer's display callback,
// and defines None and Status as macros. Declared in viewer/Viewer.h.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>

namespace
{

struct Seen
{
    int m_xinput;    // the X Input extension's major opcode, -1 without it
    bool m_dragging; // a button is held: motion is input
    bool m_input = false;
};

// Notes in *seen whether an event is input a person is giving; leaves every
// event in the queue for GLUT to read.
Bool NoteInput(Display*, XEvent* event, XPointer arg)
{
    Seen* seen = (Seen*)arg;
    switch (event->type)
    {
    case KeyPress:
    case ButtonPress:
    case ButtonRelease:
        seen->m_input = true;
        break;
    case MotionNotify:
        seen->m_input |= seen->m_dragging;
        break;
    case GenericEvent:
        // GLUT takes the pointer through the X Input extension where the
        // server has it.
        if (event->xcookie.extension == seen->m_xinput)
        {
            int type = event->xcookie.evtype;
            seen->m_input |= type == XI_KeyPress || type == XI_ButtonPress || type == XI_ButtonRelease ||
                             (type == XI_Motion && seen->m_dragging);
        }
        break;
    }
    return False;
}

} // namespace

bool WindowInputWaiting(bool dragging)
{
    Display* display = glXGetCurrentDisplay();
    if (!display || XEventsQueued(display, QueuedAfterReading) == 0) return false;
    static Display* known = nullptr;
    static int xinput = -1;
    if (display != known)
    {
        int firstEvent, firstError;
        if (!XQueryExtension(display, "XInputExtension", &xinput, &firstEvent, &firstError)) xinput = -1;
        known = display;
    }
    Seen seen{xinput, dragging};
    XEvent event;
    XCheckIfEvent(display, &event, NoteInput, (XPointer)&seen);
    return seen.m_input;
}
