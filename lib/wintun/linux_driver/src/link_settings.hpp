#pragma once
// Setting an interface's alias and its transmit queue length through rtnetlink, in the calling
// thread's network namespace.
#include <cstdint>
#include <string>

namespace vez::platform {

// 0 on success, else an errno value. Both are set in one request, or neither.
int set_link_settings(unsigned interface_index, const std::string& alias, std::uint32_t queue_length);

}  // namespace vez::platform
