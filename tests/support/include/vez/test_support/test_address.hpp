#pragma once
// The loopback addresses that tests bind their sockets to. On Linux they are 127.0.0.2 and the
// ones after it, never 127.0.0.1 (where the machine's own services listen). Under Wine, which
// binds every other loopback address to 0.0.0.0, they are all 127.0.0.1, and sockets stand apart
// by the ports the system picks. tests/support's CMake file sets the first address and the step.
#include <boost/asio/ip/address_v4.hpp>

namespace vez::test_support {

// The `n`-th test address, from 0.
inline boost::asio::ip::address_v4 test_address(unsigned n = 0) {
  return boost::asio::ip::address_v4(
      boost::asio::ip::address_v4::bytes_type{127, 0, 0, static_cast<unsigned char>(VEZ_TEST_ADDRESS_FIRST + n * VEZ_TEST_ADDRESS_STEP)});
}

}  // namespace vez::test_support
