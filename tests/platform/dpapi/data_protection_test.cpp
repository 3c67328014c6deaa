/*
 * Exercises UserDataProtection as a sealer whose key lives in a file: round trips, creation of the
 * key, refusal of altered or foreign blobs, a damaged key file, a race to create the key, and the
 * default location. The fixture gives each test a temporary folder of its own, so a test begins
 * with no key and the first protect call has to make one. Protector objects meet only through the
 * key file's path.
 */
#include "vez/platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vez::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vez-dpapi-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the string must be writable, and
    // afterwards it holds the real folder name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(DataProtectionTest, SealsAndOpensUnderTheSameKey) {
  UserDataProtection protection(dir_ / "user.key");
  // The explicit length of 37 carries the last view past its embedded NUL, where construction from
  // a plain pointer would stop; it takes in the literal's terminator as well.
  for (std::string_view text : {std::string_view{}, std::string_view{"{"}, std::string_view{"{\"a\":1}"},
                                std::string_view{"a somewhat longer text with \0 inside", 37}}) {
    auto plain = bytes_of(text);
    auto sealed = protection.protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->size(), plain.size() + UserDataProtection::kOverhead);
    // Never taken for plain JSON or blanks by a reader that looks at the first byte.
    EXPECT_EQ((*sealed)[0], 0x01);
    auto opened = protection.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time: the same input never gives the same blob.
  EXPECT_NE(protection.protect(bytes_of("same")), protection.protect(bytes_of("same")));
}

TEST_F(DataProtectionTest, FirstSealMakesPrivateKeyFileAndFolders) {
  fs::path key_file = dir_ / "a" / "b" / "user.key";
  UserDataProtection protection(key_file);
  // Opening never makes a key.
  EXPECT_FALSE(protection.unprotect(std::vector<std::uint8_t>(60, 0x01)));
  // Checking the topmost folder shows that the failed unprotect created no part of the path.
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  ASSERT_TRUE(protection.protect(bytes_of("x")));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0600. For
  // the folder below, only the group and other bits are required to be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator{}), 1);

  // The key stays: a second seal uses it.
  auto before = read_file(key_file);
  ASSERT_TRUE(protection.protect(bytes_of("y")));
  EXPECT_EQ(read_file(key_file), before);
}

TEST_F(DataProtectionTest, RefusesBlobsItDidNotSealUnchanged) {
  UserDataProtection mine(dir_ / "mine.key");
  UserDataProtection theirs(dir_ / "theirs.key");
  auto sealed = theirs.protect(bytes_of("{\"secret\":true}"));
  ASSERT_TRUE(sealed);
  // Gives this protector a key of its own. Without it, the refusals below could come from the
  // missing key file instead of from the blobs.
  ASSERT_TRUE(mine.protect(bytes_of("make my key")));

  auto truncated = *sealed;
  truncated.resize(truncated.size() - 1);
  auto flipped = *sealed;
  flipped[30] ^= 0x01;
  auto other_version = *sealed;
  other_version[0] = 0x02;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
  };
  const std::array cases{
      Case{"sealed under another key", *sealed},
      Case{"cut short", truncated},
      Case{"shorter than the overhead", std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 40)},
      Case{"empty", {}},
      Case{"a byte changed", flipped},
      Case{"another version byte", other_version},
      Case{"blanks", std::vector<std::uint8_t>(64, ' ')},
  };
  for (const auto& c : cases) EXPECT_FALSE(mine.unprotect(c.blob)) << c.name;
  // The untouched blob still opens under its own key, so the refusals above are due to the other
  // key or to the edits.
  EXPECT_TRUE(theirs.unprotect(*sealed));
}

TEST_F(DataProtectionTest, KeyFileOfWrongSizeIsAnErrorAndKept) {
  fs::path key_file = dir_ / "user.key";
  { std::ofstream(key_file) << "short"; }
  UserDataProtection protection(key_file);
  auto sealed = protection.protect(bytes_of("x"));
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("32-byte"), std::string::npos) << sealed.error();
  // The bad file must stay as it was: a new key written over it could not open blobs sealed
  // earlier.
  EXPECT_EQ(read_file(key_file), bytes_of("short"));
}

TEST_F(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  fs::path key_file = dir_ / "fresh" / "user.key";
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes only its own element and nothing
  // reallocates; no lock is needed.
  std::vector<std::optional<std::vector<std::uint8_t>>> blobs(kThreads);
  {
    // Leaving this block destroys the jthreads, which joins them, so every result is in place
    // before the loop below reads it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread builds its own protector, so agreement on the key has to come through the
        // file and not through a shared object.
        auto sealed = UserDataProtection(key_file).protect(bytes_of("thread " + std::to_string(i)));
        if (sealed) blobs[i] = std::move(*sealed);
      });
    }
  }
  UserDataProtection protection(key_file);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(blobs[i]) << i;
    // One protector opens all eight blobs, which fails if any thread sealed under a key that was
    // later replaced.
    auto opened = protection.unprotect(*blobs[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, bytes_of("thread " + std::to_string(i)));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator{}), 1);
}

// Sets an environment variable for the length of a scope, or unsets it when the value is null,
// then puts back the earlier state. An empty optional records that the variable was absent, which
// differs from being set to an empty string.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Borrowed, not copied: the name must outlive this object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(DataProtectionTest, DefaultKeyFileLivesInTheUsersConfigurationFolder) {
  // Stays in force through all the blocks below, so the fallback under .config also resolves
  // inside the temporary folder.
  EnvVar home("HOME", (dir_ / "home").c_str());
  {
    EnvVar xdg("XDG_CONFIG_HOME", (dir_ / "xdg").c_str());
    EXPECT_EQ(UserDataProtection::default_key_file(), dir_ / "xdg" / "vez-data-protection" / "user.key");
    // The default protector follows the environment at each call.
    ASSERT_TRUE(UserDataProtection().protect(bytes_of("x")));
    EXPECT_TRUE(fs::exists(dir_ / "xdg" / "vez-data-protection" / "user.key"));
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_EQ(UserDataProtection::default_key_file(), dir_ / "home" / ".config" / "vez-data-protection" / "user.key");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(UserDataProtection::default_key_file(), dir_ / "home" / ".config" / "vez-data-protection" / "user.key");
  }
}

}  // namespace
}  // namespace vez::platform
