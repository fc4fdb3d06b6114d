#pragma once
// The consumer's own vector, under the same path as the engine's. It comes
// first on the consumer's include path: the engine's headers must not pick it
// up, and the consumer's own code must.
struct Vec3
{
    double x, y, z, w;
};
#define CONSUMER_OWN_VEC3 1
