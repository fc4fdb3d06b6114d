// x-grab WINDOW OUT.ppm: writes what the X server shows of window WINDOW (a
// decimal id, as xdotool prints it) as a binary PPM, the part of it that lies
// on the screen, read from the root window so that a window partly off the
// screen (freeglut's (-1, -1) without a window manager) can still be read.
// Prints "X Y WIDTH HEIGHT" of the part written, in window coordinates.
// Exit status 1 (with a line on standard error) when it cannot.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

static int Shift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1))
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: x-grab WINDOW OUT.ppm\n");
        return 1;
    }
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
    {
        fprintf(stderr, "x-grab: cannot open the display\n");
        return 1;
    }
    Window window = (Window)strtoul(argv[1], nullptr, 0);
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child;
    if (!XGetWindowAttributes(display, window, &attributes) ||
        !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
    {
        fprintf(stderr, "x-grab: no window %s\n", argv[1]);
        return 1;
    }
    int screenWidth = DisplayWidth(display, DefaultScreen(display));
    int screenHeight = DisplayHeight(display, DefaultScreen(display));
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + attributes.width, screenWidth), y1 = std::min(y + attributes.height, screenHeight);
    if (x1 <= x0 || y1 <= y0)
    {
        fprintf(stderr, "x-grab: window %s is off the screen\n", argv[1]);
        return 1;
    }
    XImage* image = XGetImage(display, root, x0, y0, (unsigned)(x1 - x0), (unsigned)(y1 - y0), AllPlanes, ZPixmap);
    if (!image)
    {
        fprintf(stderr, "x-grab: cannot read the screen\n");
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out)
    {
        perror(argv[2]);
        return 1;
    }
    int rs = Shift(image->red_mask), gs = Shift(image->green_mask), bs = Shift(image->blue_mask);
    fprintf(out, "P6\n%d %d\n255\n", x1 - x0, y1 - y0);
    for (int row = 0; row < y1 - y0; ++row)
    {
        for (int column = 0; column < x1 - x0; ++column)
        {
            unsigned long pixel = XGetPixel(image, column, row);
            fputc((int)((pixel & image->red_mask) >> rs), out);
            fputc((int)((pixel & image->green_mask) >> gs), out);
            fputc((int)((pixel & image->blue_mask) >> bs), out);
        }
    }
    XDestroyImage(image);
    bool written = fclose(out) == 0;
    XCloseDisplay(display);
    printf("%d %d %d %d\n", x0 - x, y0 - y, x1 - x0, y1 - y0);
    return written ? 0 : 1;
}
