#pragma once
// The identifier under which this client files a peer: a random version-4 UUID made here,
// never received from the server.
#include <fmt/format.h>

#include "vez/domain/diagnostic_format.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vez {

class PeerId {
 public:
  constexpr PeerId() = default;
  constexpr explicit PeerId(std::array<std::uint8_t, 16> uuid) : uuid_(uuid) {}

  // A new random version-4 UUID from the operating system's random source.
  static PeerId generate();
  // Parses the hyphenated 8-4-4-4-12 form (either case); none for anything else.
  static std::optional<PeerId> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& uuid() const { return uuid_; }

  // Text form: 36 lower-case characters, 8-4-4-4-12.
  std::string to_string() const;
  // The text form into `out`.
  void write_text(std::span<char, 36> out) const;
  // Diagnostic form: PeerId(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx).
  std::string diagnostic() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  std::array<std::uint8_t, 16> uuid_{};
};

// A peer id in any of the usual UUID text forms: 32 hex digits; 8-4-4-4-12 with hyphens; the same
// in braces; or with the "urn:uuid:" prefix. Hex digits in either case. The error says what is
// wrong.
std::expected<PeerId, std::string> parse_peer_id_text(std::string_view text);

}  // namespace vez

template <>
struct std::hash<vez::PeerId> {
  std::size_t operator()(const vez::PeerId& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.uuid()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.uuid()[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

// "{}" prints the text form, "{:?}" the diagnostic form; straight into the output (every received
// datagram's log line carries one).
template <>
struct fmt::formatter<vez::PeerId> : vez::detail::DiagnosticChoice {
  auto format(const vez::PeerId& id, fmt::format_context& ctx) const {
    char text[44];
    char* end = text;
    if (diagnostic) end = std::copy_n("PeerId(", 7, end);
    id.write_text(std::span<char, 36>(end, 36));
    end += 36;
    if (diagnostic) *end++ = ')';
    return std::copy(text, end, ctx.out());
  }
};
