#pragma once
// Picking: the record drawn at a window pixel, found by drawing the records
// that can reach the pixels around it, each in a colour of its own, into an
// offscreen buffer, in the order and with the depth rule of the whole scene,
// and reading those pixels back.
#include "viewer/SceneCull.h"

#include <vector>

// A click finds the record drawn nearest the pointer within this many
// pixels (between pixel centres).
const double SCENE_PICK_PIXELS = 4;

// The record drawn at the window pixel (x, y) (y down, as GLUT gives it) in
// the view of the matrices loaded in GL and the camera they come from, of
// the shown kinds: the one on top there, as the whole scene draws it (the
// frustum left out); where none draws there, the one drawn at the nearest
// pixel within SCENE_PICK_PIXELS (of pixels as near, the one nearer the
// eye); none when no record draws within that distance. Needs a current GL
// context; leaves the window's buffers and GL's state as they were.
ScenePicked PickScene(const Scene& scene, const SceneCamera& camera, const bool shown[DUMP_KINDS], int x, int y);

// The records of the shown kinds that can draw a pixel of the window
// rectangle [x0, x1) x [y0, y1) (pixels, y up), lines of every width
// included, in dump order.
std::vector<ScenePicked> PickCandidates(const Scene& scene, const View& view, const bool shown[DUMP_KINDS], int x0, int y0,
                                        int x1, int y1);
