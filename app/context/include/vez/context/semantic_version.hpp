#pragma once
// A semantic version (major.minor.patch with optional pre-release and build parts), ordered by
// the precedence rules of Semantic Versioning 2.0.0; build metadata does not take part.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace vez
