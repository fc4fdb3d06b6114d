#include "viewer/Viewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{

// Below this sine of the angle to g_up the right axis d x g_up is too short
// to normalise reliably; such a direction is treated as along g_up.
const double MIN_SINE_TO_UP = 1e-6;

// The unit vector along d, in double precision so that tiny but non-zero
// differences (the fly-around shrinks both points towards the origin) still
// normalise. False when d has no usable length or runs along g_up.
bool GoodDirection(const Vec3& d, Vec3* unit)
{
    double x = d.x, y = d.y, z = d.z;
    double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0) || !std::isfinite(length)) return false;
    x /= length, y /= length, z /= length;
    double ux = g_up.x, uy = g_up.y, uz = g_up.z;
    double cx = y * uz - z * uy, cy = z * ux - x * uz, cz = x * uy - y * ux;
    if (!(std::sqrt(cx * cx + cy * cy + cz * cz) > MIN_SINE_TO_UP * std::sqrt(ux * ux + uy * uy + uz * uz)))
        return false;
    *unit = Vec3((float)x, (float)y, (float)z);
    return true;
}

// Only called on vectors ViewDirection has made safe (non-zero, off g_up).
Vec3 Normalised(const Vec3& v)
{
    return v * (1.0f / Length(v));
}

} // namespace

Vec3 ViewDirection()
{
    Vec3 unit;
    if (GoodDirection(g_lookAt - g_eye, &unit)) g_lastDirection = unit;
    return g_lastDirection;
}

bool ApplyKey(unsigned char key)
{
    // The eye-to-target distance is pinned to 1, so a step of g_step times
    // that vector is g_step units.
    g_lookAt = g_eye + ViewDirection();
    Vec3 step = (g_lookAt - g_eye) * g_step;
    switch (key)
    {
    case '+':
        if (g_step * 2 <= VIEW_STEP_MAX) g_step *= 2;
        break;
    case '-':
        if (g_step / 2 >= VIEW_STEP_MIN) g_step /= 2;
        break;
    case 'f':
        FrameScene();
        break;
    case 'h':
        g_showHelp = !g_showHelp;
        break;
    case 'l':
        g_showLegend = !g_showLegend;
        break;
    case 'a':
        // The look-at point goes along: an eye that stepped past it would
        // face back at the next press.
        g_eye += step;
        g_lookAt += step;
        break;
    case 'z':
        g_eye = g_eye - step;
        g_lookAt = g_lookAt - step;
        break;
    case 'p':
        g_paused = !g_paused;
        break;
    case 'r':
        g_recording = !g_recording;
        break;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
        g_kindShown[key - '1'] = !g_kindShown[key - '1'];
        break;
    case 'q':
    case 27: // Esc
        return true;
    default:
        break;
    }
    return false;
}

bool ApplyMouse(int button, bool pressed, int x, int y)
{
    g_mouseX = x;
    g_mouseY = y;
    if (button >= 0 && button <= 2)
    {
        if (pressed)
            g_mouseButtons |= 1u << button;
        else
            g_mouseButtons &= ~(1u << button);
        return false;
    }
    if (pressed && button == 3 && g_fov > 5) g_fov -= 5;
    if (pressed && button == 4 && g_fov < 175) g_fov += 5;
    return true;
}

bool ApplyDrag(int x, int y)
{
    // The pointer is warped back to the anchor after every step, so each
    // step measures from where the button went down, and the warp's own
    // event lands here and is swallowed.
    if (x == g_mouseX && y == g_mouseY) return false;

    Vec3 forward = ViewDirection();
    Vec3 side = Cross(forward, g_up);
    Vec3 right = Normalised(side);
    Vec3 up = Normalised(Cross(side, forward));
    // A zero height would turn every look step into infinities.
    float height = g_winHeight > 0 ? (float)g_winHeight : 1.0f;
    float dx = (float)x - (float)g_mouseX;
    float dy = (float)g_mouseY - (float)y;

    Vec3 travel;
    if (g_mouseButtons & 1u)
    {
        Vec3 look = right * dx + up * dy;
        forward += Vec3(look.x / height, look.y / height, look.z / height);
    }
    if (g_mouseButtons & 2u) travel += right * dx + up * dy;
    if (g_mouseButtons & 4u)
    {
        travel += forward * (2 * dy);
        forward += Vec3(right.x * dx / height, right.y * dx / height, right.z * dx / height);
    }

    // 0.01 per pixel at the start step of 0.1.
    g_eye += travel * (g_step / 10);
    Vec3 unit;
    // A look step may turn the view straight up or down, where the next step
    // would have no right axis; that turn is refused.
    if (GoodDirection(forward, &unit))
    {
        g_lookAt = g_eye + forward;
        g_lastDirection = unit;
    }
    else
        g_lookAt = g_eye + g_lastDirection;
    g_up = Vec3(0, 1, 0);
    return true;
}

void ApplySpecialKey(int key)
{
    g_lookAt = g_eye + ViewDirection();
    if (key == VIEW_KEY_HOME) ResetView();
    if (key == VIEW_KEY_F1) g_showHelp = !g_showHelp;
}

void ResetView()
{
    g_eye = Vec3(0, 0, 0);
    g_lookAt = Vec3(0, 0, -1);
    g_up = Vec3(0, 1, 0);
    g_lastDirection = Vec3(0, 0, -1);
    g_fov = 60;
}

// The bounds of what the shown kinds draw: the whole scene's while every
// kind is shown. False when they draw nothing.
static bool ShownBounds(Vec3* lo, Vec3* hi)
{
    bool all = true;
    for (bool shown : g_kindShown)
        all &= shown;
    if (all)
    {
        *lo = g_sceneMin, *hi = g_sceneMax;
        return g_sceneBounded;
    }
    bool any = false;
    for (int k = 0; k < VIEW_KINDS; ++k)
    {
        if (!g_kindShown[k] || !g_kindBounded[k]) continue;
        const Vec3 &a = g_kindMin[k], &b = g_kindMax[k];
        *lo = any ? Vec3(std::min(lo->x, a.x), std::min(lo->y, a.y), std::min(lo->z, a.z)) : a;
        *hi = any ? Vec3(std::max(hi->x, b.x), std::max(hi->y, b.y), std::max(hi->z, b.z)) : b;
        any = true;
    }
    return any;
}

void FrameScene()
{
    Vec3 lo, hi;
    if (!ShownBounds(&lo, &hi)) return;
    Vec3 forward = ViewDirection();
    Vec3 right = Normalised(Cross(forward, g_up));
    Vec3 up = Cross(right, forward);
    double tanY = std::tan(g_fov * M_PI / 360.0);
    double aspect = g_winHeight > 0 ? (double)g_winWidth / g_winHeight : 1.0;
    double tanX = tanY * aspect;
    if (!(tanY > 0) || !(tanX > 0)) return;
    // A corner at lateral offsets x, y and depth d fits once the eye is back
    // by t with d + t >= |x| / tanX, |y| / tanY and the near distance.
    double back = 0;
    for (int i = 0; i < 8; ++i)
    {
        Vec3 corner(i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z);
        Vec3 d = corner - g_eye;
        double depth = Dot(d, forward);
        double need = std::fabs(Dot(d, right)) / tanX - depth;
        need = std::max(need, std::fabs(Dot(d, up)) / tanY - depth);
        need = std::max(need, (double)g_near - depth);
        back = std::max(back, need);
    }
    if (!std::isfinite(back)) return;
    g_eye = g_eye - forward * (float)back;
    g_lookAt = g_eye + forward;
}

void FlyStep()
{
    g_time += 1;
    double t = g_time, extent = g_sceneExtent;
    double px = extent * std::sin(0.03 * t), py = extent * std::sin(0.011 * t),
           pz = extent * std::cos(0.0301 * t);
    g_eye = Vec3((float)(0.9 * g_eye.x + 0.2 * px), (float)(0.9 * g_eye.y + 0.2 * py),
                 (float)(0.9 * g_eye.z + 0.2 * pz));
    g_lookAt = g_lookAt * 0.9f;
    ViewDirection(); // remembers the new direction while it is still good
}

std::string RecordPath(const char* dir, const std::string& name, int index)
{
    char number[24];
    snprintf(number, sizeof number, "-%04d.png", index);
    return std::string(dir) + name + number;
}
