/*
 * Starts a child with posix_spawn and joins its standard output and error into one pipe, which a
 * reader thread empties into output_. The thread appends under mutex_ and signals changed_, so the
 * output methods look only at that buffer and work both while the program runs and after its end.
 * pid_ and status_ are used without the mutex, so signalling, waiting for the exit and destroying
 * belong on one thread. status_ is filled once, by wait_for_exit, and tells the other methods that
 * the child has been reaped.
 */
#include "shell_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vez::testing {

ShellProcess::ShellProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // The first '=' splits the entry, so "A=b=c" gives the name A and the value "b=c".
    if (equals != std::string_view::npos) merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : environment) merged[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of env_texts, which must therefore be complete here and stay
  // unchanged until the spawn.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps these descriptors out of the program; the copies made by dup2 lose the
  // flag, so it inherits just 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group numbered like the child's pid, which is what lets the destructor
  // kill by -pid_.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  // posix_spawn returns the error number itself and need not set errno.
  if (spawned != 0) {
    ::close(out[0]);
    output_ = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return;
  }
  pid_ = pid;
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

ShellProcess::~ShellProcess() {
  // The group is killed even when the program has already been reaped, as processes it started may
  // live on.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // A process that left the group could hold the output pipe open, so the reader is woken by this
  // byte and does not depend on an end of file.
  if (stop_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_pipe_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (const int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void ShellProcess::read_output(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  char buffer[4096];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    // A hang-up without data still goes on to read, which then returns 0 and ends the loop.
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
  ::close(fd);
}

bool ShellProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The whole buffer is searched at every wake-up, so text printed before the call, or split over
  // two reads, is found too.
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

std::string ShellProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::size_t ShellProcess::count_in_output(std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // The search goes on behind each match, so "aa" counts twice in "aaaa".
  for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) ++count;
  return count;
}

void ShellProcess::send_signal(int signal_number) {
  // Once reaped, the pid may be given to another process, so nothing is sent any more.
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::optional<int> ShellProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // WNOHANG gives 0 while the program runs; asking before looking at the deadline means a
    // time-out of zero still checks once.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with code 3 gives 3, an end by SIGKILL gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    struct timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return status_;
}

}  // namespace vez::testing
