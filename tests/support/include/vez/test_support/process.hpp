#pragma once
// Running a program from a test: the program and its arguments are passed as they are (no
// shell), standard input is empty, standard output and standard error are captured together.
#include <chrono>
#include <string>
#include <vector>

namespace vez::test_support {

struct ProcessResult {
  int exit_code = -1;  // -1: could not start, killed by a signal, or killed at the time-out
  std::string output;  // standard output and standard error together

  bool ok() const { return exit_code == 0; }
};

// The command line for messages: the arguments joined with blanks.
std::string command_text(const std::vector<std::string>& argv);

// Runs argv[0] (looked up in PATH) with the arguments and waits for it, at most `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vez::test_support
