#pragma once
// Small fixtures for the configuration tests: a private temporary folder and environment
// variables set for one scope.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vez/platform/process_environment.hpp"
#include "vez/test_support/private_temp_folder.hpp"

namespace vez::testing {

// Sets (or, with nullptr, removes) a variable and puts the old value back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name), old_(platform::environment_variable(name)) {
    if (value != nullptr)
      platform::set_environment_variable(name_, value);
    else
      platform::remove_environment_variable(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      platform::set_environment_variable(name_, *old_);
    else
      platform::remove_environment_variable(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A new folder under the system's temporary folder, private to this user; empty when none could
// be made.
inline std::filesystem::path make_temp_dir() { return make_private_temp_folder("vez-config-"); }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A temporary folder that also holds this test's data-protection key (through XDG_CONFIG_HOME),
// so no test touches the real user's key. The configuration file is `config_path()`.
class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    xdg_.emplace("XDG_CONFIG_HOME", (dir_ / "xdg").string().c_str());
  }
  void TearDown() override {
    xdg_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path config_path() const { return dir_ / "vizara-vez-config.json"; }
  std::filesystem::path key_file() const { return dir_ / "xdg" / "vez-data-protection" / "user.key"; }
  // Names in the folder besides the key folder: the configuration file and anything left behind.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename() != "xdg") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::filesystem::path dir_;
  std::optional<ScopedEnv> xdg_;
};

}  // namespace vez::testing
