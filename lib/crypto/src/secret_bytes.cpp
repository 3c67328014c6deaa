/*
 * Zeroes memory through sodium_memzero, which the compiler cannot optimise away.
 */
#include "vez/crypto/secret_bytes.hpp"

#include <sodium.h>

namespace vez {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size != 0) sodium_memzero(data, size);
}

}  // namespace vez
