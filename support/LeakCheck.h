#pragma once
// For sanitizer builds of the windowed programs and their tests.
//
// The GL driver keeps allocations for the life of the process, and the leak
// check at exit reports them. The suppressions (tests/lsan.supp) name the
// driver module, but the driver is unloaded before the check runs, which
// leaves its blocks with no module to match. Call this once a GL context
// exists: it marks every loaded driver as never unloaded. Does nothing in
// builds without AddressSanitizer.

namespace octree_engine
{
void KeepGlDriverForLeakCheck();

} // namespace octree_engine
