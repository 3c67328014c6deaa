#pragma once
// The names of replacements' temporary files, shared by every system's form of file_io: a
// replacement of "<folder>/<name>" fills ".<name>.tmp-XXXXXX" in the same folder, the suffix six
// letters or digits. Names are the system's own (path::string_type: bytes on Linux, UTF-16 on
// Windows), so that a file name is compared as the file system has it.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>

namespace vez::replacement_names {

inline constexpr std::size_t kSuffixLength = 6;  // as mkostemp's "XXXXXX"

// The folder the file is in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path);

// ".<name>.tmp-": what the temporary names of replacements of `path` begin with.
std::filesystem::path::string_type prefix_of(const std::filesystem::path& path);

// Whether `name` (a bare file name) is one of those names.
bool is_temporary_name(const std::filesystem::path::string_type& name,
                       const std::filesystem::path::string_type& prefix);

// Whether `name` (a bare file name) is a temporary name of a replacement of any file:
// ".<name>.tmp-" with a name of at least one character, and a suffix as above.
bool is_replacement_name(const std::filesystem::path::string_type& name);

// The temporary file beside `path` whose suffix the six bytes pick.
std::filesystem::path temporary_path(const std::filesystem::path& path,
                                     const std::array<unsigned char, kSuffixLength>& random);

// Removes the stale temporary files in `folder` whose names `matches` takes (each system's own:
// what counts as held by a writer, and as this user's, is the system's); how many were removed.
using NameTest = std::function<bool(const std::filesystem::path::string_type&)>;
std::size_t remove_stale_in(const std::filesystem::path& folder, const NameTest& matches);

}  // namespace vez::replacement_names
