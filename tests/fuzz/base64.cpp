// Standard padded Base64, as the keys travel in the stored record and in the server's messages.
// Only the one canonical text of some bytes is taken, so an accepted text is exactly what
// encoding its bytes writes; and any bytes encode to a text that decodes to them again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "vez/base/base64.hpp"

using namespace vez;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (const auto decoded = decode_base64(text)) {
    check(encode_base64(*decoded) == text, "an accepted text is the canonical text of its bytes");
  } else {
    check(!decoded.error().empty(), "a refusal says what is wrong");
  }

  const std::span<const std::uint8_t> bytes(data, size);
  const std::string encoded = encode_base64(bytes);
  check(encoded.size() == (size + 2) / 3 * 4, "four characters per three bytes, padded");
  const auto back = decode_base64(encoded);
  check(back && std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *back, "encoded bytes decode to themselves");
  return 0;
}
