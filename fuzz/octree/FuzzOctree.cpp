// Fuzz target: a program of octree operations checked step by step against
// the reference model of OctreeFuzz.h.
#include "OctreeFuzz.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string failure;
    if (!octree_fuzz::Program(data, size).Run(failure))
    {
        fprintf(stderr, "octree differs from the model: %s\n", failure.c_str());
        abort();
    }
    return 0;
}
