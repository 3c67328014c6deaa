/*
 * Checks the sealing of a user's data under a key kept in a file, which the first seal creates. A
 * protector is given a key file path, or takes the default one from the environment, and the tests
 * seal with protect(), open with unprotect() and then look at the file, its mode and its owner.
 * The fixture gives every test a fresh temporary folder, so no key carries over from one to the
 * next. The parameterized suite adds a log sink to compare warnings, and another test races
 * several threads for the first key.
 */
#include "vez/platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vez/logging/log.hpp"

namespace vez::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A missing file reads as empty, so a caller that compares contents has to know the file exists.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, hence the mutable string.
    std::string pattern = (fs::temp_directory_path() / "vez-dpapi-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(DataProtectionTest, SealsAndOpensUnderTheSameKey) {
  UserDataProtection protection(dir_ / "user.key");
  // The given length of 37 keeps the zero byte in the middle, where a view made from the bare
  // literal would end, and takes in the closing zero too. The empty text shows that nothing at all
  // can be sealed as well.
  for (std::string_view text : {std::string_view{}, std::string_view{"{"}, std::string_view{"{\"a\":1}"},
                                std::string_view{"a somewhat longer text with \0 inside", 37}}) {
    auto plain = bytes_of(text);
    auto sealed = protection.protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    // The blob grows by a fixed amount whatever the input length, so there is no padding.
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
  // Not even the parent folders may appear, as a key made while opening could not fit any existing
  // blob.
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  ASSERT_TRUE(protection.protect(bytes_of("x")));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // For the folder only the group and other bits matter, and all of them must be off.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator{}), 1);

  // The key stays: a second seal uses it.
  auto before = read_file(key_file);
  // A new key here would make everything sealed before unreadable.
  ASSERT_TRUE(protection.protect(bytes_of("y")));
  EXPECT_EQ(read_file(key_file), before);
}

TEST_F(DataProtectionTest, RefusesBlobsItDidNotSealUnchanged) {
  UserDataProtection mine(dir_ / "mine.key");
  UserDataProtection theirs(dir_ / "theirs.key");
  auto sealed = theirs.protect(bytes_of("{\"secret\":true}"));
  ASSERT_TRUE(sealed);
  // Gives this protector a key of its own; without it, opening would be refused for want of a key
  // file and not because of the blob.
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
  // Shows that the blob itself is intact, so the first row was refused for its key.
  EXPECT_TRUE(theirs.unprotect(*sealed));
}

// A damaged key file is reported with its size and left alone; replacing it would destroy what
// might still be recovered by hand.
TEST_F(DataProtectionTest, KeyFileOfWrongSizeIsAnErrorAndKept) {
  fs::path key_file = dir_ / "user.key";
  { std::ofstream(key_file) << "short"; }
  UserDataProtection protection(key_file);
  auto sealed = protection.protect(bytes_of("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "key file " + key_file.string() + " holds 5 bytes, not 32");
  EXPECT_EQ(read_file(key_file), bytes_of("short"));
}

// Collects the Warn lines logged while it exists.
class WarnLines final : public vez::log::Sink {
 public:
  void write(vez::log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard guard(mutex_);
    if (level == vez::log::Level::Warn) lines_.emplace_back(message);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One row of the table below. The defaults describe the user's own private file that opens
// normally, so a row names only what differs; mode_after is the mode expected once both calls are
// done.
struct KeyFileCase {
  const char* name;
  bool another_users = false;
  ::mode_t mode = 0600;
  ::mode_t mode_after = 0600;
  bool opens = true;
};

class KeyFileOwnerAndMode : public DataProtectionTest, public ::testing::WithParamInterface<KeyFileCase> {
 protected:
  void SetUp() override {
    // The base runs first here and last in TearDown, so the sink is in place only while the
    // temporary folder exists.
    DataProtectionTest::SetUp();
    vez::log::set_sink(warnings_);
  }
  void TearDown() override {
    vez::log::set_sink(nullptr);
    DataProtectionTest::TearDown();
  }
  std::shared_ptr<WarnLines> warnings_ = std::make_shared<WarnLines>();
};

// The user's own key file is used, made private first when others may read or change it (with a
// Warn line); another user's key file is refused for sealing and opening and left as it is.
TEST_P(KeyFileOwnerAndMode, IsUsedTightenedOrRefused) {
  const KeyFileCase& row = GetParam();
  if (row.another_users && ::geteuid() != 0) GTEST_SKIP() << "making a file of another owner needs root";
  const fs::path key_file = dir_ / "user.key";
  UserDataProtection protection(key_file);
  // The key is made while its file is still in order, so there is a valid blob to open after the
  // mode and owner change.
  auto sealed = protection.protect(bytes_of("{\"a\":1}"));
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(::chmod(key_file.c_str(), row.mode), 0);
  if (row.another_users) ASSERT_EQ(::chown(key_file.c_str(), 4343, 4343), 0);

  const auto opened = protection.unprotect(*sealed);
  // Sealing runs after opening has already dealt with the file, so a loose mode must be reported
  // once, not once per call.
  const auto resealed = protection.protect(bytes_of("again"));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, row.mode_after);
  if (row.opens) {
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes_of("{\"a\":1}"));
    EXPECT_TRUE(resealed) << resealed.error();
  } else {
    const std::string refusal = "key file " + key_file.string() + " belongs to another user (uid 4343)";
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), refusal);
    ASSERT_FALSE(resealed);
    EXPECT_EQ(resealed.error(), refusal);
    // The owner is unchanged as well, so a refusal does not take the file over.
    EXPECT_EQ(st.st_uid, 4343u);
  }
  std::vector<std::string> expected_warnings;
  // A warning is due only if the mode was really changed: 0644 to 0600 gives one that quotes 0644,
  // while a private file or a refused one gives none.
  if (row.opens && row.mode != row.mode_after) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
    expected_warnings.push_back("Key file " + key_file.string() + " was open to other users (mode " + mode +
                                "); its mode is now 0600");
  }
  EXPECT_EQ(warnings_->lines(), expected_warnings);
}

// The last row has mode 0600, so the owner alone is enough for a refusal. The names become part of
// the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    KeyFiles, KeyFileOwnerAndMode,
    ::testing::Values(KeyFileCase{.name = "PrivateIsUsedAsItIs"},
                      KeyFileCase{.name = "ReadableByAllIsMadePrivate", .mode = 0644},
                      KeyFileCase{.name = "ReadableByTheGroupIsMadePrivate", .mode = 0640},
                      KeyFileCase{.name = "WritableByOthersIsMadePrivate", .mode = 0602},
                      KeyFileCase{.name = "AnotherUsersIsRefused",
                                  .another_users = true,
                                  .mode = 0644,
                                  .mode_after = 0644,
                                  .opens = false},
                      KeyFileCase{.name = "AnotherUsersPrivateIsRefused",
                                  .another_users = true,
                                  .opens = false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  fs::path key_file = dir_ / "fresh" / "user.key";
  constexpr int kThreads = 8;
  // Sized in advance, so that each thread writes only its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<std::vector<std::uint8_t>>> blobs(kThreads);
  {
    // The jthreads join when this block ends, so the blobs are read only after all the writers are
    // done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Every thread has its own protector, so they can agree on a key only through the file. A
        // failed seal leaves the element empty, which the loop below reports.
        auto sealed = UserDataProtection(key_file).protect(bytes_of("thread " + std::to_string(i)));
        if (sealed) blobs[i] = std::move(*sealed);
      });
    }
  }
  UserDataProtection protection(key_file);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(blobs[i]) << i;
    // A single protector opens all eight blobs, which works only if they were sealed under the
    // same key.
    auto opened = protection.unprotect(*blobs[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, bytes_of("thread " + std::to_string(i)));
  }
  // Threads that lost the race must not leave a file of their own behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator{}), 1);
}

// Sets or, for null, unsets a variable until the end of the scope, then restores the old value or
// its absence. The old value is copied, as getenv's pointer may not survive the change.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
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
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(DataProtectionTest, DefaultKeyFileLivesInTheUsersConfigurationFolder) {
  // Stays set for the whole test, so that the fallback cases below resolve inside the temporary
  // folder and not in the real home.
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
