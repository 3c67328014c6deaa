# Settings that make a whole-tree build cheaper, for the test runs (scripts/test,
# scripts/sanitizer-build) that build every tree afresh on a machine with few cores. Both are off
# by default: a developer's tree keeps full debug information and one object per source file.
#
# VEZ_DEBUG_INFO=lines: line tables only (-gline-tables-only) in place of full debug information.
#   Sanitizer reports, crash backtraces and profilers still show function, file and line; what is
#   lost is a debugger's view of variables and types. Full DWARF for Asio's and Beast's templates
#   is a large part of each object file's compile and of every link.
# VEZ_UNITY_BUILD=ON: each target's sources are compiled a few at a time as one translation unit
#   (CMAKE_UNITY_BUILD, VEZ_UNITY_BATCH_SIZE files each): the templates that the files of one target
#   share (Asio's operations, JSON, GoogleTest's) are instantiated and optimised once per batch
#   instead of once per file. Sources that cannot share a unit are marked SKIP_UNITY_BUILD_INCLUSION
#   where they are added, with the reason.
# VEZ_TEST_LABELS_BUILT=<label>...: only the test programs of these labels are part of a build of
#   everything; the others stay targets, built when named. The sanitizer tree of scripts/test runs
#   only the unit tests, so it builds only those (with every library, helper program and harness).
# VEZ_TEST_OPTIMIZATION=<flags>: the test programs' own sources compiled with these flags after the
#   build type's (scripts/test gives -O0). The product's libraries and programs that the tests run
#   keep the build type's optimisation; the test bodies with their GoogleTest and GMock templates,
#   two thirds of a tree's compile time at -O2, take less than half of it at -O0 (-O1 saves little:
#   clang's -O1 runs most of the optimiser), and the unit tests run as fast. Empty: the build
#   type's flags for every source.
set(VEZ_DEBUG_INFO full CACHE STRING "Debug information: full (-g) or lines (-gline-tables-only)")
set_property(CACHE VEZ_DEBUG_INFO PROPERTY STRINGS full lines)
if(VEZ_DEBUG_INFO STREQUAL "lines")
  # After the build type's -g on the command line, so this one holds.
  add_compile_options(-gline-tables-only)
elseif(NOT VEZ_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VEZ_DEBUG_INFO is full or lines, not ${VEZ_DEBUG_INFO}")
endif()

option(VEZ_UNITY_BUILD "Compile each target's sources in batches (unity build)" OFF)
set(VEZ_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
if(VEZ_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VEZ_UNITY_BATCH_SIZE})
endif()

set(VEZ_TEST_LABELS_BUILT "" CACHE STRING
  "Labels whose test programs a build of everything makes (empty: every test program)")

set(VEZ_TEST_OPTIMIZATION "" CACHE STRING
  "Compile flags for the test programs' own sources in place of the build type's optimisation (empty: the build type's)")
separate_arguments(VEZ_TEST_OPTIMIZATION_FLAGS UNIX_COMMAND "${VEZ_TEST_OPTIMIZATION}")
