#pragma once
// Key material that is overwritten with zeros when it goes away: fixed-size keys (`SecretBytes`,
// the node's `SecretKey`) and a container of secret bytes of any length (`WipedBytes`). Copies are
// separate values and each wipes its own bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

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

// The node's X25519 secret: its 32 bytes as an array (filled, read and compared as one), wiped when
// the value goes.
class SecretKey : public std::array<std::uint8_t, 32> {
 public:
  SecretKey() : std::array<std::uint8_t, 32>{} {}
  SecretKey(const std::array<std::uint8_t, 32>& bytes) : std::array<std::uint8_t, 32>(bytes) {}  // NOLINT: implicit, as the array it is
  // The first bytes; the rest are zero.
  SecretKey(std::initializer_list<std::uint8_t> first) : SecretKey() {
    std::copy_n(first.begin(), std::min(first.size(), size()), begin());
  }
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_wipe(data(), size()); }
};

// A container of secret bytes (a record's clear text, say), wiped when it goes; never copied.
template <typename Bytes>
struct WipedBytes {
  Bytes bytes;
  WipedBytes() = default;
  explicit WipedBytes(Bytes b) : bytes(std::move(b)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace vez
