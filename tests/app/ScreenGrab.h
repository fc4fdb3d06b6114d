#pragma once
// What the X server shows in the current GLUT window, read without OpenGL: the
// ground truth a recorded image is compared with. Kept apart from the program's
// headers because Xlib's `Display` type clashes with the display callback.
#include <vector>

// Waits (up to a few seconds) until the current window is mapped and viewable.
// False when it never becomes so.
bool WaitUntilViewable();

// The top-left width x height pixels of the current window as shown, RGB, top
// row first, after every GL command so far has finished. The window must lie
// wholly on the screen. Empty on failure.
std::vector<unsigned char> GrabWindow(int width, int height);
