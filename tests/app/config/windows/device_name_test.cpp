// The device name on Windows: the variables read through the wide-character block, then the
// system's own name (no program run).
#include "vez/config/defaults.hpp"
#include "vez/config/device_name.hpp"
#include "vez/platform/process_environment.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

namespace vez {
namespace {

// Sets (or with nothing removes) a variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  // The old value is read in the initialiser list, before the body changes the variable. An empty
  // optional removes the variable, which is different from setting it to an empty string.
  ScopedVariable(const char* name, std::optional<std::string> value)
      : name_(name), old_(platform::environment_variable(name)) {
    if (value) {
      EXPECT_TRUE(platform::set_environment_variable(name_, *value));
    } else {
      platform::remove_environment_variable(name_);
    }
  }
  ~ScopedVariable() {
    // A variable that did not exist before is removed again instead of being left behind empty.
    if (old_) {
      platform::set_environment_variable(name_, *old_);
    } else {
      platform::remove_environment_variable(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string dns_host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, name, &size));
  // On success, size no longer counts the terminating null. The first conversion has no buffer and
  // returns the number of UTF-8 bytes needed; the second fills a string of exactly that length.
  std::string utf8(WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), utf8.data(), static_cast<int>(utf8.size()), nullptr,
                      nullptr);
  return utf8;
}

TEST(DeviceNameWindows, NamesOutsideTheAnsiCodePageArriveWhole) {
  struct Case {
    std::optional<std::string> computer_name, host_name;
    std::string expected;
  };
  // The names are given as UTF-8 bytes. The second is three Chinese characters of three bytes
  // each, so a route through a single-byte code page would lose them.
  const Case cases[] = {
      {"B\xc3\x9cRO-PC", "host-b", "B\xc3\x9cRO-PC"},                 // BÜRO-PC
      {"\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4", std::nullopt, "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4"},
      {std::nullopt, "\xc5\x81ukasz-laptop", "\xc5\x81ukasz-laptop"},  // Łukasz-laptop
  };
  for (const Case& c : cases) {
    ScopedVariable computer("COMPUTERNAME", c.computer_name);
    ScopedVariable host("HOSTNAME", c.host_name);
    EXPECT_EQ(lookup_device_name(), c.expected);
  }
}

TEST(DeviceNameWindows, WithoutTheVariablesTheSystemsOwnNameIsTaken) {
  ScopedVariable computer("COMPUTERNAME", std::nullopt);
  ScopedVariable host("HOSTNAME", std::nullopt);
  const std::string expected = dns_host_name();
  // Without this check two empty names would compare equal and the test would show nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(lookup_device_name(), expected);
}

TEST(DefaultsWindows, ServerAddressesFromTheEnvironmentArriveWhole) {
  // The blanks around the address are trimmed, while the two bytes of the u with umlaut must
  // arrive unchanged.
  ScopedVariable url("SIGNALING_SERVER_URL", "  https://b\xc3\xbcro.example  ");
  EXPECT_EQ(default_signaling_url(), "https://b\xc3\xbcro.example");
  ScopedVariable relay("UDP_RELAY_SERVER", "r\xc3\xa9lais.example:3478");
  EXPECT_EQ(default_relay_server(), "r\xc3\xa9lais.example:3478");
}

}  // namespace
}  // namespace vez
