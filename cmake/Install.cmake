# What `cmake --install` puts where (GNUInstallDirs): the programs in bin/,
# the engine library in lib/, its headers under include/octree-engine/, the
# CMake package OctreeEngine in lib/cmake/OctreeEngine/ (imported target
# OctreeEngine::engine) and octree-engine.pc in lib/pkgconfig/. Both package
# descriptions are relocatable: they find the prefix from where they lie.
# Two components: `programs`, and `development` (library, headers, package
# files), so `cmake --install build --component development` installs the
# library alone.
include(CMakePackageConfigHelpers)

set(ENGINE_PROGRAMS geoimage-tool)
if(OCTREE_ENGINE_PROGRAMS)
  list(APPEND ENGINE_PROGRAMS octree-test visdump-viewer octree-bench)
endif()
install(TARGETS ${ENGINE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

set(ENGINE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OctreeEngine)
install(TARGETS engine EXPORT OctreeEngineTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT OctreeEngineTargets NAMESPACE OctreeEngine:: DESTINATION ${ENGINE_CMAKE_DIR}
        COMPONENT development)

# A library built with the sanitizers calls into their run-time: whoever
# links an installed sanitizer build must link that run-time too.
set(ENGINE_PC_LIBS "")
if(OCTREE_ENGINE_SANITIZE OR OCTREE_ENGINE_FUZZ)
  target_link_options(engine INTERFACE "$<INSTALL_INTERFACE:-fsanitize=address;-fsanitize=undefined>")
  set(ENGINE_PC_LIBS "-fsanitize=address -fsanitize=undefined")
endif()

configure_package_config_file(cmake/OctreeEngineConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/OctreeEngineConfig.cmake
  INSTALL_DESTINATION ${ENGINE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/OctreeEngineConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/OctreeEngineConfig.cmake
  ${PROJECT_BINARY_DIR}/package/OctreeEngineConfigVersion.cmake
  cmake/OctreeEngineDependencies.cmake
  DESTINATION ${ENGINE_CMAKE_DIR} COMPONENT development)

# pkg-config: the prefix relative to the .pc file, so the tree can move.
file(RELATIVE_PATH ENGINE_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" ENGINE_PC_TO_PREFIX "${ENGINE_PC_TO_PREFIX}")
list(JOIN ENGINE_PC_REQUIRES ", " ENGINE_PC_REQUIRES)
configure_file(cmake/octree-engine.pc.in ${PROJECT_BINARY_DIR}/package/octree-engine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/octree-engine.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
