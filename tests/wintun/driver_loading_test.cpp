// Loading the driver library: a missing library or a missing export is refused before anything
// is created, with the load error's diagnostic form after "Failed to load wintun.dll: ".
#include <gtest/gtest.h>

#include <string>

#include "vez/wintun/tun_interface_name.hpp"
#include "vez/wintun/adapter_manager.hpp"

namespace vez {
namespace {

// Each entry does double duty: it is spliced into a stub library's file name and becomes a gtest
// test name, so it must match the stub's spelling and hold only letters, digits and underscores.
const char* const kExports[] = {
    "WintunCreateAdapter",    "WintunCloseAdapter",      "WintunOpenAdapter",         "WintunGetAdapterLUID",
    "WintunGetRunningDriverVersion", "WintunDeleteDriver", "WintunSetLogger",         "WintunStartSession",
    "WintunEndSession",       "WintunGetReadWaitEvent",  "WintunReceivePacket",       "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket", "WintunSendPacket",
};

TEST(DriverLoading, MissingLibraryIsACreationError) {
  auto created = AdapterManager::create_adapter("RizoDiruvar-test", "libwintun-not-here.so");
  // ASSERT leaves the test here on an unexpected success, so error() is not read from a result
  // that holds a value.
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), TunError::CreationError);
  const std::string display = created.error().display();
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(display.rfind("Failed to create adapter: Failed to load wintun.dll: OpenFailed(\"", 0), 0u) << display;
  EXPECT_NE(display.find("libwintun-not-here.so"), std::string::npos) << display;
}

class MissingExport : public ::testing::TestWithParam<const char*> {};

TEST_P(MissingExport, LibraryIsRefused) {
  const std::string missing = GetParam();
  // For "WintunSendPacket" this gives libwintun_without_WintunSendPacket.so, which has to exist in
  // VEZ_STUB_DIR; otherwise the load fails earlier, without ExportMissing.
  const std::string file = std::string(VEZ_STUB_DIR) + "/libwintun_without_" + missing + ".so";
  auto created = AdapterManager::create_adapter("RizoDiruvar-test", file);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), TunError::CreationError);
  const std::string text = created.error().text();
  // text() starts directly at the load error, whereas display() puts "Failed to create adapter: "
  // before it.
  EXPECT_EQ(text.rfind("Failed to load wintun.dll: ExportMissing(\"", 0), 0u) << text;
  EXPECT_NE(text.find(missing), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(EachOfTheFourteen, MissingExport, ::testing::ValuesIn(kExports),
                         [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

TEST(DriverFile, IsTheSharedLibraryOnThisPlatform) { EXPECT_EQ(wintun_driver_file(), "libwintun.so"); }

TEST(TunInterfaceName, ShortValidAndStable) {
  struct Case {
    std::string adapter;
    std::string interface;  // empty: derived ("vez-" and 8 hex digits)
  };
  // The second name sits exactly on the 15-byte limit and must pass through unchanged.
  const Case cases[] = {
      {"tun-test", "tun-test"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"RizoDiruvar-office", ""},
      {"RizoDiruvar-a b", ""},
      {"a/b", ""},
      {"a:b", ""},
      {"tun%d", ""},
      {".", ""},
      {"..", ""},
      {"", ""},
      {"RizoDiruvar-Büro", ""},
  };
  for (const auto& c : cases) {
    const auto name = wintun::tun_interface_name(c.adapter);
    // Linux interface names have 16 bytes including the terminating NUL, which leaves 15.
    EXPECT_LE(name.size(), 15u) << c.adapter;
    EXPECT_EQ(name.find_first_of("/: \t\n"), std::string::npos) << c.adapter;
    EXPECT_EQ(name, wintun::tun_interface_name(c.adapter)) << "stable: " << c.adapter;
    if (!c.interface.empty()) {
      EXPECT_EQ(name, c.interface);
    } else {
      // 4 bytes of "vez-" plus 8 hex digits make 12.
      EXPECT_EQ(name.size(), 12u) << c.adapter;
      EXPECT_EQ(name.rfind("vez-", 0), 0u) << c.adapter;
    }
  }
  // At 18 and 16 bytes both names are too long to be kept, so this compares two derived names.
  EXPECT_NE(wintun::tun_interface_name("RizoDiruvar-office"), wintun::tun_interface_name("RizoDiruvar-home"));
  // The alias keeps the full name, cut at a character boundary to 255 bytes.
  EXPECT_EQ(wintun::tun_interface_alias("RizoDiruvar-office"), "RizoDiruvar-office");
  std::string long_name = "RizoDiruvar-" + std::string(242, 'x') + "é";  // é would end at byte 256
  // The prefix and the x's take 12 + 242 = 254 bytes, and the two-byte é would fill 255 and 256. A
  // plain cut at 255 would leave half of it, so the whole character goes and 254 bytes remain.
  EXPECT_EQ(wintun::tun_interface_alias(long_name), "RizoDiruvar-" + std::string(242, 'x'));
}

}  // namespace
}  // namespace vez
