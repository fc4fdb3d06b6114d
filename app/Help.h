#pragma once
// octree-test's command line, and what it tells its user: the usage line and
// one line for every key and mouse action, shared by "--help" and the
// on-screen help panel so that the two never disagree.

#include <cstdio>

// The help lines, "KEYS  WHAT THEY DO", null-terminated.
extern const char* const OCTREE_TEST_HELP[];

// What the colours of the view and its figures mean, null-terminated.
extern const char* const OCTREE_TEST_COLOURS[];

// The usage, a short description, every help line and the colours, on `out`.
void PrintUsage(FILE* out);

// True when the GLUT option "-geometry WxH[+X+Y]" among `argv` gives a size,
// both numbers above 0 (X's geometry syntax; the last such option counts, as
// for GLUT). GLUT then sizes the window; otherwise the program's default
// size must be set after glutInit, which overwrites the size with whatever
// a position-only geometry left in it.
bool GeometryGivesSize(int argc, char** argv);

// Takes "--density D" out of the arguments (every one of them; the last
// counts): D nodes per 1000 x 1000 units, a number above 0 and at most
// 1000000. 0 when the option was not given, -1 when its value is missing or
// not such a number.
float TakeDensity(int& argc, char** argv);
