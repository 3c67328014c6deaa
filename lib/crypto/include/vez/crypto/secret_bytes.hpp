#pragma once
// Fixed-size key material that is overwritten with zeros when it goes away. Copies are separate
// values and each wipes its own bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vez {

// Zeroes memory in a way the compiler does not optimise away.
void secure_wipe(void* data, std::size_t size) noexcept;

template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) { std::memcpy(bytes_.data(), bytes.data(), N); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace vez
