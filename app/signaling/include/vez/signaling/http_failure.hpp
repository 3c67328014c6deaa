#pragma once
// Why an HTTP request to the network server got no answer.
//
// A failure to connect (the name did not resolve, the TCP connection or the TLS handshake failed,
// or a time limit cut the exchange) means that the server could not be reached: callers tell the
// user to check the connection or the server address. Every other kind (the address or a header
// value is not usable, sending the request or reading the answer failed, the answer is not HTTP)
// is an unexpected failure.
//
// Whether the whole request had gone out before the failure tells a caller whether the server may
// have acted on it (a time limit or a lost connection while the answer was awaited).
//
// The display text names what failed and the system's reason; it never holds the request's body
// or its headers, so it can go into a log line as it is.
#include <fmt/format.h>

#include <string>

namespace vez {

class HttpFailure {
 public:
  enum class Kind {
    InvalidRequest,   // carries the reason (an unusable address or header value)
    Resolve,          // carries the reason
    Connect,          // carries the reason
    TlsHandshake,     // carries the reason
    TimedOut,         // carries what was cut off
    Send,             // carries the reason
    Receive,          // carries the reason
    MalformedAnswer,  // carries the reason
  };
  using enum Kind;

  HttpFailure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // True when the failure came after the whole request had been sent.
  bool request_was_sent() const { return request_sent_; }
  HttpFailure& after_request_sent() {
    request_sent_ = true;
    return *this;
  }
  bool is_connect_failure() const;
  std::string display() const;

  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;

 private:
  Kind kind_;
  std::string text_;
  bool request_sent_ = false;
};

}  // namespace vez

template <>
struct fmt::formatter<vez::HttpFailure> : fmt::formatter<std::string_view> {
  auto format(const vez::HttpFailure& failure, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(failure.display(), ctx);
  }
};
