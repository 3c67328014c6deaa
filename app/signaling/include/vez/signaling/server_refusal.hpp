#pragma once
// The sentence the user sees when the network server refuses a request (a status that is neither
// 2xx nor 5xx). The server's body is never shown as it is: its "message" member is turned into one
// of a few plain sentences.
#include <string>
#include <string_view>

namespace vez {

// The refusal of a server that answered with an error of its own, or with nothing readable.
inline constexpr std::string_view kServerErrorSentence = "A server error occurred. Please try again later.";

// "A server error occurred. Please try again later." for a body that is not strictly one JSON
// object with a "message" string or array; "Validation error: a, b" for the strings of a
// "message" array; for a "message" string, the sentence of the server text it matches exactly
// (network full, not found, name taken, wrong password), the blocked sentence for a text that
// holds "blocked from this network" or "blocked from the network", else "Server error: {text}".
// No side effects.
std::string map_server_error(std::string_view body);

}  // namespace vez
