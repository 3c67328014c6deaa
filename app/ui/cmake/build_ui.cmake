# Builds the web UI with npm and checks that the output is exactly the three embedded page files.
# Run as: cmake -DNPM=<npm> -DUI_DIR=<app/ui> -P build_ui.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "vez_ui: ${UI_DIR}/node_modules is missing; run scripts/setup (npm ci) first")
endif()

execute_process(
  COMMAND "${NPM}" run build --silent
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vez_ui: npm run build failed (${result})")
endif()

set(expected index.html assets/index-e0e7f8c8.js assets/index-b4adbed7.css)
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${UI_DIR}/dist" "${UI_DIR}/dist/*")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  list(JOIN found ", " found_text)
  message(FATAL_ERROR
    "vez_ui: the UI build must yield exactly index.html, assets/index-e0e7f8c8.js and "
    "assets/index-b4adbed7.css, but dist holds: ${found_text}")
endif()
