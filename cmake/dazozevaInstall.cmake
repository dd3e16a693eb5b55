# Install rules: library, header, programs, CMake package and pkg-config file.
install(TARGETS dazozeva
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
