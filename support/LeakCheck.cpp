/*
 * Keeps each loaded module with "/dri/" in its path mapped until the process ends; without
 * AddressSanitizer the function is empty.
 */
#include "LeakCheck.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GL_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GL_LEAK_CHECKED 1
#endif

#ifdef GL_LEAK_CHECKED
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#endif

namespace octree_engine
{

#ifdef GL_LEAK_CHECKED
static int KeepDriver(struct dl_phdr_info* info, size_t, void*)
{
    // RTLD_NOLOAD loads nothing new: it only lets RTLD_NODELETE be added to a module already
    // present.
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

} // namespace octree_engine
