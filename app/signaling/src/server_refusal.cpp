/*
 * Turns the body of a refused request into a sentence for the user. map_server_error looks for the
 * "message" member: a single text is matched against known refusals, a list of texts is joined as
 * validation errors, and anything else gives the general sentence.
 */
#include "vez/signaling/server_refusal.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "vez/signaling/server_json.hpp"

namespace vez {
namespace {

// Both views point at string literals, which last as long as the program.
struct KnownRefusal {
  std::string_view server_text;
  std::string_view sentence;
};

// Compared whole and with case, in this order.
constexpr std::array<KnownRefusal, 6> kKnownRefusals{{
    {"Network is full", "The network is currently full and cannot accept new devices."},
    {"Network is full (max 253 peers)", "The network is currently full and cannot accept new devices."},
    {"Network not found", "The specified network was not found. Please check the name and try again."},
    {"Network already exists", "This network name is already taken. Please choose a different name."},
    {"Invalid network password", "Incorrect password. Please verify your credentials and try again."},
    {"Invalid network credentials", "Incorrect password. Please verify your credentials and try again."},
}};

// The exact texts come first, then the two phrases found anywhere in the message. "network is
// full", in lower case, matches neither and comes out as "Server error: network is full".
std::string sentence_for_message(const std::string& message) {
  for (const auto& known : kKnownRefusals) {
    if (message == known.server_text) return std::string(known.sentence);
  }
  if (message.find("blocked from this network") != std::string::npos ||
      message.find("blocked from the network") != std::string::npos) {
    return "This device has been blocked from this network by the administrator.";
  }
  return fmt::format("Server error: {}", message);
}

}  // namespace

std::string map_server_error(std::string_view body) {
  const auto parsed = parse_server_json(body);
  if (!parsed || !parsed->is_object()) return std::string(kServerErrorSentence);
  const auto member = parsed->find("message");
  if (member == parsed->end()) return std::string(kServerErrorSentence);

  // get_ref avoids a copy but throws on another type, so the is_string test has to come first.
  if (member->is_string()) return sentence_for_message(member->get_ref<const std::string&>());
  if (member->is_array()) {
    std::vector<std::string> texts;
    for (const auto& element : *member) {
      // Elements that are not strings are skipped: ["a", 5, "b"] gives "Validation error: a, b".
      if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    if (texts.empty()) return std::string(kServerErrorSentence);
    return fmt::format("Validation error: {}", fmt::join(texts, ", "));
  }
  // Reached when the message is a number, a boolean, null or an object.
  return std::string(kServerErrorSentence);
}

}  // namespace vez
