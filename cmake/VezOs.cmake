# What each system does its own way is picked in one way only. The code of one system sits in a
# folder named after it, beside the code the systems share:
#   <folder>/src/linux/, <folder>/src/windows/          that system's sources
#   <folder>/include/linux/, <folder>/include/windows/  headers only that system has (rare)
# and vez_os_code adds this build's folder to a target. VEZ_OS is that folder name.
#
# vez_os_code(<target>
#   [LINUX <file>...] [WINDOWS <file>...]            sources, relative to src/<os>/
#   [LINUX_LIBS <lib>...] [WINDOWS_LIBS <lib>...]    what those sources link, privately
#   [LINUX_HEADERS] [WINDOWS_HEADERS])               that system has headers in include/<os>/
#
# The operating-system layers (lib/platform/<layer>) are made this way, and so are the few places
# outside lib/platform whose own logic differs per system (docs/architecture.md lists them).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VEZ_OS linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VEZ_OS windows)
else()
  message(FATAL_ERROR "No system folder for ${CMAKE_SYSTEM_NAME}")
endif()

function(vez_os_code target)
  cmake_parse_arguments(OS "LINUX_HEADERS;WINDOWS_HEADERS" "" "LINUX;WINDOWS;LINUX_LIBS;WINDOWS_LIBS" ${ARGN})
  if(OS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vez_os_code(${target}): unknown arguments ${OS_UNPARSED_ARGUMENTS}")
  endif()
  string(TOUPPER ${VEZ_OS} os)
  foreach(file IN LISTS OS_${os})
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/${VEZ_OS}/${file})
  endforeach()
  if(OS_${os}_LIBS)
    target_link_libraries(${target} PRIVATE ${OS_${os}_LIBS})
  endif()
  if(OS_${os}_HEADERS)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include/${VEZ_OS})
  endif()
endfunction()
