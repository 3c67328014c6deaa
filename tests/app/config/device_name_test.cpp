/*
 * Checks where lookup_device_name takes the name from: COMPUTERNAME first, then HOSTNAME, then the
 * output of a program, and last the fixed text "Unknown Device". The tests put both variables into
 * a known state through ScopedEnv, so the names of the machine they run on do not decide the
 * result. The fixture writes small shell scripts into a temporary folder and passes their paths as
 * the program; the last test leaves the argument out and compares with what uname reports.
 */
#include "vez/config/device_name.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <array>

#include "config_test_support.hpp"

namespace vez {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class DeviceNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in for the "hostname" program.
  fs::path program(const std::string& name, const std::string& script, mode_t mode = 0755) {
    fs::path path = dir_ / name;
    // The shebang line lets the script be started directly by its path; a mode of 0644 makes a
    // file that exists but cannot be executed.
    testing::write_file(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path dir_;
};

TEST_F(DeviceNameTest, EnvironmentNamesComeFirstUnchanged) {
  struct Case {
    const char* name;
    const char* computer_name;
    const char* host_name;
    std::string expected;
  };
  // An empty or invalid COMPUTERNAME hands the choice to HOSTNAME; the byte 0xFF cannot occur in
  // UTF-8.
  const std::array cases{
      Case{"COMPUTERNAME untrimmed", " Office PC ", "host-b", " Office PC "},
      Case{"empty COMPUTERNAME", "", "host-b", "host-b"},
      Case{"COMPUTERNAME not UTF-8", "pc\xff", "host-b", "host-b"},
      Case{"only HOSTNAME", nullptr, "host-b\n", "host-b\n"},
  };
  // Prints a name that none of the cases expects, so running it by mistake fails the comparison.
  fs::path never_run = program("never", "echo from-program");
  for (const auto& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.computer_name);
    ScopedEnv host("HOSTNAME", c.host_name);
    EXPECT_EQ(lookup_device_name(never_run), c.expected) << c.name;
  }
}

TEST_F(DeviceNameTest, ProgramOutputWhenTheEnvironmentHasNoName) {
  ScopedEnv computer("COMPUTERNAME", "");
  ScopedEnv host("HOSTNAME", nullptr);
  struct Case {
    const char* name;
    fs::path program;
    std::string expected;
  };
  // The octal bytes 342 200 203 are U+2003 in UTF-8, and 377 is the invalid byte 0xFF, which comes
  // back as U+FFFD (EF BF BD). The expected literal is split because "b" would otherwise be read
  // as one more hex digit of \xbd.
  const std::array cases{
      Case{"line break trimmed", program("plain", "echo office-pc"), "office-pc"},
      Case{"Unicode blanks trimmed", program("blanks", "printf ' \\342\\200\\203pc one\\t\\r\\n\\n'"), "pc one"},
      Case{"invalid bytes replaced", program("bytes", "printf 'a\\377b'"),
           "a\xef\xbf\xbd"
           "b"},
      Case{"exit status ignored", program("failing", "echo named; exit 3"), "named"},
      Case{"error output ignored", program("stderr", "echo oops >&2"), "Unknown Device"},
      Case{"prints nothing", program("silent", "true"), "Unknown Device"},
      Case{"prints blanks only", program("blank", "echo '   '"), "Unknown Device"},
      Case{"cannot be started: missing", dir_ / "absent", "Unknown Device"},
      Case{"cannot be started: not executable", program("not-executable", "echo x", 0644), "Unknown Device"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_device_name(c.program), c.expected) << c.name;
}

TEST_F(DeviceNameTest, SystemHostnameProgram) {
  ScopedEnv computer("COMPUTERNAME", nullptr);
  ScopedEnv host("HOSTNAME", nullptr);
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(lookup_device_name(), names.nodename);
}

}  // namespace
}  // namespace vez
