#pragma once
// Device-name normalisation, applied whenever a name is registered or resolved.
#include <string>
#include <string_view>

namespace vez {

// Maps a UTF-8 name one character (Unicode scalar value) at a time, keeping the order:
// - '-' and '.' stay as they are;
// - a character that is Alphabetic, or whose general category is Nd, Nl or No, stays, except that
//   ASCII 'A'..'Z' become 'a'..'z' (no other case mapping);
// - anything else (blanks, underscores, punctuation, symbols, controls) becomes '-'.
// No trimming, no collapsing, no length limit: the result has as many characters as the input.
// A byte sequence that is not well-formed UTF-8 counts as one character that is not a letter.
std::string normalize_hostname(std::string_view name);

}  // namespace vez
