// The adapter's GUID from its name: the name-based UUID's published example, and one GUID per name.
#include "vez/wintun/adapter_guid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vez::wintun {
namespace {

TEST(AdapterGuid, IsTheNameBasedUuidOfTheName) {
  // RFC 4122's DNS namespace and "www.example.com" (RFC 9562, appendix A.4).
  const Uuid dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  const Uuid expected = {0x2e, 0xd6, 0x65, 0x7d, 0xe9, 0x27, 0x56, 0x8b,
                         0x95, 0xe1, 0x26, 0x65, 0xa8, 0xae, 0xa6, 0xa2};
  EXPECT_EQ(name_based_uuid(dns, "www.example.com"), expected);
}

TEST(AdapterGuid, TheSameNameGivesTheSameGuidAndOtherNamesOthers) {
  EXPECT_EQ(adapter_guid("RizoDiruvar-office"), adapter_guid("RizoDiruvar-office"));
  std::set<Uuid> seen;
  for (const char* name : {"RizoDiruvar-office", "RizoDiruvar-Office", "RizoDiruvar-home", "", "B\xc3\x9cRO"}) {
    const Uuid guid = adapter_guid(name);
    EXPECT_EQ(guid[6] >> 4, 5) << name;        // version 5
    EXPECT_EQ(guid[8] & 0xC0, 0x80) << name;   // the RFC 4122 variant
    EXPECT_TRUE(seen.insert(guid).second) << name;
  }
}

}  // namespace
}  // namespace vez::wintun
