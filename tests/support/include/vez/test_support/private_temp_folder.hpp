#pragma once
// A new folder under the system's temporary folder for one test.
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace vez::testing {

// A folder named `prefix` and a random number, made by this call alone (create_directory refuses
// one that exists) and private to this user where the system has permission bits (as mkdtemp's
// folders are); empty when none could be made.
inline std::filesystem::path make_private_temp_folder(std::string_view prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
      return candidate;
    }
  }
  return {};
}

}  // namespace vez::testing
