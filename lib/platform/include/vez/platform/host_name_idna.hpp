#pragma once
// A host name in Unicode turned into the ASCII form that name resolution and the Host header take
// (IDNA: each label that is not ASCII becomes "xn--" and its Punycode). Linux uses ICU's UTS #46
// processing (non-transitional, with the bidirectional and joiner checks); Windows uses
// IdnToAscii.
#include <expected>
#include <string>
#include <string_view>

namespace vez::platform {

// The ASCII form of the host name `name` (UTF-8 text; the caller checks that it is), or the reason
// it has none (a label the rules refuse, a label too long).
std::expected<std::string, std::string> host_name_to_ascii(std::string_view name);

}  // namespace vez::platform
