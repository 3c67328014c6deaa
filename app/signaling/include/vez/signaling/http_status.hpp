#pragma once
// Status codes as the client prints them: the number, a blank and the standard reason phrase
// ("200 OK", "503 Service Unavailable"), or "<unknown status code>" for a number that has none.
// The phrase comes from this table, never from the server's status line.
#include <optional>
#include <string>
#include <string_view>

namespace vez {

// The standard reason phrase of a status code, or nothing when the code has none.
std::optional<std::string_view> reason_phrase(unsigned status);

// "200 OK"; "599 <unknown status code>".
std::string status_display(unsigned status);

}  // namespace vez
