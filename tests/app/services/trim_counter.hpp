#pragma once
// Counts the trims of a log file from outside the logger: each trim writes the kept lines to a new
// file beside the log file and renames it over the log file. The creation of that new file is
// watched too, so that two renames in a row are never merged into one event by the system.
#include "vez/base/file_descriptor.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vez::testing {

class TrimCounter {
 public:
  explicit TrimCounter(const std::filesystem::path& file)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(file.filename().string()) {
    if (fd_.is_open()) watching_ = ::inotify_add_watch(fd_.get(), file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
  }

  // Whether the folder is watched (false: the counts mean nothing).
  bool watching() const { return watching_; }

  // The trims since the last call. Call it at least every few thousand trims (the system keeps a
  // bounded number of events); `overflowed()` tells whether some were dropped.
  std::int64_t take() {
    std::int64_t trims = 0;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got <= 0) return trims;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) ++trims;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  bool overflowed() const { return overflowed_; }

 private:
  FileDescriptor fd_;
  std::string name_;
  bool watching_ = false;
  bool overflowed_ = false;
};

}  // namespace vez::testing
