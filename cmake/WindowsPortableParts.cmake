# The Windows build's share of lib/base and lib/domain while those folders do not build for Windows
# whole: the same targets, made of the sources that build for Windows as they are. lib/base's UTF-8
# checks are ICU (as is lib/domain's host-name normalisation, which the routing table uses); once
# they build, these lines give way to the folders themselves.
set(vez_base_src ${PROJECT_SOURCE_DIR}/lib/base/src)
add_library(vez_base STATIC
  ${vez_base_src}/quoted_text.cpp
  ${vez_base_src}/file_descriptor.cpp
  ${vez_base_src}/file_io.cpp
  ${vez_base_src}/windows/file_io.cpp
  ${vez_base_src}/windows/program_runner.cpp
  ${vez_base_src}/windows_command_line.cpp
  ${vez_base_src}/outside_json.cpp)
target_include_directories(vez_base PUBLIC ${PROJECT_SOURCE_DIR}/lib/base/include)
target_link_libraries(vez_base PUBLIC fmt::fmt nlohmann_json::nlohmann_json PRIVATE bcrypt advapi32)

add_library(vez_domain STATIC
  ${PROJECT_SOURCE_DIR}/lib/domain/src/errors.cpp
  ${PROJECT_SOURCE_DIR}/lib/domain/src/vpn_ip.cpp
  ${PROJECT_SOURCE_DIR}/lib/domain/src/peer_id.cpp
  ${PROJECT_SOURCE_DIR}/lib/domain/src/monotonic_clock.cpp)
target_include_directories(vez_domain PUBLIC ${PROJECT_SOURCE_DIR}/lib/domain/include)
target_link_libraries(vez_domain PUBLIC fmt::fmt Boost::headers PRIVATE vez_base PkgConfig::SODIUM)
