#pragma once
// A program under test started in a process group of its own, with its standard output and
// standard error collected as they come. The destructor kills the whole group (the program and
// the web processes it started) and reaps the program.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vez::testing {

class ShellProcess {
 public:
  // `argv[0]` is a path; `environment` is added to (and overrides) this process's environment.
  ShellProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // True once the output holds `text`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  std::string output() const;
  // How often `text` occurs in the output so far.
  std::size_t count_in_output(std::string_view text) const;

  void send_signal(int signal_number);
  // The exit code once the program has ended by itself; -N when a signal N ended it; nothing when
  // it is still running at the time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

}  // namespace vez::testing
