#pragma once
// The one bound on what the network server may send in one piece: a message on the signaling
// socket, and the body of an HTTP answer. Nothing larger is read, so memory stays bounded.
//
// The largest message there is is a full peer list (a "peers_sync" event, or the peers of a join
// or sync answer). One member takes some 250 to 350 bytes there (a 44-character key, an address,
// two endpoints, a device name and the JSON around them); 32 MiB holds a network of 50,000
// members at up to 670 bytes each, so long device names fit as well.
//
// A larger socket message ends the session with SignalingSocketError::TooLarge; a larger HTTP body
// leaves an answer without its body, whose body_failure says that it is too large. Both texts
// name the bound.
#include <cstddef>
#include <string_view>

namespace vez {

inline constexpr std::size_t kServerMessageMax = 32 * 1024 * 1024;
inline constexpr std::string_view kServerMessageMaxText = "32 MiB";

}  // namespace vez
