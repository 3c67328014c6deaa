// DPAPI in the current user's scope: no description, no extra entropy, no prompt, no user
// interface. Windows keeps the user's key; there is no key file on this platform, so the key-file
// path that the class may carry is not used here.
#include "vez/platform/data_protection.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <cstdint>

#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

// DPAPI's output buffer, released with LocalFree; a buffer of opened (plain) bytes is wiped first.
class DpapiOutput {
 public:
  explicit DpapiOutput(bool wipe) : wipe_(wipe) {}
  DpapiOutput(const DpapiOutput&) = delete;
  DpapiOutput& operator=(const DpapiOutput&) = delete;
  ~DpapiOutput() {
    if (blob.pbData == nullptr) return;
    if (wipe_) ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }

  std::vector<std::uint8_t> copy() const { return {blob.pbData, blob.pbData + blob.cbData}; }

  DATA_BLOB blob{0, nullptr};

 private:
  bool wipe_;
};

DATA_BLOB input_blob(std::span<const std::uint8_t> bytes, std::uint8_t& empty) {
  // DPAPI refuses a null buffer; an empty input points at a byte of its own.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   bytes.empty() ? &empty : const_cast<BYTE*>(reinterpret_cast<const BYTE*>(bytes.data()))};
}

}  // namespace

std::optional<std::filesystem::path> UserDataProtection::default_key_file() { return std::nullopt; }

std::expected<std::filesystem::path, std::string> UserDataProtection::key_file() const {
  return std::unexpected(std::string("DPAPI keeps the user's key"));
}

std::expected<std::vector<std::uint8_t>, std::string> UserDataProtection::protect(
    std::span<const std::uint8_t> plain) const {
  if (plain.size() > MAXDWORD) return std::unexpected(std::string("too much to seal"));
  std::uint8_t empty = 0;
  DATA_BLOB in = input_blob(plain, empty);
  DpapiOutput out(false);
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
    return std::unexpected("CryptProtectData failed: " + win32::error_text(::GetLastError()));
  }
  if (out.blob.pbData == nullptr) return std::unexpected(std::string("CryptProtectData gave no output"));
  return out.copy();
}

std::expected<std::vector<std::uint8_t>, std::string> UserDataProtection::unprotect(
    std::span<const std::uint8_t> sealed) const {
  if (sealed.size() > MAXDWORD) return std::unexpected(std::string("blob too large"));
  std::uint8_t empty = 0;
  DATA_BLOB in = input_blob(sealed, empty);
  DpapiOutput out(true);
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
    return std::unexpected("CryptUnprotectData failed: " + win32::error_text(::GetLastError()));
  }
  if (out.blob.pbData == nullptr) return std::unexpected(std::string("CryptUnprotectData gave no output"));
  return out.copy();
}

}  // namespace vez::platform
