// The protected configuration file as the disk gives it back: any content, plain JSON, and a
// sealed record that is cut short, changed, lengthened or sealed under another user's key.
//
// Input: a mode byte, then
//   mode 0: the file's whole content;
//   mode 1: what is done to the sealed file (one byte: 0 nothing, 1 cut, 2 change a byte,
//           3 add a byte), a position (two bytes), a byte value, then the record's JSON text;
//   mode 2: the record's JSON text, sealed under a foreign key.
// A load gives the record only from content that holds it: a sealed file that was tampered with
// in any way, or sealed for someone else, is refused and stays on disk as it was, and so does any
// other content that does not load. A plain-JSON file is sealed by its load.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "vez/base/file_io.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/config_json.hpp"
#include "vez/platform/data_protection.hpp"

using namespace vez;
using fuzz::check;

namespace {

const std::filesystem::path& config_path() {
  static const std::filesystem::path path = fuzz::fresh_folder("config_file") / "vizara-vez-config.json";
  return path;
}

std::string file_content() {
  auto content = read_regular_file(config_path());
  check(content.has_value(), "the file is still there");
  return *content;
}

void put_file(std::string_view content) {
  check(!replace_file(config_path(), content, 0600, Durability::WholeForReaders), "the file is written");
}

bool is_leading_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The content is refused and left as it was.
void check_refused(const NetworkResult<std::optional<NodeConfig>>& loaded, std::string_view content) {
  check(!loaded.has_value(), "the content is refused");
  check(loaded.error().kind() == NetworkError::ReceiveError, "a load fails with ReceiveError");
  check(file_content() == content, "a refused file stays as it was");
}

void any_content(std::string_view content) {
  put_file(content);
  const auto loaded = load_config_file(config_path());
  if (!loaded) {
    const std::string& why = loaded.error().text();
    check(why.starts_with("Failed to parse config: ") || why == "Failed to decrypt configuration file via DPAPI",
          "a refusal names the parse or the unsealing");
    check_refused(loaded, content);
    return;
  }
  if (!*loaded) {
    check(content.empty(), "only an empty file is no record");
    return;
  }
  const auto first = std::find_if_not(content.begin(), content.end(), is_leading_blank);
  if (first != content.end() && *first == '{') {
    check(file_content() != content, "a plain-JSON file is sealed by its load");
    const auto again = load_config_file(config_path());
    check(again && *again == *loaded, "the sealed file holds the same record");
  } else {
    const auto plain = platform::UserDataProtection().unprotect(fuzz::as_bytes(content));
    check(plain.has_value(), "a record comes only from content that unseals");
    const auto record = read_config_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    check(record && *record == **loaded, "the record is the sealed one");
    check(file_content() == content, "a sealed file is only read");
  }
}

void tampered(std::uint8_t what, std::size_t position, std::uint8_t value, std::string_view json) {
  const auto record = read_config_json(json);
  if (!record) return;
  std::error_code ignored;
  std::filesystem::remove(config_path(), ignored);
  check(save_config_file(config_path(), *record).has_value(), "a record read can be saved");
  std::string sealed = file_content();
  check(!sealed.empty(), "a sealed file has content");
  switch (what % 4) {
    case 0: {
      const auto loaded = load_config_file(config_path());
      check(loaded && *loaded && **loaded == *record, "a sealed record loads as it was saved");
      return;
    }
    case 1: sealed.resize(position % sealed.size()); break;
    case 2: sealed[position % sealed.size()] = static_cast<char>(sealed[position % sealed.size()] ^ (value | 1)); break;
    case 3: sealed.push_back(static_cast<char>(value)); break;
  }
  put_file(sealed);
  const auto loaded = load_config_file(config_path());
  if (sealed.empty()) {
    check(loaded && !*loaded, "an emptied file is no record");
    return;
  }
  check_refused(loaded, sealed);
}

void foreign(std::string_view json) {
  const auto record = read_config_json(json);
  if (!record) return;
  const auto written = write_config_json(*record);
  check(written.has_value(), "a record read can be written");
  static const platform::UserDataProtection other_user(fuzz::private_folder() / "other-user" / "user.key");
  const auto sealed = other_user.protect(fuzz::as_bytes(*written));
  check(sealed.has_value(), "the other user seals");
  const std::string content(sealed->begin(), sealed->end());
  put_file(content);
  const auto loaded = load_config_file(config_path());
  check_refused(loaded, content);
  check(loaded.error().text() == "Failed to decrypt configuration file via DPAPI", "another user's file does not unseal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      any_content(rest);
      break;
    case 1:
      if (rest.size() < 4) return 0;
      tampered(static_cast<std::uint8_t>(rest[0]),
               static_cast<std::size_t>(static_cast<std::uint8_t>(rest[1])) << 8 | static_cast<std::uint8_t>(rest[2]),
               static_cast<std::uint8_t>(rest[3]), rest.substr(4));
      break;
    case 2:
      foreign(rest);
      break;
  }
  return 0;
}
