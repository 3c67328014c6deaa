// The runner's start-up rules, which the device name's hostname call did not have before it used
// the runner: no inherited descriptors and every signal at its default action.
#include "vez/base/program_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace vez {
namespace {

std::optional<std::int32_t> exit_code_of(const std::string& script) {
  const std::vector<std::string> args = {"-c", script};
  const auto result = run_program("/bin/sh", "sh", args);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? result->exit_code : std::optional<std::int32_t>(-1);
}

TEST(ProgramRunner, ChildGetsOnlyTheStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GT(leaked, STDERR_FILENO);
  const auto exists = [](int fd) { return "[ -e /proc/$$/fd/" + std::to_string(fd) + " ]"; };
  EXPECT_EQ(exit_code_of(exists(STDERR_FILENO)), 0);
  EXPECT_EQ(exit_code_of(exists(leaked)), 1);
  ::close(leaked);
}

TEST(ProgramRunner, ChildStartsWithDefaultSignals) {
  struct sigaction ignore{};
  struct sigaction old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
  // An ignored SIGINT would be inherited and the shell would go on to "exit 0".
  EXPECT_EQ(exit_code_of("kill -INT $$; exit 0"), std::nullopt);
  ::sigaction(SIGINT, &old, nullptr);
}

}  // namespace
}  // namespace vez
