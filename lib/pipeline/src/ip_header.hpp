#pragma once
// The size of an IPv4 header without options, as the pipeline reads packets.
#include <cstddef>

namespace vez {

inline constexpr std::size_t kIpv4HeaderSize = 20;

}  // namespace vez
