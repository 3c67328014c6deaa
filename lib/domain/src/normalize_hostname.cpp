/*
 * Maps a host name to one comparable spelling, which RoutingTable uses both to store and to look
 * up names.
 */
#include "vez/domain/normalize_hostname.hpp"

#include "letters_and_numbers.hpp"
#include "vez/base/utf8_text.hpp"

namespace vez {

std::string normalize_hostname(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const Utf8Sequence sequence = first_utf8_sequence(name);  // one character, or one ill-formed part
    const std::int32_t c = sequence.code_point;
    if (c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      // Only ASCII is lowered; other capitals keep their case.
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c >= 0 && is_letter_or_number(c)) {
      out.append(name.substr(0, sequence.length));
    } else {
      // One hyphen per character or ill-formed part, without merging: "a  b" becomes "a--b".
      out.push_back('-');
    }
    name.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace vez
