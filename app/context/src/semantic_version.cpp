/*
 * Parses, prints and orders semantic versions. Parsing peels off the build part, then the
 * pre-release part, and requires three numbers in what is left. Ordering relies on the checks made
 * there, above all on numeric pre-release identifiers having no leading zeros, and it ignores the
 * build part.
 */
#include "vez/context/semantic_version.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vez {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value that does not fit 64 bits is refused here, not wrapped.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "1..2" gives three parts and an empty text gives one empty part. The callers
// depend on this to refuse stray dots and a bare trailing "-" or "+". The views point into the
// caller's text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The flag is set for pre-release parts, where "rc.01" is refused, and clear for build parts,
// where "01" is accepted.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (const auto part : split_dots(text)) {
    if (part.empty()) return false;
    const bool allowed = std::ranges::all_of(part, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!allowed) return false;
    if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part.front() == '0') {
      return false;
    }
  }
  return true;
}

// Compares identifier by identifier, for example alpha < alpha.1 < alpha.beta < beta.2 < beta.11.
// The digit strings are never converted, so their length cannot overflow anything.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release part ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const bool left_numeric = is_digits(left[i]);
    const bool right_numeric = is_digits(right[i]);
    if (left_numeric && right_numeric) {
      // Equal-length digit strings compare as numbers; a longer one (no leading zeros) is larger.
      if (left[i].size() != right[i].size()) return left[i].size() <=> right[i].size();
      if (const auto c = left[i].compare(right[i]); c != 0) return c <=> 0;
    } else if (left_numeric != right_numeric) {
      // A numeric identifier ranks below one with letters or hyphens.
      return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (const auto c = left[i].compare(right[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher.
  return left.size() <=> right.size();
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  // The build part goes first because it may itself contain "-": in "1.0.0+a-b" the hyphen must
  // not start a pre-release part.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (!valid_identifiers(version.build, false)) return std::nullopt;
  }
  // Splits at the first "-", so later hyphens belong to the pre-release: "1.0.0-x-y" has "x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // Versions that differ only in their build part compare as equal here.
  return compare_pre_release(a.pre_release, b.pre_release);
}

}  // namespace vez
