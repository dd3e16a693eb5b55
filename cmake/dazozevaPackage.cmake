# SPDX-License-Identifier: MIT
# The Debian package, made by CPack from the install rules: `cpack -G DEB` in a build tree
# configured with -DCMAKE_INSTALL_PREFIX=/usr gives one package with the libraries, the
# header, the CMake and pkg-config files, the programs, the man pages, the systemd unit (not
# enabled) and the logrotate snippet. The package installs into the configured prefix, so the
# unit's path to the server and the files agree. .ci/deb-check installs it, uses it and removes
# it again.
set(CPACK_PACKAGE_NAME dazozeva)
set(CPACK_PACKAGE_VENDOR "The dazozeva authors")
set(CPACK_PACKAGE_CONTACT "The dazozeva authors <dazozeva@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "logging for the processes of one machine, through a loopback log server")
set(CPACK_PACKAGE_DESCRIPTION
  "A small C and C++ logging library: modules register a name and send records at five levels, \
set per module in a live-read log.cfg, as datagrams to a log server on 127.0.0.1:1977, which \
writes numbered entries into one file per module, with rotation. Holds the shared and static \
library, the header, CMake and pkg-config files, dazozeva-server and dazozeva-ctl, their man \
pages, a systemd unit (not enabled) and a logrotate snippet.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the binaries themselves (libc, the C++ runtime); the shlibs file and the
# ldconfig trigger make the shared library known to the loader and to packages built on it.
find_program(DAZOZEVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DAZOZEVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# What the package puts under /etc is the operator's to edit: kept over an upgrade and over a
# removal, gone only with a purge (dpkg -P).
if(DAZOZEVA_LOGROTATE_FILE)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${DAZOZEVA_LOGROTATE_FILE}\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
endif()

include(CPack)
