#pragma once
// The check that read_owned_file (vez/platform/owned_file.hpp) makes of an opened file on
// Windows, on a security descriptor: its owner and its access list against the user's SID text.
// The refusal, or empty when the file may be taken.
#include <string>

namespace vez::platform {

std::string owned_file_refusal(const void* security_descriptor, const std::string& user);

}  // namespace vez::platform
