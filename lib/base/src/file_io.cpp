// The parts of the file helpers that every system shares: the overloads over the system's own
// writers, and the names of replacements' temporary files. The system calls are in linux/ and
// windows/.
#include "vez/base/file_io.hpp"

#include <string_view>
#include <type_traits>

#include "replacement_names.hpp"

namespace vez {
namespace replacement_names {
namespace {

constexpr std::string_view kSuffixCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using NativeString = std::filesystem::path::string_type;

// The range is checked before narrowing: where characters are wide, U+0141 cut to one byte would
// pass for "A" (0x41).
bool is_suffix_character(NativeString::value_type c) {
  const auto code = static_cast<std::make_unsigned_t<NativeString::value_type>>(c);
  return code < 0x80 && kSuffixCharacters.find(static_cast<char>(code)) != std::string_view::npos;
}

}  // namespace

// A bare file name has an empty parent path; "." stands for the current folder, so that the folder
// can be opened and listed.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// For "dir/a.json" this is ".a.json.tmp-"; the folder is not part of it.
NativeString prefix_of(const std::filesystem::path& path) {
  return std::filesystem::path(".").native() + path.filename().native() + std::filesystem::path(".tmp-").native();
}

bool is_temporary_name(const NativeString& name, const NativeString& prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (!is_suffix_character(name[i])) return false;
  }
  return true;
}

// The file's own name is unknown here, so the mark is located from the end, where the suffix has a
// fixed length. With six suffix characters, ".a.tmp-Ab3dE9" has 13 characters, the least allowed,
// and its mark starts at 13 - 6 - 5 = 2. The 1 in the size check demands at least one character of
// file name between the dot and the mark.
bool is_replacement_name(const NativeString& name) {
  const NativeString dot = std::filesystem::path(".").native();
  const NativeString mark = std::filesystem::path(".tmp-").native();
  if (name.size() < dot.size() + 1 + mark.size() + kSuffixLength || !name.starts_with(dot)) return false;
  const std::size_t mark_at = name.size() - kSuffixLength - mark.size();
  if (name.compare(mark_at, mark.size(), mark) != 0) return false;
  return is_temporary_name(name, name.substr(0, mark_at + mark.size()));
}

std::filesystem::path temporary_path(const std::filesystem::path& path,
                                     const std::array<unsigned char, kSuffixLength>& random) {
  NativeString name = prefix_of(path);
  for (const unsigned char byte : random) {
    // The remainder keeps any byte inside the 62 characters: 61 gives "9" and 62 gives "A" again.
    name.push_back(static_cast<NativeString::value_type>(kSuffixCharacters[byte % kSuffixCharacters.size()]));
  }
  return folder_of(path) / name;
}

}  // namespace replacement_names

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::error_code replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                             Durability durability) {
  // The filler holds a view, not a copy, which suffices because it runs only during this call.
  // Each run writes the whole content from its start, so a second run on a new file is complete
  // too.
  return replace_file(path, mode, [content](int fd) { return write_all(fd, content); }, durability);
}

std::size_t remove_stale_replacements(const std::filesystem::path& path) {
  const auto prefix = replacement_names::prefix_of(path);
  // The full prefix and the exact length must match, so the leftovers of "a.json" are not taken
  // for those of "a".
  const auto of_this_file = [&](const std::filesystem::path::string_type& name) {
    return replacement_names::is_temporary_name(name, prefix);
  };
  return replacement_names::remove_stale_in(replacement_names::folder_of(path), of_this_file);
}

std::size_t remove_stale_replacements_in(const std::filesystem::path& folder) {
  return replacement_names::remove_stale_in(folder, replacement_names::is_replacement_name);
}

}  // namespace vez
