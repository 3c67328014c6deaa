/*
 * Words each kind of socket error as one sentence for the user, adding the detail text where the
 * kind carries one.
 */
#include "vez/signaling/signaling_socket_error.hpp"

#include "vez/signaling/message_size_limit.hpp"

namespace vez {

std::string SignalingSocketError::display() const {
  switch (kind_) {
    case InvalidAddress: return fmt::format("invalid server address: {}", text_);
    case Resolve: return fmt::format("could not resolve the server's name: {}", text_);
    case Connect: return fmt::format("could not connect to the server: {}", text_);
    case TlsHandshake: return fmt::format("TLS handshake with the server failed: {}", text_);
    case TimedOut: return fmt::format("time limit reached: {}", text_);
    case HandshakeRefused: return fmt::format("the server refused the WebSocket upgrade: {}", text_);
    case HandshakeFailed: return fmt::format("the WebSocket handshake failed: {}", text_);
    case Closed:
      // The detail is empty when the Close message gave no code; otherwise it reads, for example,
      // "code 1000" and goes into the parentheses.
      return text_.empty() ? std::string("the connection was closed by a Close message")
                           : fmt::format("the connection was closed by a Close message ({})", text_);
    case EndOfStream: return "the connection ended without a Close message";
    case Protocol: return fmt::format("WebSocket protocol error: {}", text_);
    // The stored text is not used: the limit is a constant, shown in its readable form.
    case TooLarge: return fmt::format("the server's message is larger than the limit of {}", kServerMessageMaxText);
    case Transport: return fmt::format("the connection failed: {}", text_);
  }
  // Reached only when kind_ holds none of the enumerators.
  return text_;
}

}  // namespace vez
