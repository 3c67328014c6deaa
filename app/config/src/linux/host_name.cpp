#include "../host_name.hpp"

namespace vez {

// Run by its full path: the search path plays no part in which program answers.
std::optional<std::string> system_host_name() { return host_name_from_program("/bin/hostname"); }

}  // namespace vez
