// Peer ids as stored routes hold them: the hyphenated form, and on reading also 32 bare hex
// digits, braces or the "urn:uuid:" prefix, hex digits in either case. Whatever form is taken,
// its hex digits are the id's, and the written form reads back as the same id.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/domain/peer_id.hpp"

using namespace vez;
using fuzz::check;

namespace {

// The hex digits of a text, lower-cased, without the hyphens.
std::string digits_of(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return digits;
}

void check_written_form(const PeerId& id) {
  const std::string written = id.to_string();
  check(written.size() == 36, "the written form has 36 characters");
  for (std::size_t i = 0; i < written.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    check(hyphen ? written[i] == '-' : std::isxdigit(static_cast<unsigned char>(written[i])) && !std::isupper(static_cast<unsigned char>(written[i])),
          "the written form is 8-4-4-4-12 lower-case hex digits");
  }
  check(PeerId::parse(written) == id, "the written form reads back");
  check(parse_peer_id_text(written) == id, "the stored form reads back");
  check(id.diagnostic() == "PeerId(" + written + ")", "the diagnostic form wraps the text form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (const auto id = PeerId::parse(text)) {
    check(text.size() == 36, "only the hyphenated form is the text form");
    check(digits_of(text) == digits_of(id->to_string()), "the id holds the text's digits");
    check(digits_of(text).size() == 32, "the text held nothing but digits and four hyphens");
    check_written_form(*id);
  }

  if (const auto id = parse_peer_id_text(text)) {
    std::string_view inner = text;
    if (text.size() == 38) {
      check(text.front() == '{' && text.back() == '}', "38 characters are a braced id");
      inner = text.substr(1, 36);
    } else if (text.size() == 45) {
      check(text.starts_with("urn:uuid:"), "45 characters carry the urn prefix");
      inner = text.substr(9);
    } else {
      check(text.size() == 32 || text.size() == 36, "the four forms only");
    }
    check(digits_of(inner) == digits_of(id->to_string()), "the id holds the text's digits");
    check_written_form(*id);
  }
  return 0;
}
