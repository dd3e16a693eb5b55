# SPDX-License-Identifier: MIT
# The modules of src/, one object library each, so that the build holds the layout: a module's
# sources see the public header, the module's own headers and the headers of the modules it
# declares with DEPENDS, and nothing else. An include against the allowed direction (say, of
# logsrv/logsrv.h from src/log) then fails to compile with "No such file or directory".
#
# Sources include other modules' headers as "module/header.h", so the include root of module M
# is a directory of the build tree that holds only a link named M to src/M: the whole of src/ is
# never on a module's include path.
#
# dazozeva_add_module(NAME SOURCES src... [DEPENDS module...] [PUBLIC_DEPENDS module...])
#   DEPENDS: modules that M's sources include; PUBLIC_DEPENDS: modules that M's own headers
#   include, so whoever includes M's headers sees them too.
# The targets are dazozeva_mod_NAME; the global property DAZOZEVA_MODULE_TARGETS lists them in
# the order they were added, for the library targets made from their objects.
function(dazozeva_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPENDS;PUBLIC_DEPENDS" ${ARGN})
  set(_root ${PROJECT_BINARY_DIR}/module-include/${name})
  file(MAKE_DIRECTORY ${_root})
  if(NOT IS_SYMLINK ${_root}/${name})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${_root}/${name} SYMBOLIC RESULT _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dazozeva: cannot link ${_root}/${name} to src/${name}: ${_rc}")
    endif()
  endif()

  set(_target dazozeva_mod_${name})
  add_library(${_target} OBJECT ${M_SOURCES})
  set_target_properties(${_target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${_target} PUBLIC
    $<BUILD_INTERFACE:${_root}> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_definitions(${_target} PRIVATE DAZOZEVA_BUILDING _GNU_SOURCE)
  target_link_libraries(${_target} PUBLIC Threads::Threads)
  foreach(_dep IN LISTS M_DEPENDS)
    target_link_libraries(${_target} PRIVATE dazozeva_mod_${_dep})
  endforeach()
  foreach(_dep IN LISTS M_PUBLIC_DEPENDS)
    target_link_libraries(${_target} PUBLIC dazozeva_mod_${_dep})
  endforeach()
  dazozeva_set_warnings(${_target})
  dazozeva_set_sanitizers(${_target})
  set_property(GLOBAL APPEND PROPERTY DAZOZEVA_MODULE_TARGETS ${_target})
endfunction()
