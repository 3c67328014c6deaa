// "address:port" endpoints as routes, peers and settings carry them ("[v6]:port" for IPv6, a
// numeric scope id as "%n"). The whole text is the address or nothing: an accepted text is
// printable and has no blank, and the written form of the endpoint reads back as the same one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/domain/endpoint.hpp"

using namespace vez;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto endpoint = parse_socket_address(text);
  if (!endpoint) return 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte > 0x20 && byte < 0x7F, "an accepted address is printable ASCII without blanks");
  }
  const std::string written = format_socket_address(*endpoint);
  check(parse_socket_address(written) == endpoint, "the written form reads back as the same endpoint");
  check(format_socket_address(*parse_socket_address(written)) == written, "the written form is stable");
  if (endpoint->address().is_v4()) {
    check(text.front() != '[', "IPv4 is written without brackets");
  } else {
    check(text.front() == '[' && written.front() == '[', "IPv6 stands in brackets");
  }
  return 0;
}
