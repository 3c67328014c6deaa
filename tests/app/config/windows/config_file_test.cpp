// The protected configuration file on Windows: sealed with DPAPI for this user and written by the
// one-step replacement, under Wine.
#include "vez/config/config_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vez/base/file_io.hpp"
#include "vez/config/config_json.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/platform/data_protection.hpp"

namespace vez {
namespace {

namespace fs = std::filesystem;

// Fills the optional parts as well (a route with an endpoint, the relay server, the MTU), so
// comparing a loaded record covers them. The password has a blank at both ends, which a save and
// load must keep.
NodeConfig sample_record() {
  NodeConfig c;
  c.private_key_base64 = encode_base64(std::vector<std::uint8_t>(32, 7));
  c.public_key = std::vector<std::uint8_t>(32, 9);
  c.network_name = "office";
  c.network_password = " secret ";
  c.signaling_server_url = "https://server.example";
  c.routes.push_back(RouteConfig{*VpnIp::parse("10.0.0.2"), PeerId::generate(), std::vector<std::uint8_t>(32, 3),
                                 parse_socket_address("192.0.2.1:4000")});
  c.udp_relay_server = "relay.example:51821";
  c.mtu = 1280;
  return c;
}

// Binary mode matters on Windows: text mode would turn CR LF into LF and stop at a Ctrl-Z byte,
// and sealed content can hold either. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ConfigFileWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test programs that run at the same time apart; a folder left behind by
    // an earlier process with the same ID is removed first.
    dir_ = fs::temp_directory_path() / fmt::format("vez-config-{}", GetCurrentProcessId());
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw when the removal fails.
    fs::remove_all(dir_, ignored);
  }

  fs::path config_path() const { return dir_ / "vizara-vez-config.json"; }

  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // The tests use this list to notice a temporary file that a save left behind.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  // The file's bytes opened by DPAPI for this user.
  std::string unseal_file() const {
    const std::string sealed = read_file(config_path());
    auto plain = platform::UserDataProtection().unprotect(
        std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    // The failure text is not JSON, so a comparison with the expected record fails and prints the
    // reason.
    if (!plain) return "<does not unseal: " + plain.error() + ">";
    return {plain->begin(), plain->end()};
  }

  fs::path dir_;
};

TEST_F(ConfigFileWindowsTest, SavedRecordIsSealedAndLoadsEqual) {
  NodeConfig record = sample_record();
  ASSERT_TRUE(save_config_file(config_path(), record));
  const std::string content = read_file(config_path());
  // The field name would be readable in the raw bytes if the JSON had been written unsealed.
  EXPECT_EQ(content.find("private_key_base64"), std::string::npos);
  EXPECT_EQ(unseal_file(), write_config_json(record).value());
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"});

  auto loaded = load_config_file(config_path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The result has two layers: the outer one tells whether reading succeeded, the inner one
  // whether there is a record. Both are checked before the double dereference below.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, record);
  EXPECT_EQ(read_file(config_path()), content) << "loading a sealed file does not write it";

  // A smaller record replaces the whole content.
  record.routes.clear();
  // With the route and the MTU gone the JSON is shorter than before, so bytes left over from the
  // old content would show up in the comparison.
  record.mtu.reset();
  ASSERT_TRUE(save_config_file(config_path(), record));
  EXPECT_EQ(unseal_file(), write_config_json(record).value());
  EXPECT_EQ(load_config_file(config_path())->value(), record);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"});
}

TEST_F(ConfigFileWindowsTest, PlainJsonIsSealedOnFirstLoad) {
  const NodeConfig record = sample_record();
  const std::string json = write_config_json(record).value();
  // The blank and line break in front check that plain JSON is still recognised after white space.
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the load.
  std::ofstream(config_path(), std::ios::binary) << " \r\n" << json;

  auto first = load_config_file(config_path());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->value(), record);
  // The unsealed text lacks the leading white space, so it is the record's own JSON and not a copy
  // of the old bytes.
  EXPECT_EQ(unseal_file(), json);
  // This load starts from the sealed file, the one above from plain text; both must give the same
  // record.
  EXPECT_EQ(load_config_file(config_path())->value(), record);
}

TEST_F(ConfigFileWindowsTest, FailedSavesKeepTheOldFileAndSayWhy) {
  const NodeConfig old_record = sample_record();
  ASSERT_TRUE(save_config_file(config_path(), old_record));
  const std::string old_content = read_file(config_path());
  NodeConfig new_record = old_record;
  new_record.network_name = "another network";

  // Half the bytes reach the disk, then the disk is full.
  const auto half_then_full = [](int fd, std::span<const std::uint8_t> bytes) -> std::error_code {
    // Writes the first half for real, so the failure comes after data has already reached the file
    // being written. A genuine write error is passed on as it is and would show in the message
    // checked below.
    if (const std::error_code error = write_all(fd, bytes.first(bytes.size() / 2))) return error;
    return {ERROR_DISK_FULL, std::system_category()};
  };
  auto saved = save_config_file(config_path(), new_record, half_then_full);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Failed to send packet: Failed to write config: Disk full");
  // The half-written data must not have touched the real file: the old bytes are still there,
  // because the replacement step was not reached.
  EXPECT_EQ(read_file(config_path()), old_content);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"}) << "no temporary file is left";

  auto no_folder = save_config_file(dir_ / "missing" / "vizara-vez-config.json", new_record);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().display(), "Failed to send packet: Failed to write config: Path not found");

  fs::create_directory(dir_ / "taken");
  // The target exists but is a folder, so the save has to fail and leave the folder in place.
  auto over_folder = save_config_file(dir_ / "taken", new_record);
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  auto read_folder = load_config_file(dir_ / "taken");
  ASSERT_FALSE(read_folder);
  EXPECT_EQ(read_folder.error().display(), "Failed to receive packet: Failed to read config: Is a directory");
  // Removed so that the last listing shows the configuration file alone; the load after it proves
  // that the failed saves did not change the record.
  fs::remove(dir_ / "taken");

  EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"});
  EXPECT_EQ(load_config_file(config_path())->value(), old_record);
}

}  // namespace
}  // namespace vez
