#pragma once
// User-scope data protection: seals bytes so that only the same user can open them again.
//
// This platform's form: XChaCha20-Poly1305 under a 32-byte key of the user's own, kept in a
// mode-0600 file in the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config, then
// "vez-data-protection/user.key"). The key file is made on the first seal; opening never makes one.
// Only a key file that this process's user owns is used: one that belongs to another user is
// refused, and one that others may read is made private (mode 0600) with a Warn line first.
//
// A sealed blob is: version byte 0x01, 24-byte nonce, ciphertext, 16-byte tag. The version byte
// is authenticated too. It keeps every blob from beginning with "{" or a blank, so a blob is never
// mistaken for plain JSON.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vez::platform {

class UserDataProtection {
 public:
  // Version byte + nonce + tag.
  static constexpr std::size_t kOverhead = 1 + 24 + 16;

  // The current user's key file, found again at every call (the environment may change).
  UserDataProtection() = default;
  // A key file at a chosen place (tests, other users).
  explicit UserDataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // The current user's key file: $XDG_CONFIG_HOME (when absolute) or the home folder's .config,
  // joined with "vez-data-protection/user.key". None when no home folder can be found.
  static std::optional<std::filesystem::path> default_key_file();

  // Seals `plain`; makes the key file (and its folder) when there is none yet.
  // The error is a short reason for diagnosis (it names the key file where that is the cause).
  std::expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain) const;
  // Opens a blob sealed by `protect` under the same key. Fails for a blob that is cut short, of
  // another version, changed, or sealed under another key, and when there is no key file.
  std::expected<std::vector<std::uint8_t>, std::string> unprotect(std::span<const std::uint8_t> sealed) const;

 private:
  std::expected<std::filesystem::path, std::string> key_file() const;

  std::optional<std::filesystem::path> key_file_;
};

}  // namespace vez::platform
