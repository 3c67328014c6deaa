// The paths the web view asks of the program's own scheme. Every path is answered from the
// embedded page files: with the file it names, else with the start page, never with anything
// else, and with the content type of the file that answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/context/embedded_page_files.hpp"
#include "vez/context/page_serving.hpp"

using namespace vez;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const EmbeddedPageFiles files = compiled_page_files();
  const std::string_view path = fuzz::as_text(data, size);

  const std::string key = resolve_page_key(files, path);
  check(files.contains(key), "every path resolves to an embedded file");
  const auto response = serve_page_request(files, path);
  check(response.has_value(), "every path is answered");
  check(response->key == key, "the answer is the resolved file");
  check(response->content_type == page_content_type(key) && response->content_type != "application/octet-stream",
        "the answer carries its file's content type");
  static const std::vector<std::uint8_t> start_page = *files.get(kStartPageKey);
  if (key == kStartPageKey) check(response->body == start_page, "the start page is the start page");

  // A path that names an entry exactly is answered with that entry.
  for (const PageFileEntry& entry : files.entries()) {
    if (path == entry.key) check(key == entry.key, "an entry's own path gives the entry");
  }
  const std::string decoded = percent_decode(path);
  check(decoded.size() <= path.size(), "decoding never lengthens a path");
  return 0;
}
