/*
 * Gives the harnesses a fatal check, a scratch folder, line splitting and repeatable key pairs.
 * Logging is silenced during static initialization, while the scratch folder is made on first use
 * and then kept for the whole process. That first use also points XDG_CONFIG_HOME into the folder,
 * so it must come before anything that reads the variable.
 */
#include "fuzz_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "vez/logging/log.hpp"

namespace vez::fuzz {
namespace {

class QuietSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view) override {}
};

// Installed before the first input: the harnesses' inputs would otherwise fill the terminal.
const bool kQuiet = [] {
  log::set_sink(std::make_shared<QuietSink>());
  return true;
}();

std::filesystem::path make_private_folder() {
  // scripts/fuzz hands every run a scratch folder of its own, which it removes afterwards (a
  // harness that stops at a finding leaves its folder behind).
  std::filesystem::path base = std::filesystem::temp_directory_path();
  // A non-empty VEZ_FUZZ_SCRATCH wins, then a writable /dev/shm, then the system's temporary
  // directory.
  if (const char* scratch = std::getenv("VEZ_FUZZ_SCRATCH"); scratch != nullptr && *scratch != '\0') {
    base = scratch;
  } else if (::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  }
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern = (base / "vez-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  const std::filesystem::path folder = pattern;
  std::filesystem::create_directories(folder / "config");
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  return folder;
}

}  // namespace

void check(bool holds, std::string_view what, std::source_location where) {
  (void)kQuiet;
  if (holds) return;
  std::fprintf(stderr, "\n==fuzz check failed== %s:%u: %.*s\n", where.file_name(), where.line(),
               static_cast<int>(what.size()), what.data());
  // libFuzzer treats the abort signal as a crash and saves the input.
  std::abort();
}

// The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", "" and
// "b": a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

const std::filesystem::path& private_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path made = make_private_folder();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(private_folder(), ignored);
    });
    return made;
  }();
  return folder;
}

// The name must be relative, because joining an absolute path would discard the private folder.
std::filesystem::path fresh_folder(std::string_view name) {
  const std::filesystem::path folder = private_folder() / name;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder);
  return folder;
}

KeyPair fixed_key_pair(std::uint8_t seed) {
  KeyPair pair;
  // The sum wraps modulo 256; seed 1 starts 32, 39, 46.
  for (std::size_t i = 0; i < pair.secret.size(); ++i) pair.secret[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  pair.public_key = public_key_of(pair.secret);
  return pair;
}

}  // namespace vez::fuzz
