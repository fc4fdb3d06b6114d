#pragma once
// Picking: the record drawn at a window pixel.
#include "viewer/SceneCull.h"

// A record of a scene: its kind and its index among the kind's records.
struct ScenePicked
{
    int m_kind = -1; // -1: none
    uint32_t m_index = 0;
};

// The record drawn nearest to the window pixel (x, y) (y down, as GLUT gives
// it) within SCENE_PICK_PIXELS, of the shown kinds, in the view of the
// matrices loaded in GL and the camera they come from.
ScenePicked PickScene(const Scene& scene, const SceneCamera& camera, const bool shown[DUMP_KINDS], int x, int y);

const double SCENE_PICK_PIXELS = 4;
