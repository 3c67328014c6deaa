# vez_add_test(<name> LABEL <unit|netns|browser|desktop|wine> SOURCES ... LIBS ... [TIMEOUT s]
#              [RESOURCE_LOCK name])
# One GoogleTest executable; every test in it is registered with CTest under the label.
# netns tests need root (TUN, network namespaces); they skip themselves where that is absent.
# desktop tests need an X display ($DISPLAY); they skip themselves without one. Tests that share
# a RESOURCE_LOCK never run at the same time (desktop tests share the display's pointer and tray).
# Under Wine (the Windows build) the prefix is made once, before any test program is run to list
# its tests, so that several first runs do not race to make it.
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_custom_command(OUTPUT ${VEZ_WINE_PREFIX}/.vez-ready
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
    # Windows without a display: Wine's null graphics driver makes the shell's real windows,
    # menus and messages, off screen. It is chosen here, before any test starts the prefix's
    # desktop process, which keeps the driver it started with.
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
    COMMAND ${VEZ_WINE_ENV} /usr/bin/wineserver --wait
    COMMAND ${CMAKE_COMMAND} -E touch ${VEZ_WINE_PREFIX}/.vez-ready
    COMMENT "Making the Wine prefix for the tests"
    VERBATIM)
  add_custom_target(vez_wine_prefix DEPENDS ${VEZ_WINE_PREFIX}/.vez-ready)
  # One Wine server for the whole test run (cmake/wine-session says why): every Wine test needs the
  # fixture, which starts it before the first and ends it after the last.
  add_test(NAME wine_session_start COMMAND ${VEZ_WINE_ENV} ${PROJECT_SOURCE_DIR}/cmake/wine-session start)
  add_test(NAME wine_session_stop COMMAND ${VEZ_WINE_ENV} ${PROJECT_SOURCE_DIR}/cmake/wine-session stop)
  set_tests_properties(wine_session_start PROPERTIES LABELS wine FIXTURES_SETUP wine_session TIMEOUT 120)
  set_tests_properties(wine_session_stop PROPERTIES LABELS wine FIXTURES_CLEANUP wine_session TIMEOUT 60)
  set(VEZ_WINE_TEST_PROPERTIES FIXTURES_REQUIRED wine_session)
endif()

# A test program's own sources take the test programs' optimisation (VEZ_TEST_OPTIMIZATION,
# cmake/VezBuildCost.cmake); every program that links GoogleTest is made so, by vez_add_test or
# by this where a test is registered another way.
function(vez_compile_as_test_program target)
  if(VEZ_TEST_OPTIMIZATION_FLAGS)
    target_compile_options(${target} PRIVATE ${VEZ_TEST_OPTIMIZATION_FLAGS})
  endif()
endfunction()

function(vez_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(WIN32)
    set(T_LABEL wine)  # every test of the Windows build runs under Wine
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(VEZ_TEST_LABELS_BUILT AND NOT T_LABEL IN_LIST VEZ_TEST_LABELS_BUILT)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)  # cmake/VezBuildCost.cmake
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vez_compile_as_test_program(${name})
  # The tests' header-only helpers (vez/test_support/...) are open to every test.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  if(TARGET vez_wine_prefix)
    add_dependencies(${name} vez_wine_prefix)
  endif()
  set(lock)
  if(T_RESOURCE_LOCK)
    # Tests that share a lock run one after another: started first (a higher COST), that chain
    # runs beside the other tests instead of alone at the end of the run, where a fresh tree
    # (without ctest's timings of an earlier run) would put it.
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK} COST 1000)
  endif()
  set(discovery_timeout 30)
  if(WIN32)
    set(discovery_timeout 90)  # a Wine start on a loaded machine
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock} ${VEZ_WINE_TEST_PROPERTIES}
    # Parameter rows are named; the printed parameter bytes would only lengthen the test names.
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT ${discovery_timeout})
endfunction()
