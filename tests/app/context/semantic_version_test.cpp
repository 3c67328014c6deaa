/*
 * Turns version texts into values with parse and checks what comes out: the split parts, an empty
 * optional for malformed text, the ranking, and the text that to_string gives back. Failed
 * comparisons show readable versions because the included PrintTo writes them as text.
 */
#include "vez/context/semantic_version.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

#include "semantic_version_print.hpp"

namespace vez {
namespace {

TEST(SemanticVersion, ParsesTheParts) {
  const auto v = SemanticVersion::parse("1.0.28-rc.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 28u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "build.5");
}

TEST(SemanticVersion, RefusesMalformedTexts) {
  // The last text has a major number too large for 64 bits, so overflow must give an empty result,
  // not a wrapped number.
  for (const char* text : {"", "1", "1.0", "1.0.28.1", "01.0.0", "1.00.0", "1.0.x", "1.0.-1",
                           "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0-a_b", " 1.0.0",
                           "1.0.0 ", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(text).has_value()) << '"' << text << '"';
  }
  EXPECT_TRUE(SemanticVersion::parse("1.0.0-0a").has_value());  // alphanumeric, not a number
}

// Each version ranks strictly below the next one.
TEST(SemanticVersion, PrecedenceOrder) {
  // Numbers compare by value, so beta.2 comes before beta.11 and 1.0.9 before 1.0.10, which a
  // plain text comparison would reverse. A numeric identifier ranks below an alphanumeric one, and
  // a pre-release below its release.
  constexpr std::array kAscending = {
      "0.9.99",      "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11",   "1.0.0-rc.1",    "1.0.0",            "1.0.9",
      "1.0.10",      "1.0.28",           "1.1.0",         "2.0.0",            "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < kAscending.size(); ++i) {
    const auto lower = SemanticVersion::parse(kAscending[i]);
    const auto upper = SemanticVersion::parse(kAscending[i + 1]);
    ASSERT_TRUE(lower && upper) << kAscending[i] << " " << kAscending[i + 1];
    EXPECT_LT(*lower, *upper) << kAscending[i] << " < " << kAscending[i + 1];
    EXPECT_GT(*upper, *lower);
  }
}

TEST(SemanticVersion, TextForm) {
  for (const char* text : {"1.0.28", "1.0.0-rc.1", "2.3.4-alpha+exp.sha.5114f85"}) {
    EXPECT_EQ(SemanticVersion::parse(text)->to_string(), text);
  }
}

TEST(SemanticVersion, BuildMetadataDoesNotCount) {
  // Equal versions can still differ in text, since to_string keeps the build part.
  EXPECT_EQ(*SemanticVersion::parse("1.0.28+a"), *SemanticVersion::parse("1.0.28+b"));
  EXPECT_EQ(*SemanticVersion::parse("1.0.28+a"), *SemanticVersion::parse("1.0.28"));
}

}  // namespace
}  // namespace vez
