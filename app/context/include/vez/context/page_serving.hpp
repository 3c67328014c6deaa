#pragma once
// Answers a request of the main window's web view to the application's own origin from the
// embedded page files. Every path that names no file is answered with the start page, which the
// web UI's history-based routes rely on after a reload.
#include "vez/context/embedded_page_files.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

inline constexpr std::string_view kStartPageKey = "/index.html";

struct PageResponse {
  std::string key;  // the entry that answered
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Decodes %XX escapes; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The entry key that a request path names, after the lookup rules: query and fragment dropped,
// percent-decoded, one trailing "/" ignored, "" and "/" the start page, then the path itself,
// the path with ".html" and the path with "/index.html"; anything else is the start page.
std::string resolve_page_key(const EmbeddedPageFiles& files, std::string_view request_path);

// "text/html", "text/javascript" or "text/css" by the key's extension.
std::string_view page_content_type(std::string_view key);

// The decoded answer for a request path; nothing only when the entry that the path resolves to
// cannot be decoded (the compiled-in data is damaged).
std::optional<PageResponse> serve_page_request(const EmbeddedPageFiles& files,
                                               std::string_view request_path);

}  // namespace vez
