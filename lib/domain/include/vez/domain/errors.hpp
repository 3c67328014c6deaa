#pragma once
// The error kinds the lower layers return as values. Each variant has a fixed display text;
// a text-carrying variant inserts its text where the display text has "{}".
//
// Formatting: "{}" prints the display text. For TunError and NetworkError "{:?}" prints the
// diagnostic form: the bare variant name, or for a text-carrying variant the name followed by the
// text in double quotes (quotes, backslashes and control characters escaped) in parentheses.
#include <fmt/format.h>

#include "vez/domain/diagnostic_format.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vez {

namespace detail {
// Replaces the "{}" of a display template with the text (or appends nothing when there is none).
std::string render_display(std::string_view display_template, std::string_view text);
// Name("escaped text"), or the bare name when the variant carries no text.
std::string render_diagnostic(std::string_view name, bool carries_text, std::string_view text);
}  // namespace detail

class CryptoError {
 public:
  enum class Kind {
    KeyGenerationError,
    EncryptionError,
    DecryptionError,
    InvalidKeyFormat,
    HandshakeError,  // carries a text
    KeyNotFound,
    LoopbackPacket,
  };
  using enum Kind;

  CryptoError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

class TunError {
 public:
  enum class Kind {
    CreationError,       // carries a text
    NotFound,            // carries a text
    IpAssignmentError,   // carries a text
    ReadError,
    WriteError,
    AdapterGone,         // the adapter was disabled or removed: no read or write will succeed again
  };
  using enum Kind;

  TunError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  std::string diagnostic() const;

  friend bool operator==(const TunError&, const TunError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

class NetworkError {
 public:
  enum class Kind {
    BindError,     // carries a text
    SendError,     // carries a text
    ReceiveError,  // carries a text
    InvalidPacket,
    LoopbackPacket,
  };
  using enum Kind;

  NetworkError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  std::string diagnostic() const;

  friend bool operator==(const NetworkError&, const NetworkError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

template <typename T>
using CryptoResult = std::expected<T, CryptoError>;
template <typename T>
using TunResult = std::expected<T, TunError>;
template <typename T>
using NetworkResult = std::expected<T, NetworkError>;

}  // namespace vez

template <>
struct fmt::formatter<vez::CryptoError> : fmt::formatter<std::string_view> {
  auto format(const vez::CryptoError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.display());
  }
};

template <>
struct fmt::formatter<vez::TunError> : vez::detail::DiagnosticFormatter<vez::TunError, &vez::TunError::display> {};
template <>
struct fmt::formatter<vez::NetworkError> : vez::detail::DiagnosticFormatter<vez::NetworkError, &vez::NetworkError::display> {};
