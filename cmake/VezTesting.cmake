# vez_add_test(<name> LABEL <unit|netns|browser|desktop|wine> SOURCES ... LIBS ... [TIMEOUT s]
#              [RESOURCE_LOCK name])
# One GoogleTest executable; every test in it is registered with CTest under the label.
# netns tests need root (TUN, network namespaces); they skip themselves where that is absent.
# desktop tests need an X display ($DISPLAY); they skip themselves without one. Tests that share
# a RESOURCE_LOCK never run at the same time (desktop tests share the display's pointer and tray).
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
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock}
    # Parameter rows are named; the printed parameter bytes would only lengthen the test names.
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 30)
endfunction()
