# SPDX-License-Identifier: MIT
# Install rules: the library and its headers, the stand-ins as a target of
# their own, a CMake package and pkg-config files.
include(CMakePackageConfigHelpers)

set(MALLOC_INTERNAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/malloc_internal)

# Three components, as a distribution splits them: the versioned shared
# object of the library (runtime), that of the stand-ins (standins), and
# everything a build needs (development: headers, the unversioned links, the
# CMake package and the pkg-config files).
set_target_properties(malloc_internal_support_headers PROPERTIES EXPORT_NAME support_headers)
install(TARGETS malloc_internal
  EXPORT malloc_internal_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS malloc_internal_standins
  EXPORT malloc_internal_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT standins NAMELINK_COMPONENT development)
install(TARGETS malloc_internal_support_headers
  EXPORT malloc_internal_targets COMPONENT development)

# The allocator's interface and the runner it exports; the interfaces of the
# outside components, for whoever provides them.
install(FILES base/internal/low_level_alloc.h base/internal/call_once.h
  DESTINATION ${MALLOC_INTERNAL_INSTALL_INCLUDEDIR}/base/internal
  COMPONENT development)
install(FILES support/log_severity.h support/raw_logging.h support/spinlock.h
              support/spinlock_wait.h
  DESTINATION ${MALLOC_INTERNAL_INSTALL_INCLUDEDIR}/support
  COMPONENT development)

install(EXPORT malloc_internal_targets
  NAMESPACE malloc_internal::
  FILE malloc_internal-targets.cmake
  DESTINATION ${MALLOC_INTERNAL_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/malloc_internal-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/malloc_internal-config.cmake
  INSTALL_DESTINATION ${MALLOC_INTERNAL_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/malloc_internal-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/malloc_internal-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/malloc_internal-config-version.cmake
  DESTINATION ${MALLOC_INTERNAL_CMAKE_DIR} COMPONENT development)

# Relocatable pkg-config files: the prefix is found from the file's own place.
file(RELATIVE_PATH MALLOC_INTERNAL_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc malloc_internal malloc_internal_standins)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()
