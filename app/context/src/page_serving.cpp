/*
 * Turns a request path into a page file response. The path is cut at its query or fragment,
 * percent-decoded and matched against the embedded keys, with the start page as the fallback; the
 * resolved key then selects both the body and the content type.
 */
#include "vez/context/page_serving.hpp"

namespace vez {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// A "%" without two hex digits after it is kept as it stands: "%41" becomes "A", while "%4" and
// "%zz" stay unchanged. Decoding is a single pass, so "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string resolve_page_key(const EmbeddedPageFiles& files, std::string_view request_path) {
  // The query and the fragment are no part of the path; split them off before decoding so that
  // an encoded "?" or "#" stays a character of the path.
  if (const auto end = request_path.find_first_of("?#"); end != std::string_view::npos) {
    request_path = request_path.substr(0, end);
  }
  std::string path = percent_decode(request_path);
  // Drops one trailing slash, so "/about/" is looked up like "/about" and "/" becomes empty, which
  // means the start page.
  if (ends_with(path, "/")) path.pop_back();
  if (path.empty()) return std::string(kStartPageKey);
  if (path.front() != '/') path.insert(path.begin(), '/');

  // The order sets the precedence: for "/about" the keys tried are "/about", "/about.html" and
  // "/about/index.html".
  for (const std::string_view suffix : {std::string_view{}, std::string_view{".html"},
                                        std::string_view{"/index.html"}}) {
    std::string candidate = path;
    candidate += suffix;
    if (files.contains(candidate)) return candidate;
  }
  return std::string(kStartPageKey);
}

std::string_view page_content_type(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  return "application/octet-stream";
}

std::optional<PageResponse> serve_page_request(const EmbeddedPageFiles& files,
                                               std::string_view request_path) {
  std::string key = resolve_page_key(files, request_path);
  auto body = files.get(key);
  // Unknown paths have already become the start page, so this is reached when that page is absent
  // or a stored stream does not decode.
  if (!body) return std::nullopt;
  // Uses the resolved key, not the request, so "/about" served from "/about.html" is "text/html".
  // The view refers to a string literal and stays valid after key is moved.
  const std::string_view content_type = page_content_type(key);
  return PageResponse{std::move(key), std::string(content_type), std::move(*body)};
}

}  // namespace vez
