# SPDX-License-Identifier: MIT
# Install rules: the shared library with its SONAME links, the public header, the CMake package
# (find_package(dazozeva) gives dazozeva::dazozeva) and the pkg-config file dazozeva.pc. The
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

# pkg-config wants paths relative to ${prefix} where it can, so that a moved prefix still works
# with pkg-config --define-prefix; absolute install dirs are taken as they are.
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(DAZOZEVA_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(DAZOZEVA_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/dazozeva.pc.in ${PROJECT_BINARY_DIR}/dazozeva.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dazozeva.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
