// The process's environment variables on Windows: a variable set here is seen by the system's
// block (what the web view and child processes read) and by the C runtime's copy (std::getenv,
// which the rest of the program reads), in UTF-8 both ways.
#include "vez/platform/process_environment.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

std::optional<std::wstring> system_block_value(const wchar_t* name) {
  std::wstring value(1024, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(length);
  return value;
}

TEST(ProcessEnvironment, ASetVariableIsSeenByTheSystemAndByTheCRuntime) {
  ASSERT_TRUE(set_environment_variable("VEZ_TEST_PLAIN", "https://vpn.example"));
  EXPECT_EQ(system_block_value(L"VEZ_TEST_PLAIN"), L"https://vpn.example");
  ASSERT_NE(std::getenv("VEZ_TEST_PLAIN"), nullptr);
  EXPECT_STREQ(std::getenv("VEZ_TEST_PLAIN"), "https://vpn.example");
  EXPECT_EQ(environment_variable("VEZ_TEST_PLAIN"), "https://vpn.example");

  // Replaced, in both.
  ASSERT_TRUE(set_environment_variable("VEZ_TEST_PLAIN", "second"));
  EXPECT_EQ(system_block_value(L"VEZ_TEST_PLAIN"), L"second");
  EXPECT_STREQ(std::getenv("VEZ_TEST_PLAIN"), "second");
}

TEST(ProcessEnvironment, TextOutsideAsciiIsUtf8BothWays) {
  const std::string value = "Z\xC3\xBCrich \xE2\x98\x83 \xF0\x9F\x98\x80";  // Zürich, a snowman, an emoji
  ASSERT_TRUE(set_environment_variable("VEZ_TEST_TEXT", value));
  EXPECT_EQ(system_block_value(L"VEZ_TEST_TEXT"), win32::wide_from_utf8(value));
  EXPECT_EQ(environment_variable("VEZ_TEST_TEXT"), value);

  // A value set by someone else with a lone surrogate is no text.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VEZ_TEST_BROKEN", L"a\xD800z"));
  EXPECT_EQ(environment_variable("VEZ_TEST_BROKEN"), std::nullopt);
}

TEST(ProcessEnvironment, UnsetAndLongValues) {
  EXPECT_EQ(environment_variable("VEZ_TEST_NEVER_SET"), std::nullopt);
  const std::string long_value(5000, 'x');  // longer than the first buffer
  ASSERT_TRUE(set_environment_variable("VEZ_TEST_LONG", long_value));
  EXPECT_EQ(environment_variable("VEZ_TEST_LONG"), long_value);
}

TEST(ProcessEnvironment, NamesAndValuesTheSystemWouldMisreadAreRefused) {
  struct Case {
    const char* name;
    std::string_view variable;
    std::string_view value;
  };
  using namespace std::string_view_literals;
  for (const Case& c : {Case{"empty name", "", "x"}, Case{"equals sign in the name", "VEZ_A=B", "x"},
                        Case{"NUL in the name", "VEZ_A\0B"sv, "x"}, Case{"NUL in the value", "VEZ_TEST_NUL", "a\0b"sv}}) {
    EXPECT_FALSE(set_environment_variable(c.variable, c.value)) << c.name;
  }
  EXPECT_EQ(system_block_value(L"VEZ_A"), std::nullopt);
  EXPECT_EQ(system_block_value(L"VEZ_TEST_NUL"), std::nullopt);
}

}  // namespace
}  // namespace vez::platform
