#include "vez/logging/line_safety.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <iterator>

namespace vez::log {
namespace {

// The length of the escaped sequence that starts at text[i], or 0 when nothing there is escaped.
std::size_t escaped_length(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  if (byte == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;  // U+0080 to U+009F
  }
  if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xa8 || last == 0xa9) return 3;  // U+2028, U+2029
  }
  return 0;
}

}  // namespace

bool needs_escaping(std::string_view text) {
  // Eight bytes at a time while all of them are printable ASCII (what every packet's line is):
  // a word passes when none of its bytes is below 0x20, is 0x7f or has its high bit set.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
    const std::uint64_t del = word ^ (kOnes * 0x7f);
    const std::uint64_t is_del = (del - kOnes) & ~del;
    if (((below_space | is_del | word) & kHighs) != 0) break;
  }
  for (; i < text.size(); ++i) {
    if (escaped_length(text, i) != 0) return true;
  }
  return false;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = escaped_length(text, i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 1) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte); break;
      }
    } else if (length == 2) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", 0x2000 + static_cast<unsigned char>(text[i + 2]) - 0x80);
    }
    i += length;
  }
  return out;
}

std::optional<std::uint64_t> PerSenderLimit::admit(std::string_view sender, Clock::time_point now) {
  const std::string key(sender);
  if (const auto found = senders_.find(key); found != senders_.end()) {
    Sender& known = found->second;
    if (now - known.written < every_) {
      ++known.held;
      return std::nullopt;
    }
    const std::uint64_t held = known.held;
    known = Sender{.written = now};
    return held;
  }
  if (senders_.size() >= most_senders_) {
    // Senders whose window has passed lose nothing by being forgotten; if every one is still
    // within it, the flood comes from too many senders to remember and all are forgotten.
    std::erase_if(senders_, [&](const auto& entry) { return now - entry.second.written >= every_; });
    if (senders_.size() >= most_senders_) senders_.clear();
  }
  senders_.emplace(key, Sender{.written = now});
  return 0;
}

}  // namespace vez::log
