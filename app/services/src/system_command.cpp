#include "vez/services/system_command.hpp"

#include "vez/logging/log.hpp"
#include "vez/services/error_log.hpp"
#include "vez/services/utf8_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>

extern char** environ;

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "services::system_command";

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A close-on-exec descriptor numbered 3 or above, so that placing it on 0, 1 or 2 in the child
// never overwrites another of the child's descriptors.
std::expected<Fd, std::error_code> above_standard(int fd) {
  if (fd > STDERR_FILENO) return Fd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(std::error_code(saved, std::system_category()));
  return Fd(moved);
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto read = above_standard(fds[0]);
  auto write = above_standard(fds[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// The outcome of a program that ran: its exit code, or none when a signal ended it.
struct Finished {
  std::optional<std::int32_t> exit_code;
  std::string out;
  std::string err;
};

// Reads both pipes until both are closed, so that neither side can block on a full pipe.
void drain(Fd& out_pipe, Fd& err_pipe, std::string& out, std::string& err) {
  std::array<char, 65536> buffer;
  while (out_pipe.get() >= 0 || err_pipe.get() >= 0) {
    std::array<pollfd, 2> watched = {pollfd{out_pipe.get(), POLLIN, 0}, pollfd{err_pipe.get(), POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      Fd& pipe = i == 0 ? out_pipe : err_pipe;
      std::string& into = i == 0 ? out : err;
      const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
      if (got > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipe.reset();  // end of output (or a broken pipe)
      }
    }
  }
  out_pipe.reset();
  err_pipe.reset();
}

std::expected<Finished, std::error_code> run(const std::filesystem::path& path, std::string_view program,
                                             const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and every signal at its default action.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The child sees the program name as given, as its own name.
  std::vector<char*> argv;
  std::string name(program);
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::system_category()));

  out_pipe->write.reset();
  err_pipe->write.reset();
  Finished finished;
  drain(out_pipe->read, err_pipe->read, finished.out, finished.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  return finished;
}

std::string status_text(const std::optional<std::int32_t>& exit_code) {
  return exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
}

void append_escaped(std::string& into, std::string_view arg) {
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const auto c = static_cast<unsigned char>(arg[i]);
    switch (c) {
      case '"': into += "\\\""; continue;
      case '\\': into += "\\\\"; continue;
      case '\n': into += "\\n"; continue;
      case '\r': into += "\\r"; continue;
      case '\t': into += "\\t"; continue;
      case '\0': into += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      into += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < arg.size() && static_cast<unsigned char>(arg[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(arg[i + 1]) <= 0x9F) {
      into += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(arg[i + 1]));  // C1 control
      ++i;
    } else {
      into.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string format_argument_list(std::span<const std::string> args) {
  std::string text = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) text += ", ";
    text.push_back('"');
    append_escaped(text, args[i]);
    text.push_back('"');
  }
  text.push_back(']');
  return text;
}

std::expected<std::filesystem::path, std::error_code> resolve_system_program(std::string_view program) {
  const std::filesystem::path given(program);
  if (given.is_absolute()) return given;
  if (program.empty() || program.find('/') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  for (std::string_view folder : kSystemProgramFolders) {
    std::filesystem::path candidate = std::filesystem::path(folder) / given;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<void, std::string> run_system_command(std::string_view program,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& error_log_path) {
  const std::string arg_list = format_argument_list(args);

  const auto path = resolve_system_program(program);
  const auto finished = path ? run(*path, program, args)
                             : std::expected<Finished, std::error_code>(std::unexpect, path.error());
  if (!finished) {
    std::string text = fmt::format("Failed to start command {} {}: {}", program, arg_list,
                                   finished.error().message());
    log::error(kLogTarget, "{}", text);
    append_error_log(error_log_path, fmt::format("Command exec error: {}", program), text);
    return std::unexpected(std::move(text));
  }

  if (finished->exit_code != 0) {
    const std::string out = decode_utf8_lossy(finished->out);
    const std::string err = decode_utf8_lossy(finished->err);
    std::string text = fmt::format("Command failed with status {}: {} {}\nstdout: {}\nstderr: {}",
                                   status_text(finished->exit_code), program, arg_list,
                                   trim_white_space(out), trim_white_space(err));
    log::error(kLogTarget, "{}", text);
    append_error_log(error_log_path, fmt::format("Command failed: {}", program), text);
    return std::unexpected(std::move(text));
  }

  log::info(kLogTarget, "Command successful: {} {}", program, arg_list);
  return {};
}

}  // namespace vez
