# Precompiled headers for the translation units that use Asio and Beast.
#
# Asio, Beast, nlohmann-json, fmt and GoogleTest are header libraries whose parse is most of the
# compile time of every file that includes them. Their headers are precompiled once per build tree
# and kind of target, in a small target of their own, and every target that links Boost::headers
# (directly or through the libraries it links) reuses that one precompiled header:
#
#   vez_pch_library   for the libraries (position-independent code, as every library here)
#   vez_pch_test      for the test programs (those that link GoogleTest): its headers as well
#   vez_pch_program   for the other programs (the client, the test helpers, the fuzz harnesses)
#
# A precompiled header holds only where it is compiled with the same language options as its
# users (clang refuses one made for a library in a program: -fPIC against -fPIE), so the two kinds
# have a host each; the build type, sanitizers and other flags are the tree's own and so the same.
# A file that uses none of these headers loses next to nothing by it (the header is read lazily).
#
# VEZ_PRECOMPILED_HEADERS=OFF turns it off (to check that every file includes what it uses). It is
# off by default in a tree compiled through ccache, which would not cache the files that use a
# precompiled header (without settings of its own), and whose warm cache is quicker still.
#
#   vez_precompile_headers()   once, at the end of the top-level CMakeLists.txt
set(_vez_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(_vez_pch_default OFF)
endif()
option(VEZ_PRECOMPILED_HEADERS "Precompile the Asio, Beast, JSON, fmt and GoogleTest headers" ${_vez_pch_default})

set(VEZ_PCH_HEADERS
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/address.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp>
  <boost/asio/post.hpp>
  <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>
  <boost/beast/core.hpp>
  <boost/beast/http.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h>)
set(VEZ_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# Adds to `out` the targets that `target` links, and theirs, once each.
function(_vez_pch_link_closure target out)
  set(seen ${${out}})
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    if(NOT TARGET ${t})
      # An imported target of another folder (its options are not known here) shows as "?name".
      if(t MATCHES "::")
        list(APPEND seen "?${t}")
      endif()
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l IN LISTS links)
      if(l MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")  # a static library's private links
        list(APPEND todo ${CMAKE_MATCH_1})
      elseif(NOT l MATCHES "^\\$<")  # other generator expressions are left out
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The targets defined in `dir` and below it.
function(_vez_pch_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vez_pch_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vez_precompile_headers)
  if(NOT VEZ_PRECOMPILED_HEADERS)
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/precompiled)
  # Written only when they change, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${dir}/library.cpp CONTENT "// Only the precompiled header is made from this target.\n")
  file(CONFIGURE OUTPUT ${dir}/program.cpp
       CONTENT "// Only the precompiled header is made from this target.\nint main() { return 0; }\n")
  set(libs Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
  add_library(vez_pch_library STATIC ${dir}/library.cpp)
  target_link_libraries(vez_pch_library PRIVATE ${libs})
  target_precompile_headers(vez_pch_library PRIVATE ${VEZ_PCH_HEADERS})
  add_executable(vez_pch_program ${dir}/program.cpp)
  target_link_libraries(vez_pch_program PRIVATE ${libs})
  target_precompile_headers(vez_pch_program PRIVATE ${VEZ_PCH_HEADERS})
  add_executable(vez_pch_test ${dir}/program.cpp)
  target_link_libraries(vez_pch_test PRIVATE ${libs} GTest::gtest GTest::gmock)
  target_precompile_headers(vez_pch_test PRIVATE ${VEZ_PCH_HEADERS} ${VEZ_PCH_TEST_HEADERS})
  if(VEZ_TEST_OPTIMIZATION_FLAGS)
    # The test programs' optimisation (cmake/VezBuildCost.cmake), so their header is made as they are.
    target_compile_options(vez_pch_test PRIVATE ${VEZ_TEST_OPTIMIZATION_FLAGS})
  endif()

  get_target_property(base_options vez_pch_library COMPILE_OPTIONS)
  if(NOT base_options)
    set(base_options)
  endif()

  _vez_pch_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^vez_pch_(library|program|test)$")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp(;|$)")
      continue()
    endif()
    set(closure)
    _vez_pch_link_closure(${t} closure)
    if(NOT "Boost::headers" IN_LIST closure)
      continue()
    endif()
    # Compile options of its own or from what it links (GTK's -pthread, say) may change the
    # language options; such a target keeps its plain compile, as one that links an imported
    # target of another folder, whose options are not known here. Warnings and definitions
    # change nothing.
    if(closure MATCHES "(^|;)\\?")
      continue()
    endif()
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(NOT options)
      set(options)
    endif()
    list(REMOVE_ITEM options ${base_options})
    if(type STREQUAL "EXECUTABLE" AND "GTest::gtest" IN_LIST closure AND VEZ_TEST_OPTIMIZATION_FLAGS)
      # vez_pch_test is compiled with the test programs' optimisation: a program that links
      # GoogleTest without it (one not made by vez_add_test) keeps its plain compile.
      set(missing ${VEZ_TEST_OPTIMIZATION_FLAGS})
      list(REMOVE_ITEM missing ${options})
      if(missing)
        continue()
      endif()
      list(REMOVE_ITEM options ${VEZ_TEST_OPTIMIZATION_FLAGS})
    endif()
    foreach(c IN LISTS closure)
      get_target_property(more ${c} INTERFACE_COMPILE_OPTIONS)
      if(more)
        list(APPEND options ${more})
      endif()
    endforeach()
    list(FILTER options EXCLUDE REGEX "^-[WD]")
    if(options)
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      if("GTest::gtest" IN_LIST closure)
        target_precompile_headers(${t} REUSE_FROM vez_pch_test)
      else()
        target_precompile_headers(${t} REUSE_FROM vez_pch_program)
      endif()
    else()
      target_precompile_headers(${t} REUSE_FROM vez_pch_library)
    endif()
  endforeach()
endfunction()
