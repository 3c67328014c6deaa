/*
 * Decides which failures of an HTTP exchange count as not having connected, and words each kind
 * for display around its stored text.
 */
#include "vez/signaling/http_failure.hpp"

namespace vez {

// Goes by the kind alone: a time limit reached while the answer was being read counts here too,
// although the connection was open by then.
bool HttpFailure::is_connect_failure() const {
  switch (kind_) {
    case Resolve:
    case Connect:
    case TlsHandshake:
    case TimedOut: return true;
    case InvalidRequest:
    case Send:
    case Receive:
    case MalformedAnswer: return false;
  }
  return false;
}

std::string HttpFailure::display() const {
  switch (kind_) {
    case InvalidRequest: return fmt::format("the request cannot be sent: {}", text_);
    case Resolve: return fmt::format("could not resolve the server's name: {}", text_);
    case Connect: return fmt::format("could not connect to the server: {}", text_);
    case TlsHandshake: return fmt::format("TLS handshake with the server failed: {}", text_);
    case TimedOut: return fmt::format("time limit reached: {}", text_);
    case Send: return fmt::format("sending the request failed: {}", text_);
    case Receive: return fmt::format("reading the answer failed: {}", text_);
    case MalformedAnswer: return fmt::format("the answer is not valid HTTP: {}", text_);
  }
  // Reached only by a value outside the enumeration.
  return text_;
}

}  // namespace vez
