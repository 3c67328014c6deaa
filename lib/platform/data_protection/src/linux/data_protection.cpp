/*
 * Seals and opens bytes with XChaCha20-Poly1305 under a 32-byte key kept in a file of the user's.
 * Both protect and unprotect start libsodium, settle the key file's path and read the key from
 * disk on each call; the key in memory is wiped when the call ends. Only protect makes a missing
 * key file, and it then reads the key back before sealing. Sealed bytes are laid out as version,
 * nonce, ciphertext and tag, and failures come back as text.
 */
#include "vez/platform/data_protection.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vez/base/file_descriptor.hpp"
#include "vez/base/file_io.hpp"
#include "vez/logging/log.hpp"

namespace vez::platform {
namespace {

constexpr std::string_view kLogTarget = "platform::data_protection";
// First byte of the sealed bytes. It is also authenticated, so a change of layout needs a new
// value here and a branch in unprotect.
constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// 1 + 24 + 16 = 41 bytes. protect sizes its output and unprotect checks its input by kOverhead, so
// the header's constant must match the cipher's sizes.
static_assert(UserDataProtection::kOverhead == 1 + kNonceSize + kTagSize);

// The key in memory; wiped when it goes.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Moving an array copies it, so the source is wiped here to leave a single live copy of the key.
  Key(Key&& other) noexcept : bytes(other.bytes) { sodium_memzero(other.bytes.data(), other.bytes.size()); }
  Key& operator=(Key&& other) noexcept {
    bytes = other.bytes;
    sodium_memzero(other.bytes.data(), other.bytes.size());
    return *this;
  }
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::string errno_text(int error) { return std::strerror(error); }

// Makes every missing folder of `dir` with mode 0700. A folder that appears meanwhile is fine.
std::expected<void, std::string> make_folders(const std::filesystem::path& dir) {
  std::filesystem::path sofar;
  // Grows the path one part at a time: "/a/b" gives "/", which is skipped, then "/a", then "/a/b".
  // stat follows links, so a link to a folder counts as a folder.
  for (const auto& part : dir) {
    sofar /= part;
    if (sofar == sofar.root_path()) continue;
    struct stat existing {};
    if (::stat(sofar.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
    // EEXIST also comes back when a plain file has the name. A file in the middle of the path
    // makes the next mkdir fail; one at the end is caught by the S_ISDIR check after the loop.
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot make folder " + sofar.string() + ": " + errno_text(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected("cannot read folder " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  return {};
}

// Missing is kept apart because it is the one failure that protect answers by making a key. Any
// other failure must not lead to a new key.
enum class ReadKeyFailure { Missing, Other };

// The key, from a file of exactly 32 bytes that this process's user owns. A key file that others
// may read or change is used, and its mode tightened to 0600 first; one that belongs to another
// user is refused (a key someone else holds seals nothing from them).
std::expected<Key, std::pair<ReadKeyFailure, std::string>> read_key(const std::filesystem::path& path) {
  const auto other = [](std::string reason) { return std::unexpected(std::pair{ReadKeyFailure::Other, std::move(reason)}); };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(std::pair{ReadKeyFailure::Missing, "no key file " + path.string()});
    return other("cannot open key file " + path.string() + ": " + errno_text(error));
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so the file that is checked is the file that
  // is read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return other("cannot read key file " + path.string() + ": " + errno_text(errno));
  if (st.st_uid != ::geteuid()) {
    return other(fmt::format("key file {} belongs to another user (uid {})", path.string(), st.st_uid));
  }
  if (!S_ISREG(st.st_mode)) return other("key file " + path.string() + " is not a regular file");
  // A file of another length is refused rather than padded or cut, since either would yield a
  // different key.
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return other(fmt::format("key file {} holds {} bytes, not {}", path.string(), st.st_size, kKeySize));
  }
  // Any group or other bit counts: 0644 & 077 is 044, so the mode is tightened, while 0600 gives
  // 0. If fchmod fails, the key is still used and only the warning differs.
  if ((st.st_mode & 077) != 0) {
    const unsigned mode = st.st_mode & 07777;
    if (::fchmod(fd.get(), 0600) == 0) {
      log::warn(kLogTarget, "Key file {} was open to other users (mode {:04o}); its mode is now 0600",
                path.string(), mode);
    } else {
      log::warn(kLogTarget, "Key file {} is open to other users (mode {:04o}) and cannot be made private: {}",
                path.string(), mode, errno_text(errno));
    }
  }
  Key key;
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it goes on from `got`. A signal causes a retry; an
  // end of file before 32 bytes is an error, never a short key.
  while (got < key.bytes.size()) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, key.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return other("cannot read key file " + path.string());
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Makes the key file when there is none. The key is written to a private temporary file first and
// linked into place, so a reader never sees a half-written key and two processes that race here
// end up with the same key (the first link wins; the other one's key is dropped unused).
std::expected<void, std::string> create_key_file(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path; its folder is the working folder.
  if (dir.empty()) dir = ".";
  if (auto made = make_folders(dir); !made) return made;

  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the X's inside `temp`, so from here on `temp` is the real name that the
  // unlink calls need.
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("cannot make key file in " + dir.string() + ": " + errno_text(errno));
  auto fail = [&](std::string reason) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(reason));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set key file mode: " + errno_text(errno));
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  if (const std::error_code written = write_all(fd.get(), key.bytes)) {
    return fail("cannot write key file: " + written.message());
  }
  // The bytes reach the disk before the key gets its final name, so a crash cannot leave that name
  // on an empty file.
  if (::fsync(fd.get()) != 0) return fail("cannot write key file: " + errno_text(errno));
  // Closed by hand, after release() gives up ownership, so that a late write error is seen before
  // the key is linked.
  if (::close(fd.release()) != 0) return fail("cannot write key file: " + errno_text(errno));
  // link never replaces an existing file, unlike rename. EEXIST means another process placed its
  // key first, which counts as success.
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return fail("cannot place key file " + path.string() + ": " + errno_text(errno));
  }
  ::unlink(temp.c_str());
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());  // best effort: the key is in place either way
  return {};
}

std::expected<void, std::string> ready() {
  // sodium_init returns 1 when it has already run, so repeated calls are fine and only a negative
  // value is a failure.
  if (sodium_init() < 0) return std::unexpected("libsodium cannot start");
  return {};
}

}  // namespace

// Tries $XDG_CONFIG_HOME, then $HOME, then the user database, and takes only absolute paths: an
// empty or relative value is passed over as if unset. Gives nullopt when none of them yields a
// home folder.
std::optional<std::filesystem::path> UserDataProtection::default_key_file() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir;
    if (home != nullptr && home[0] == '/') {
      home_dir = home;
    } else {
      // No usable $HOME: ask the user database.
      std::array<char, 4096> buffer{};
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        // Copied into a string because pw_dir points into `buffer`, which ends with this block.
        home_dir = found->pw_dir;
      }
    }
    if (home_dir.empty()) return std::nullopt;
    base = std::filesystem::path(home_dir) / ".config";
  }
  // With $HOME set to /home/u and no XDG_CONFIG_HOME this gives
  // /home/u/.config/vez-data-protection/user.key.
  return base / "vez-data-protection" / "user.key";
}

std::expected<std::filesystem::path, std::string> UserDataProtection::key_file() const {
  if (key_file_) return *key_file_;
  if (auto found = default_key_file()) return *found;
  return std::unexpected(std::string("no home folder for the key file"));
}

std::expected<std::vector<std::uint8_t>, std::string> UserDataProtection::protect(
    std::span<const std::uint8_t> plain) const {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  auto path = key_file();
  if (!path) return std::unexpected(path.error());

  auto key = read_key(*path);
  if (!key && key.error().first == ReadKeyFailure::Missing) {
    if (auto created = create_key_file(*path); !created) return std::unexpected(created.error());
    // Read back from the file instead of taken from create_key_file, since a racing process's key
    // may be the one in place.
    key = read_key(*path);
  }
  if (!key) return std::unexpected(key.error().second);

  // Ten plain bytes give 51 sealed ones: 1 version, 24 nonce, 10 ciphertext, 16 tag. Empty input
  // gives 41.
  std::vector<std::uint8_t> sealed(kOverhead + plain.size());
  sealed[0] = kVersion;
  std::uint8_t* nonce = sealed.data() + 1;
  // A fresh nonce for each call, stored beside the ciphertext. At 24 bytes, random nonces are long
  // enough not to repeat in practice, so no counter has to be kept.
  randombytes_buf(nonce, kNonceSize);
  unsigned long long sealed_len = 0;
  // The version byte goes in as additional data: it stays readable but is covered by the tag.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + 1 + kNonceSize, &sealed_len, plain.data(),
                                                 plain.size(), sealed.data(), 1, nullptr, nonce,
                                                 key->bytes.data()) != 0) {
    return std::unexpected(std::string("sealing failed"));
  }
  sealed.resize(1 + kNonceSize + static_cast<std::size_t>(sealed_len));
  return sealed;
}

std::expected<std::vector<std::uint8_t>, std::string> UserDataProtection::unprotect(
    std::span<const std::uint8_t> sealed) const {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  // Exactly kOverhead bytes is valid and opens to empty output. This check also keeps the length
  // subtractions below from wrapping.
  if (sealed.size() < kOverhead) {
    return std::unexpected(fmt::format("the sealed bytes are cut short ({} bytes)", sealed.size()));
  }
  if (sealed[0] != kVersion) return std::unexpected(fmt::format("the sealed bytes have an unknown version ({})", sealed[0]));
  auto path = key_file();
  if (!path) return std::unexpected(path.error());
  // A missing key is an error here, because a new key could not open bytes sealed under the old
  // one.
  auto key = read_key(*path);
  if (!key) return std::unexpected(key.error().second);

  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* cipher = nonce + kNonceSize;
  std::size_t cipher_len = sealed.size() - 1 - kNonceSize;
  std::vector<std::uint8_t> plain(cipher_len - kTagSize);
  unsigned long long plain_len = 0;
  // Checks the tag over ciphertext and version byte. On a mismatch `plain` is dropped and only an
  // error leaves the function.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, cipher, cipher_len, sealed.data(),
                                                 1, nonce, key->bytes.data()) != 0) {
    return std::unexpected("the sealed bytes do not open under key file " + path->string() +
                           " (changed, or sealed under another key)");
  }
  plain.resize(static_cast<std::size_t>(plain_len));
  return plain;
}

}  // namespace vez::platform
