#pragma once
// GoogleTest prints a version in the tests' messages as its text.
#include <ostream>

#include "vez/context/semantic_version.hpp"

namespace vez {

inline void PrintTo(const SemanticVersion& version, std::ostream* os) { *os << version.to_string(); }

}  // namespace vez
