# The Windows build's share of lib/base while that folder does not build for Windows whole: the
# same target, made of the sources that build for Windows (with their Windows forms). lib/base's
# file I/O and process runner are POSIX calls; once they build, these lines give way to the folder.
add_library(vez_base STATIC
  ${PROJECT_SOURCE_DIR}/lib/base/src/quoted_text.cpp
  ${PROJECT_SOURCE_DIR}/lib/base/src/utf8_text.cpp
  ${PROJECT_SOURCE_DIR}/lib/base/src/windows/utf8_code_points.cpp)
target_include_directories(vez_base PUBLIC ${PROJECT_SOURCE_DIR}/lib/base/include)
target_link_libraries(vez_base PUBLIC fmt::fmt)
