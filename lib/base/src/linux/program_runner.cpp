/*
 * Starts one child process, collects what it writes to standard output and standard error, and
 * waits for it to end. run_program makes two pipes, passes their write ends to the child through
 * SpawnSetup, closes its own copies, drains both read ends and only then reaps the child. Reaping
 * before draining could hang, as a child blocked on a full pipe does not exit. The child gets the
 * variables of child_environment, not the caller's own.
 */
#include "vez/base/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "vez/base/file_descriptor.hpp"

namespace vez {
namespace {

std::error_code system_error(int error) { return {error, std::system_category()}; }

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

// A close-on-exec descriptor numbered 3 or above, so that placing it on 0, 1 or 2 in the child
// never overwrites another of the child's descriptors.
std::expected<FileDescriptor, std::error_code> above_standard(int fd) {
  if (fd > STDERR_FILENO) return FileDescriptor(fd);
  // Reached when the caller runs with a standard stream closed: with 0 and 1 free, pipe2 returns 0
  // and 1, and both ends move to free numbers from 3 up.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // Kept before the close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(system_error(saved));
  return FileDescriptor(moved);
}

std::expected<Pipe, std::error_code> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
  // Both ends are wrapped before either result is checked, so a failure on one still closes the
  // other.
  auto read = above_standard(fds[0]);
  auto write = above_standard(fds[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// Reads both pipes until both are closed, so that neither side can block on a full pipe.
void drain(FileDescriptor& out_pipe, FileDescriptor& err_pipe, std::string& out, std::string& err) {
  std::array<char, 65536> buffer;
  while (out_pipe.is_open() || err_pipe.is_open()) {
    std::array<pollfd, 2> watched = {pollfd{out_pipe.get(), POLLIN, 0}, pollfd{err_pipe.get(), POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // A closed write end may show as POLLHUP without POLLIN, so any event leads to a read, which
      // then returns 0.
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      FileDescriptor& pipe = i == 0 ? out_pipe : err_pipe;
      std::string& into = i == 0 ? out : err;
      // One read per ready pipe and round; after EINTR the pipe stays open and the next poll
      // reports it again.
      const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
      if (got > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipe.reset();  // end of output (or a broken pipe)
      }
    }
  }
  // Matters after a failed poll: with the read ends gone, a child still writing gets SIGPIPE
  // instead of blocking, so the wait that follows can end.
  out_pipe.reset();
  err_pipe.reset();
}

// The spawn settings, released with it.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  // The actions run in the child in the order added: the pipe ends must be copied to 1 and 2
  // before everything from 3 up is closed, the originals included. The copies made by dup2 are not
  // close-on-exec.
  SpawnSetup(int out_fd, int err_fd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with no blocked signals and every signal at its default action.
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn ignores the mask and the signal set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::vector<std::filesystem::path> system_program_folders() { return {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}; }

std::vector<std::string> child_environment() {
  std::string path = "PATH=";
  for (const std::filesystem::path& folder : system_program_folders()) {
    // Only the first folder follows the '=' directly, which gives
    // "PATH=/usr/sbin:/usr/bin:/sbin:/bin".
    if (path.back() != '=') path += ':';
    path += folder.native();
  }
  return {std::move(path), "LC_ALL=C"};
}

std::expected<ProgramResult, std::error_code> run_program(const std::filesystem::path& path, std::string_view name,
                                                          std::span<const std::string> args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  // posix_spawn takes non-const strings; it does not change them.
  std::string own_name(name);
  std::vector<std::string> copies(args.begin(), args.end());
  std::vector<char*> argv;
  // Room for the name, the arguments and the closing null: two arguments need four entries. The
  // pointers lead into own_name and copies, which must stay unchanged until the spawn.
  argv.reserve(copies.size() + 2);
  argv.push_back(own_name.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawned = 0;
  {
    const SpawnSetup setup(out_pipe->write.get(), err_pipe->write.get());
    spawned = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  }
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return std::unexpected(system_error(spawned));

  // While this process holds a write end, the read end never reports its end and drain would not
  // return.
  out_pipe->write.reset();
  err_pipe->write.reset();
  ProgramResult result;
  drain(out_pipe->read, err_pipe->read, result.out, result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
  // A child ended by a signal has no exit status, so exit_code keeps its initial value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vez
