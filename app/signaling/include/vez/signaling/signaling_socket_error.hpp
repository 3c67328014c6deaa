#pragma once
// Why the signaling socket could not be opened, or why it ended.
//
// Opening fails with one of the first seven kinds; every one of them means the socket could not be
// reached (the session falls back to HTTP). A socket that was open ends with Closed (the server
// sent a Close message, or answered ours), EndOfStream (the connection ended without one),
// Protocol (the server broke the WebSocket rules), TooLarge (a message over the size bound) or Transport (any other failure of the
// connection, including one that this side dropped).
//
// The display text never holds the access token.
#include <fmt/format.h>

#include <string>

namespace vez {

class SignalingSocketError {
 public:
  enum class Kind {
    InvalidAddress,    // carries the reason
    Resolve,           // carries the reason
    Connect,           // carries the reason
    TlsHandshake,      // carries the reason
    TimedOut,          // carries what was cut off
    HandshakeRefused,  // carries the status ("401 Unauthorized"); see status()
    HandshakeFailed,   // carries the reason
    Closed,            // carries the close code and reason, when the Close message had them
    EndOfStream,
    Protocol,   // carries the reason
    TooLarge,   // a message over kServerMessageMax (message_size_limit.hpp)
    Transport,  // carries the reason
  };
  using enum Kind;

  SignalingSocketError(Kind kind, std::string text = {}, unsigned status = 0)
      : kind_(kind), text_(std::move(text)), status_(status) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The HTTP status of a refused handshake; 0 for every other kind.
  unsigned status() const { return status_; }
  std::string display() const;

  friend bool operator==(const SignalingSocketError&, const SignalingSocketError&) = default;

 private:
  Kind kind_;
  std::string text_;
  unsigned status_;
};

}  // namespace vez

template <>
struct fmt::formatter<vez::SignalingSocketError> : fmt::formatter<std::string_view> {
  auto format(const vez::SignalingSocketError& failure, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(failure.display(), ctx);
  }
};
