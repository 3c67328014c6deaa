#pragma once
// What keeps a log line one line, and keeps a sender from filling the log.
//
// `escape_control_characters`: text from outside (a queried name, a server message, a device
// name) may hold line feeds and other control characters; the facade passes every message through
// this before a sink sees it, so no one can add lines of their own to the log. C0 controls and DEL
// become \n, \r, \t or \xNN; the C1 controls and the Unicode line and paragraph separators, which
// some viewers break lines at, become \uNNNN. Everything else, invalid UTF-8 included, is kept.
//
// `PerSenderLimit`: a line that one sender can cause again and again (an undecryptable datagram,
// a broadcast meant for another member) is written at most once per sender per `every`; the
// written line says how many were held back since the last one. It remembers at most
// `most_senders` senders (a flood from many spoofed sources forgets the oldest). Not thread-safe:
// one per loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vez::log {

// The text itself when it holds nothing to escape.
std::string escape_control_characters(std::string_view text);
// Whether escape_control_characters would change the text.
bool needs_escaping(std::string_view text);

class PerSenderLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PerSenderLimit(Clock::duration every = std::chrono::seconds(5), std::size_t most_senders = 4096)
      : every_(every), most_senders_(most_senders) {}

  // Whether the sender's line is written at `now`; when it is, how many of its lines were held
  // back since its last written one (0 for the first).
  std::optional<std::uint64_t> admit(std::string_view sender, Clock::time_point now);

  std::size_t senders() const { return senders_.size(); }

 private:
  struct Sender {
    Clock::time_point written;
    std::uint64_t held = 0;
  };

  Clock::duration every_;
  std::size_t most_senders_;
  std::unordered_map<std::string, Sender> senders_;
};

}  // namespace vez::log
