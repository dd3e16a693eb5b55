# SPDX-License-Identifier: MIT
# Install rules: the shared library with its SONAME links, the public header, the CMake package
# (find_package(dazozeva) gives dazozeva::dazozeva, and dazozeva::cxx where {fmt} is found) and the pkg-config file dazozeva.pc. The
# programs install themselves from tools/.
include(CMakePackageConfigHelpers)

set(DAZOZEVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dazozeva)

install(TARGETS dazozeva EXPORT dazozevaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT dazozevaTargets
  NAMESPACE dazozeva::
  FILE dazozevaTargets.cmake
  DESTINATION ${DAZOZEVA_CMAKE_DIR})

# The C++ interface in an export file of its own, which the package loads only where the
# consumer finds {fmt} too: without it, the C library is found as before and dazozeva::cxx is
# simply absent.
if(TARGET dazozeva_cxx)
  install(FILES include/dazozeva.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(TARGETS dazozeva_cxx EXPORT dazozevaCxxTargets)
  install(EXPORT dazozevaCxxTargets
    NAMESPACE dazozeva::
    FILE dazozevaCxxTargets.cmake
    DESTINATION ${DAZOZEVA_CMAKE_DIR})
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dazozevaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dazozevaConfig.cmake
  INSTALL_DESTINATION ${DAZOZEVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dazozevaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/dazozevaConfig.cmake
  ${PROJECT_BINARY_DIR}/dazozevaConfigVersion.cmake
  DESTINATION ${DAZOZEVA_CMAKE_DIR})

# dazozeva.pc finds its prefix from its own place (${pcfiledir}, which pkg-config sets to the
# directory the file was read from), so it stays right for `cmake --install --prefix OTHER`
# and for a prefix moved as a whole. That needs the install dirs relative to the prefix; an
# absolute CMAKE_INSTALL_LIBDIR pins the file to the configured prefix instead.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DAZOZEVA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # One ".." for each name of LIBDIR/pkgconfig leads from the file back to the prefix.
  set(DAZOZEVA_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" _names "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(_name IN LISTS _names)
    if(NOT _name STREQUAL "" AND NOT _name STREQUAL ".")
      string(APPEND DAZOZEVA_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(DAZOZEVA_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(DAZOZEVA_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/dazozeva.pc.in ${PROJECT_BINARY_DIR}/dazozeva.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dazozeva.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
