/*
 * Turns error kinds into two texts: a readable message and a diagnostic form with the kind's name.
 * For TunError and NetworkError, a describe overload maps the kind to its name, its message
 * template and whether it carries text, and the rendering helpers combine that with the stored
 * text. CryptoError::display picks its message in a switch of its own.
 */
#include "vez/domain/errors.hpp"

#include "vez/base/quoted_text.hpp"

namespace vez {
namespace detail {

// Puts `text` in place of the first "{}" only. The text is inserted as it is, so braces inside it
// have no effect. With "Handshake failed: {}" and "timeout", the mark is at 18 and the result is
// "Handshake failed: timeout". A template without the mark is returned whole and the text is
// dropped.
std::string render_display(std::string_view display_template, std::string_view text) {
  std::string out;
  auto at = display_template.find("{}");
  if (at == std::string_view::npos) return std::string(display_template);
  out.reserve(display_template.size() + text.size());
  out.append(display_template.substr(0, at));
  out.append(text);
  out.append(display_template.substr(at + 2));
  return out;
}

// A kind without text gives its bare name, such as ReadError; one with text adds it in parentheses
// after quote_text, even when it is empty.
std::string render_diagnostic(std::string_view name, bool carries_text, std::string_view text) {
  std::string out(name);
  if (!carries_text) return out;
  out += '(';
  out += quote_text(text);
  out += ')';
  return out;
}

}  // namespace detail

// HandshakeError is the one kind here whose message includes text_.
std::string CryptoError::display() const {
  switch (kind_) {
    case KeyGenerationError: return "Failed to generate key";
    case EncryptionError: return "Failed to encrypt packet";
    case DecryptionError: return "Failed to decrypt packet";
    case InvalidKeyFormat: return "Invalid key format";
    case HandshakeError: return detail::render_display("Handshake failed: {}", text_);
    case KeyNotFound: return "Key not found";
    case LoopbackPacket: return "Loopback packet received";
  }
  // Reached only when kind_ holds a value outside the cases above.
  return {};
}

namespace {
// The views refer to string literals, so they remain valid after describe returns. carries_text
// must agree with the template: true where `display` contains "{}", or the braces would appear in
// the message.
struct VariantText {
  std::string_view name;
  std::string_view display;
  bool carries_text;
};

// A new kind needs a row here, or both of its texts come out empty.
VariantText describe(TunError::Kind kind) {
  switch (kind) {
    case TunError::CreationError: return {"CreationError", "Failed to create adapter: {}", true};
    case TunError::NotFound: return {"NotFound", "Adapter not found: {}", true};
    case TunError::IpAssignmentError: return {"IpAssignmentError", "Failed to assign IP: {}", true};
    case TunError::ReadError: return {"ReadError", "Failed to read packet", false};
    case TunError::WriteError: return {"WriteError", "Failed to write packet", false};
    case TunError::AdapterGone: return {"AdapterGone", "The network adapter was disabled or removed", false};
  }
  return {"", "", false};
}

VariantText describe(NetworkError::Kind kind) {
  switch (kind) {
    case NetworkError::BindError: return {"BindError", "Failed to bind socket: {}", true};
    case NetworkError::SendError: return {"SendError", "Failed to send packet: {}", true};
    case NetworkError::ReceiveError: return {"ReceiveError", "Failed to receive packet: {}", true};
    case NetworkError::InvalidPacket: return {"InvalidPacket", "Invalid packet format", false};
    case NetworkError::LoopbackPacket: return {"LoopbackPacket", "Loopback packet", false};
  }
  return {"", "", false};
}
}  // namespace

// Kinds without text skip the template step, so a stored text_ would not show for them.
std::string TunError::display() const {
  auto v = describe(kind_);
  return v.carries_text ? detail::render_display(v.display, text_) : std::string(v.display);
}
std::string TunError::diagnostic() const {
  auto v = describe(kind_);
  return detail::render_diagnostic(v.name, v.carries_text, text_);
}
std::string NetworkError::display() const {
  auto v = describe(kind_);
  return v.carries_text ? detail::render_display(v.display, text_) : std::string(v.display);
}
std::string NetworkError::diagnostic() const {
  auto v = describe(kind_);
  return detail::render_diagnostic(v.name, v.carries_text, text_);
}

}  // namespace vez
