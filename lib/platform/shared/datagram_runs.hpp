#pragma once
// How send_datagrams groups datagrams into segmented messages, the same on every system.
#include <cstddef>
#include <span>

#include "vez/platform/udp_batch.hpp"

namespace vez::platform {

// The number of datagrams from `at` on that go out as one segmented message: a run to one
// destination, each as long as the first but the last, which may be shorter (and then ends the
// run), at most `most_segments` of them and `most_bytes` in all. 1 for a datagram that is empty or
// at least `too_large` bytes long.
inline std::size_t segment_run(std::span<const DatagramToSend> datagrams, std::size_t at, std::size_t too_large,
                               std::size_t most_segments, std::size_t most_bytes) {
  const std::size_t size = datagrams[at].bytes.size();
  std::size_t run = 1;
  if (size == 0 || size >= too_large) return run;
  std::size_t total = size;
  while (at + run < datagrams.size() && run < most_segments &&
         datagrams[at + run].destination == datagrams[at].destination && datagrams[at + run].bytes.size() <= size &&
         datagrams[at + run].bytes.size() > 0 && total + datagrams[at + run].bytes.size() <= most_bytes) {
    total += datagrams[at + run].bytes.size();
    const bool shorter = datagrams[at + run].bytes.size() < size;
    ++run;
    if (shorter) break;  // only the last segment may be shorter
  }
  return run;
}

}  // namespace vez::platform
