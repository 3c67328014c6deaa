/*
 * Gives the tests a private folder for their files, with helpers that read and write those files
 * as raw bytes, so that line endings and bytes that are not UTF-8 come through unchanged.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "vez/test_support/private_temp_folder.hpp"

namespace vez::testing {

class TempFolder {
 public:
  TempFolder() : path_(make_private_temp_folder("vez-services-")) {
    if (path_.empty()) throw std::runtime_error("no temporary folder could be made");
  }
  ~TempFolder() {
    // The error is dropped because an exception leaving a destructor would end the whole test
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace vez::testing
