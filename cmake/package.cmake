# SPDX-License-Identifier: MIT
# Debian packages, built by CPack from the install components:
#   libmalloc-internal0           the library's versioned shared object
#   libmalloc-internal-standins0  the stand-ins' versioned shared object
#   libmalloc-internal-dev        headers, unversioned links, CMake package,
#                                 pkg-config files
# Shared-library dependencies are computed by dpkg-shlibdeps, and each
# runtime package carries a shlibs file, so packages built against it get
# theirs computed too. The `package` workflow preset builds them.
set(MALLOC_INTERNAL_DEB_RELEASE 1)
set(MALLOC_INTERNAL_DEB_VERSION ${PROJECT_VERSION}-${MALLOC_INTERNAL_DEB_RELEASE})
set(_deb_runtime libmalloc-internal${PROJECT_VERSION_MAJOR})
set(_deb_standins libmalloc-internal-standins${PROJECT_VERSION_MAJOR})
set(_deb_dev libmalloc-internal-dev)

# What Debian asks of every binary package: a copyright file and a
# changelog, compressed as it wants them (no name, no time stamp, -9).
set(_deb_doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc)
file(MAKE_DIRECTORY ${_deb_doc})
find_program(GZIP_EXECUTABLE gzip REQUIRED)
execute_process(
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  OUTPUT_FILE ${_deb_doc}/changelog.Debian.gz
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
foreach(pair runtime:${_deb_runtime} standins:${_deb_standins} development:${_deb_dev})
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  # Only in packages: a plain `cmake --install` leaves them out.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${_deb_doc}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME malloc-internal)
set(CPACK_PACKAGE_VENDOR "The libmalloc_internal developers")
set(CPACK_PACKAGE_CONTACT "The libmalloc_internal developers <malloc-internal@packages.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian packages install under /usr, whatever prefix the build was
# configured with: everything installed finds its place from its own.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime standins development)

set(CPACK_DEBIAN_PACKAGE_RELEASE ${MALLOC_INTERNAL_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE malloc-internal)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The first line of each description is its synopsis. CPack would put the
# project's summary in front of every package's description unless the
# summary is its own default, so it is set to that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
# The dynamic linker's cache is refreshed by a trigger, once per dpkg run.
# CPack would also write postinst and postrm scripts that call ldconfig
# themselves; scripts of the packages' own, which do nothing, take their
# place.
set(_deb_triggers ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
                  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_deb_triggers})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "low-level memory allocator over anonymous mappings
LowLevelAlloc gives libraries memory where malloc cannot be called: in
malloc hooks, before main, and in signal handlers. It maps memory straight
from the system, needs no start-up code, and reports misuse and damage
through a raw logger of its family.

This package holds the shared library. A process that loads it must also
hold a spin lock and a raw logger of the same family.")

set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME ${_deb_standins})
set(CPACK_DEBIAN_STANDINS_PACKAGE_CONTROL_EXTRA ${_deb_triggers})
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
  "stand-in spin lock and raw logger for libmalloc-internal
LowLevelAlloc calls a spin lock and a raw logger that it does not contain.
This package holds small implementations of both, for tests, examples and
programs that have no others: a futex-based spin lock and a logger that
writes to standard error.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${_deb_dev})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime standins)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "low-level memory allocator over anonymous mappings - development files
LowLevelAlloc gives libraries memory where malloc cannot be called: in
malloc hooks, before main, and in signal handlers.

This package holds the headers, the CMake package (find_package
malloc_internal) and the pkg-config files.")

include(CPack)
