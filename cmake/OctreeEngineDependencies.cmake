# The engine library's outside link dependencies, in one place. The build
# includes this file to find them, and the installed package includes it
# again, so that a project that finds the engine finds them too. There
# octree_engine_dependency() is find_dependency(); in the build it is
# find_package(... REQUIRED).
#
# To add a dependency: find it here with octree_engine_dependency() (for a
# library known only to pkg-config: octree_engine_dependency(PkgConfig), then
# pkg_check_modules(NAME REQUIRED IMPORTED_TARGET module)), link its target
# to `engine`, and name its pkg-config module below in ENGINE_PC_REQUIRES.
# The library is static, so a consumer links everything it links: every
# module is a public requirement, and plain `pkg-config --libs` is enough.
# The test install_consumer fails when a dependency is linked but not listed
# here.

# zlib: the gzip layer of the codec; geoimage/Codec.h includes zlib.h.
octree_engine_dependency(ZLIB)
# libdeflate (Debian: libdeflate-dev): compresses and decompresses the codec's
# gzip members; only the library's sources include it.
octree_engine_dependency(PkgConfig)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Threads: Save compresses independent gzip members on every core.
octree_engine_dependency(Threads)

set(ENGINE_PC_REQUIRES zlib libdeflate)
