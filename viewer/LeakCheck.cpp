#include "viewer/Viewer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIEWER_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VIEWER_LEAK_CHECKED 1
#endif

#ifdef VIEWER_LEAK_CHECKED
#include <cstring>
#include <dlfcn.h>
#include <link.h>

// The GL stack keeps allocations for the life of the process, and the leak
// check at exit reports them. The suppressions name the driver module, but
// the driver is unloaded before the check runs, which leaves its blocks with
// no module to match. Marking every loaded driver as never-unloaded keeps the
// names.
static int KeepDriver(struct dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name && strstr(info->dlpi_name, "/dri/"))
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

void KeepGlDriverForLeakCheck()
{
    dl_iterate_phdr(KeepDriver, nullptr);
}
#else
void KeepGlDriverForLeakCheck() {}
#endif
