// Version texts ("1.0.28", with pre-release and build parts) and their order. Input: two texts
// separated by a line feed. An accepted text is the version's one text form; the order is a total
// order that ignores the build part.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/context/semantic_version.hpp"

using namespace vez;
using fuzz::check;

namespace {

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

void check_one(std::string_view text, const SemanticVersion& version) {
  check(version.to_string() == text, "an accepted version is its own text form");
  const auto again = SemanticVersion::parse(version.to_string());
  check(again && *again == version && again->build == version.build, "the text form reads back");
  SemanticVersion without_build = version;
  without_build.build.clear();
  check(without_build == version, "the build part takes no part in the order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t cut = text.find('\n');
  const std::string_view first = text.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

  const auto a = SemanticVersion::parse(first);
  const auto b = SemanticVersion::parse(second);
  if (a) check_one(first, *a);
  if (b) check_one(second, *b);
  if (a && b) {
    check((*a <=> *b) == reversed(*b <=> *a), "the order is antisymmetric");
    if ((*a <=> *b) == std::strong_ordering::equal) {
      check(a->major == b->major && a->minor == b->minor && a->patch == b->patch && a->pre_release == b->pre_release,
            "equal versions differ in the build part only");
    }
    if (a->pre_release.empty() != b->pre_release.empty() && a->major == b->major && a->minor == b->minor &&
        a->patch == b->patch) {
      check((*a > *b) == a->pre_release.empty(), "a release ranks above its pre-releases");
    }
  }
  return 0;
}
