# The libraries of the Windows build, under the same target names as the Linux build's packages:
# the cross-built ones from the prefixes that scripts/setup-windows made (named by
# ${VEZ_MINGW_ROOT}/prefixes.cmake, read by the toolchain file), the header-only ones from their
# Debian headers, each folder exposed alone.
if(NOT DEFINED VEZ_MINGW_HEADERS OR NOT EXISTS "${VEZ_MINGW_HEADERS}")
  message(FATAL_ERROR "The Windows libraries are not there: run scripts/setup-windows first")
endif()

find_package(Threads REQUIRED)

# Boost (Asio and the other header-only parts) and nlohmann-json in header-only form; fmt from its
# headers with its compiled part built here once (windows-fmt.cpp).
add_library(vez_mingw_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(vez_mingw_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${VEZ_MINGW_HEADERS}")
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_LINK_LIBRARIES "vez_mingw_headers;ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_LINK_LIBRARIES vez_mingw_headers)
add_library(vez_mingw_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/windows-fmt.cpp)
target_link_libraries(vez_mingw_fmt PUBLIC vez_mingw_headers)
add_library(fmt::fmt ALIAS vez_mingw_fmt)

# libsodium, static.
add_library(PkgConfig::SODIUM STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION "${VEZ_MINGW_SODIUM_PREFIX}/lib/libsodium.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VEZ_MINGW_SODIUM_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
  INTERFACE_LINK_LIBRARIES advapi32)

# OpenSSL 3, static, with what it needs of Windows.
set(OPENSSL_ROOT_DIR "${VEZ_MINGW_OPENSSL_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32)

# GoogleTest and GMock, static.
find_package(GTest REQUIRED CONFIG)

# Brotli (the decoder and what it shares with the encoder), static, for the embedded page files.
if(NOT DEFINED VEZ_MINGW_BROTLI_PREFIX OR NOT EXISTS "${VEZ_MINGW_BROTLI_PREFIX}/lib/libbrotlidec.a")
  message(FATAL_ERROR "Brotli for Windows is not there: run scripts/setup-windows again")
endif()
add_library(vez_mingw_brotlicommon STATIC IMPORTED GLOBAL)
set_target_properties(vez_mingw_brotlicommon PROPERTIES
  IMPORTED_LOCATION "${VEZ_MINGW_BROTLI_PREFIX}/lib/libbrotlicommon.a")
add_library(PkgConfig::BROTLI STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::BROTLI PROPERTIES
  IMPORTED_LOCATION "${VEZ_MINGW_BROTLI_PREFIX}/lib/libbrotlidec.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VEZ_MINGW_BROTLI_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES vez_mingw_brotlicommon)
# The encoder, for the tests that make Brotli streams of their own.
add_library(vez_mingw_brotlienc STATIC IMPORTED GLOBAL)
set_target_properties(vez_mingw_brotlienc PROPERTIES
  IMPORTED_LOCATION "${VEZ_MINGW_BROTLI_PREFIX}/lib/libbrotlienc.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VEZ_MINGW_BROTLI_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES vez_mingw_brotlicommon)
