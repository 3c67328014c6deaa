# The Windows build's share of lib/base and lib/domain while those folders do not build for Windows
# whole: the same targets, made of the sources that build for Windows as they are. lib/base's file
# I/O and process runner are POSIX calls and its UTF-8 checks ICU (as is lib/domain's host-name
# normalisation, which the routing table uses); once they build, these lines give way to the
# folders themselves.
add_library(vez_base STATIC ${PROJECT_SOURCE_DIR}/lib/base/src/quoted_text.cpp)
target_include_directories(vez_base PUBLIC ${PROJECT_SOURCE_DIR}/lib/base/include)
target_link_libraries(vez_base PUBLIC fmt::fmt)

add_library(vez_domain STATIC
  ${PROJECT_SOURCE_DIR}/lib/domain/src/errors.cpp
  ${PROJECT_SOURCE_DIR}/lib/domain/src/vpn_ip.cpp
  ${PROJECT_SOURCE_DIR}/lib/domain/src/peer_id.cpp
  ${PROJECT_SOURCE_DIR}/lib/domain/src/monotonic_clock.cpp)
target_include_directories(vez_domain PUBLIC ${PROJECT_SOURCE_DIR}/lib/domain/include)
target_link_libraries(vez_domain PUBLIC fmt::fmt Boost::headers PRIVATE vez_base PkgConfig::SODIUM)
