# SPDX-License-Identifier: MIT
# Install rules: the shared library with its SONAME links and the static archive, the public
# headers, the CMake package (find_package(dazozeva) gives dazozeva::dazozeva and
# dazozeva::static, and dazozeva::cxx where {fmt} is found), the pkg-config files dazozeva.pc
# and dazozeva-static.pc, the man pages of man/, the licence and the changelog. With
# DAZOZEVA_INSTALL_SERVICE also the systemd unit (not enabled: nothing here runs systemctl)
# and the logrotate snippet. The programs install themselves from tools/.
include(CMakePackageConfigHelpers)

set(DAZOZEVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dazozeva)

install(TARGETS dazozeva dazozeva_static EXPORT dazozevaTargets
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

# The static archive's file names it by path, so that the linker cannot take the shared library
# of the same directory instead, and adds what the archive's C++ objects need when a C compiler
# links: the libraries the C++ compiler links by itself and the C compiler does not (libstdc++
# or libc++, whichever this compiler uses).
set(_dz_cxx_libs "")
foreach(_lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT _lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT _lib MATCHES "^-|/"
     AND NOT _lib IN_LIST _dz_cxx_libs)
    list(APPEND _dz_cxx_libs ${_lib})
  endif()
endforeach()
set(DAZOZEVA_PC_CXX_LIBS "")
foreach(_lib IN LISTS _dz_cxx_libs)
  string(APPEND DAZOZEVA_PC_CXX_LIBS " -l${_lib}")
endforeach()
set(DAZOZEVA_PC_STATIC_ARCHIVE "$<TARGET_FILE_NAME:dazozeva_static>")
# The archive needs the system libraries that the system layer names (on Windows, its socket
# library), and on Windows its users the define that keeps the header from declaring the
# functions as imported from the DLL.
set(DAZOZEVA_PC_STATIC_CFLAGS "")
set(DAZOZEVA_PC_STATIC_SYSLIBS "")
foreach(_lib IN LISTS DAZOZEVA_SYSTEM_LIBS)
  string(APPEND DAZOZEVA_PC_STATIC_SYSLIBS " -l${_lib}")
endforeach()
if(WIN32)
  set(DAZOZEVA_PC_STATIC_CFLAGS " -DDAZOZEVA_BUILDING")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/dazozeva-static.pc.in
  ${PROJECT_BINARY_DIR}/dazozeva-static.pc.gen @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dazozeva-static.pc
  INPUT ${PROJECT_BINARY_DIR}/dazozeva-static.pc.gen)
install(FILES ${PROJECT_BINARY_DIR}/dazozeva.pc ${PROJECT_BINARY_DIR}/dazozeva-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Man pages, mdoc sources installed as they are (man and mandoc render them).
foreach(_page dazozeva.3 dazozeva-ctl.1 dazozeva-log.cfg.5 dazozeva-logfile.5 dazozeva-server.8)
  string(REGEX MATCH "[0-9]$" _section ${_page})
  install(FILES ${PROJECT_SOURCE_DIR}/man/${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()

# The licence and what each version added, where a system keeps a package's documents.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The systemd unit and the logrotate snippet name the server by its absolute installed path, so
# they belong to installs into a fixed system prefix (the Debian package, /usr/local), not to a
# prefix that may be moved afterwards.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(_dz_service_default ON)
else()
  set(_dz_service_default OFF)
endif()
option(DAZOZEVA_INSTALL_SERVICE
  "Install the systemd unit and the logrotate snippet (for a fixed system prefix)"
  ${_dz_service_default})
set(DAZOZEVA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit goes, relative to the prefix or absolute")
if(DAZOZEVA_INSTALL_SERVICE AND NOT WIN32)
  # The unit of contrib/ as it stands, with the server's path of this install.
  file(READ ${PROJECT_SOURCE_DIR}/contrib/dazozeva-server.service _unit)
  string(REPLACE "/usr/local/bin/dazozeva-server" "${CMAKE_INSTALL_FULL_BINDIR}/dazozeva-server"
    _unit "${_unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/dazozeva-server.service "${_unit}")
  install(FILES ${PROJECT_BINARY_DIR}/dazozeva-server.service
    DESTINATION ${DAZOZEVA_SYSTEMD_UNIT_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/contrib/dazozeva-server.service)
  # /etc/logrotate.d for a /usr prefix (GNUInstallDirs gives /etc as its sysconfdir).
  set(DAZOZEVA_LOGROTATE_FILE "")
  if(EXISTS ${PROJECT_SOURCE_DIR}/contrib/logrotate/dazozeva)
    set(DAZOZEVA_LOGROTATE_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/dazozeva)
    install(FILES ${PROJECT_SOURCE_DIR}/contrib/logrotate/dazozeva
      DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
  endif()
endif()
