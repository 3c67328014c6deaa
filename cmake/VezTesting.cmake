# vez_add_test(<name> LABEL <unit|netns|browser> SOURCES ... LIBS ... [TIMEOUT s])
# One GoogleTest executable; every test in it is registered with CTest under the label.
# netns tests need root (TUN, network namespaces); they skip themselves where that is absent.
function(vez_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    # Parameter rows are named; the printed parameter bytes would only lengthen the test names.
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 30)
endfunction()
