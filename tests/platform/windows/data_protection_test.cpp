// DPAPI in the user's scope under Wine: what is sealed opens again to the same bytes, and a blob
// that was changed, cut short or is no blob at all is refused.
#include "vez/platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vez::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(DataProtectionWindows, SealedBytesOpenToTheSameBytes) {
  const UserDataProtection protection;
  const std::vector<std::vector<std::uint8_t>> inputs = {
      bytes_of(R"({"private_key_base64":"x","routes":[]})"), {}, std::vector<std::uint8_t>(70000, 0xA5)};
  for (const auto& plain : inputs) {
    const auto sealed = protection.protect(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_NE(*sealed, plain);
    // The blob never passes for plain JSON.
    ASSERT_FALSE(sealed->empty());
    EXPECT_NE((*sealed)[0], '{');
    const auto opened = protection.unprotect(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_FALSE(UserDataProtection::default_key_file().has_value()) << "DPAPI keeps the key";
}

TEST(DataProtectionWindows, ChangedShortenedOrForeignBlobsAreRefused) {
  const UserDataProtection protection;
  const auto sealed = protection.protect(bytes_of("the node's record"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
  };
  std::vector<Case> cases;
  auto flipped_last = *sealed;
  flipped_last.back() ^= 0x01;
  cases.push_back({"last byte changed", flipped_last});
  auto flipped_middle = *sealed;
  flipped_middle[flipped_middle.size() / 2] ^= 0x80;
  cases.push_back({"middle byte changed", flipped_middle});
  cases.push_back({"cut short", std::vector<std::uint8_t>(sealed->begin(), sealed->end() - 8)});
  cases.push_back({"blanks only", bytes_of("   ")});
  cases.push_back({"empty", {}});
  for (const auto& c : cases) {
    const auto opened = protection.unprotect(c.blob);
    EXPECT_FALSE(opened.has_value()) << c.name;
    if (!opened) EXPECT_EQ(opened.error().rfind("CryptUnprotectData failed: ", 0), 0u) << c.name << ": " << opened.error();
  }
}

}  // namespace
}  // namespace vez::platform
