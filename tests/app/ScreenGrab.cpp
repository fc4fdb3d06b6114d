/*
 * Reads the current GLX window back through Xlib as packed RGB bytes. Both functions take display
 * and window from the calling thread's GLX context and give up when either is missing. Wait for
 * viewability before grabbing, because X cannot read an unmapped window.
 */
#include "tests/app/ScreenGrab.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

bool WaitUntilViewable()
{
    ::Display* display = glXGetCurrentDisplay();
    GLXDrawable window = glXGetCurrentDrawable();
    if (!display || !window)
        return false;
    for (int i = 0; i < 500; ++i)
    {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            return true;
        usleep(10000);
    }
    return false;
}

// The lowest set bit of `mask`, as a shift.
static int Shift(unsigned long mask)
{
    // A mask of 0xff00 gives 8; a zero mask skips the loop and gives 0.
    int shift = 0;
    while (mask && !(mask & 1))
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

std::vector<unsigned char> GrabWindow(int width, int height)
{
    std::vector<unsigned char> rgb;
    glFinish();
    ::Display* display = glXGetCurrentDisplay();
    GLXDrawable window = glXGetCurrentDrawable();
    if (!display || !window)
        return rgb;
    // glFinish covers GL only; this waits until the server has processed earlier X requests.
    XSync(display, False);
    XImage* image = XGetImage(display, window, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    if (!image)
        return rgb;
    int rs = Shift(image->red_mask), gs = Shift(image->green_mask), bs = Shift(image->blue_mask);
    rgb.resize((size_t)width * height * 3);
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            unsigned long pixel = XGetPixel(image, x, y);
            unsigned char* out = &rgb[((size_t)y * width + x) * 3];
            // Pixel 0x336699 with a red mask of 0xff0000 gives 0x33.
            out[0] = (unsigned char)((pixel & image->red_mask) >> rs);
            out[1] = (unsigned char)((pixel & image->green_mask) >> gs);
            out[2] = (unsigned char)((pixel & image->blue_mask) >> bs);
        }
    }
    XDestroyImage(image);
    return rgb;
}
