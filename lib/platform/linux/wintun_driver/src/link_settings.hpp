#pragma once
// Setting an interface's alias through rtnetlink, in the calling thread's network namespace.
#include <string>

namespace vez::platform {

// 0 on success, else an errno value.
int set_link_alias(unsigned interface_index, const std::string& alias);

}  // namespace vez::platform
