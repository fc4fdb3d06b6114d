#include "app/App.h"

#if defined(__SANITIZE_ADDRESS__)
#define OCTREE_TEST_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OCTREE_TEST_LEAK_CHECKED 1
#endif
#endif

#ifdef OCTREE_TEST_LEAK_CHECKED
#include <cstring>
#include <dlfcn.h>
#include <link.h>

// The GL driver keeps allocations for the life of the process. The leak
// check's suppressions name its module, but the driver is unloaded at exit
// before the check runs, and its blocks then belong to no module at all.
// Loading it once more with RTLD_NODELETE keeps it mapped to the end.
static int PinDriver(struct dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name && strstr(info->dlpi_name, "/dri/"))
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

void PinGlDriverForLeakCheck()
{
    dl_iterate_phdr(PinDriver, nullptr);
}
#else
void PinGlDriverForLeakCheck() {}
#endif
