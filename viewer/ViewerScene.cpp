// The viewer's side of the scene: the globals passed to the scene's layers
// (viewer/Scene.h), and the scene and pick the window shows.
#include "viewer/Viewer.h"

#include "viewer/CompareView.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>

// The loops here run to DUMP_KINDS over arrays sized by VIEW_KINDS, so a mismatch would leave
// entries unset or run past their end.
static_assert(VIEW_KINDS == DUMP_KINDS, "one shown flag per record kind");

Scene g_scene;
ScenePicked g_picked;
// One initialiser per kind: a kind added without its own true here would start as false, that is,
// hidden.
bool g_kindShown[VIEW_KINDS] = {true, true, true, true, true, true};
// The corners below mean something only where this flag is true; ClearScene zeroes them along with
// it.
bool g_kindBounded[VIEW_KINDS];
Vec3 g_kindMin[VIEW_KINDS], g_kindMax[VIEW_KINDS];
bool g_moving = false;
double g_movingBudget = VIEW_MOVING_BUDGET;
double g_costScale = 1;
bool (*g_inputWaiting)() = nullptr;
SceneFrame g_lastFrame;

SceneCamera ViewerCamera()
{
    SceneCamera camera;
    camera.m_width = g_winWidth;
    camera.m_height = g_winHeight;
    camera.m_fov = g_fov;
    camera.m_eye = g_eye;
    camera.m_forward = ViewDirection();
    return camera;
}

// Resets the per-kind bounds, the pick and the last frame with the records they describe. The
// shown flags and the overall g_scene bounds and extent keep their values.
void ClearScene()
{
    g_scene.Clear();
    for (int k = 0; k < DUMP_KINDS; ++k)
    {
        g_kindBounded[k] = false;
        g_kindMin[k] = g_kindMax[k] = Vec3(0, 0, 0);
    }
    g_picked = ScenePicked();
    g_lastFrame = SceneFrame();
}

void TakeSceneBounds(const Scene& scene)
{
    // Only grows here: after an extent of 500, a scene of 80 still leaves 500.
    g_sceneExtent = std::max(g_sceneExtent, scene.m_extent);
    // Doubles as the "first box" mark in the loop: the first bounded kind is copied, later ones
    // are merged. With x ranges 2..5 and -1..3 the result is -1..5. It must be set after both
    // corners are computed, or the first kind would be merged with stale ones.
    g_sceneBounded = false;
    for (int k = 0; k < DUMP_KINDS; ++k)
    {
        g_kindBounded[k] = scene.m_kindBounded[k];
        g_kindMin[k] = scene.m_kindMin[k];
        g_kindMax[k] = scene.m_kindMax[k];
        if (!g_kindBounded[k]) continue;
        g_sceneMin = g_sceneBounded ? Vec3(std::min(g_sceneMin.x, g_kindMin[k].x), std::min(g_sceneMin.y, g_kindMin[k].y),
                                           std::min(g_sceneMin.z, g_kindMin[k].z))
                                    : g_kindMin[k];
        g_sceneMax = g_sceneBounded ? Vec3(std::max(g_sceneMax.x, g_kindMax[k].x), std::max(g_sceneMax.y, g_kindMax[k].y),
                                           std::max(g_sceneMax.z, g_kindMax[k].z))
                                    : g_kindMax[k];
        g_sceneBounded = true;
    }
}

// Shared end of a load: a load that ReportSceneLoad rejects leaves an empty scene, and the bounds
// and GL steps are skipped.
bool FinishScene(const SceneLoad& load)
{
    if (!ReportSceneLoad(load))
    {
        ClearScene();
        return false;
    }
    TakeSceneBounds(g_scene);
    PrepareSceneGl();
    ReportGlError("init", 227);
    return true;
}

bool BuildScene(const char* path)
{
    SceneLoad load;
    ClearScene();
    LoadScene(path, &g_scene, &load);
    return FinishScene(load);
}

void DrawScene()
{
    SceneDrawOptions options;
    std::copy(g_kindShown, g_kindShown + VIEW_KINDS, options.m_shown);
    // Recording turns off both the quick mode and, below, the input check, even while the view
    // moves.
    options.m_quick = g_moving && !g_recording;
    options.m_budget = g_movingBudget;
    options.m_costScale = g_costScale;
    options.m_inputWaiting = g_recording ? nullptr : g_inputWaiting;
    options.m_pickedKind = g_picked.m_kind;
    options.m_pickedIndex = g_picked.m_index;
    // The four-argument overload, not a recursive call.
    DrawScene(g_scene, ViewerCamera(), options, &g_lastFrame);
}

std::string PickRecord(int x, int y)
{
    // The overlays drawn after the scene leave a window-sized orthographic
    // projection loaded; the pick must see what the scene was drawn with.
    LoadSceneMatrices();
    // Takes the same camera and shown flags as DrawScene. A miss also replaces the earlier pick,
    // with a negative kind.
    g_picked = PickScene(g_scene, ViewerCamera(), g_kindShown, x, y);
    if (g_picked.m_kind < 0)
    {
        char text[96];
        snprintf(text, sizeof text, "Nothing within %d pixels of (%d, %d)", (int)VIEW_PICK_PIXELS, x, y);
        return text;
    }
    return ComparePickText(g_scene, g_picked.m_kind, g_picked.m_index);
}

std::string SceneRecordText(int kind, size_t index)
{
    return SceneRecordText(g_scene, kind, index);
}

void ClearPick()
{
    g_picked = ScenePicked();
}
