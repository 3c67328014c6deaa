/*
 * Checks lossy decoding, validity and trimming on short texts. Each table row goes through the
 * decoder and then the validity check, whose expected answer is whether decoding should leave the
 * bytes unchanged. Trimming is checked apart from the table, on literal texts.
 */
#include "vez/base/utf8_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace vez {
namespace {

struct LossyCase {
  const char* name;
  std::string_view bytes;
  std::string_view text;
};

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Utf8Text, LossyDecodingReplacesEachMaximalIllFormedPart) {
  const std::string fffd(kFffd);
  // E2 82 could still have become a character, so it is replaced once; C0 starts no sequence and
  // A0 cannot follow ED, so those bytes are replaced one by one.
  const std::array cases = {
      LossyCase{"ascii unchanged", "plain text", "plain text"},
      LossyCase{"multibyte unchanged", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
                "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      LossyCase{"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      LossyCase{"truncated sequence is one replacement", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
      LossyCase{"truncated at the end", "a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
      LossyCase{"overlong form byte by byte", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      LossyCase{"surrogate byte by byte", "\xED\xA0\x80",
                "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      LossyCase{"above U+10FFFF", "\xF4\x90\x80\x80",
                "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      LossyCase{"invalid lead byte", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const LossyCase& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.name;
  }
}

TEST(Utf8Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // The two blanks between the letters stay: trimming stops at the first character that is not
  // white space.
  EXPECT_EQ(trim_white_space(" \t\r\n a  b \n\v\f"), "a  b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x y\xC2\xA0"), "x y");  // U+3000 and U+00A0
  EXPECT_EQ(trim_white_space("\xC2\x85\xE2\x80\xA8"), "");         // U+0085 and U+2028
  EXPECT_EQ(trim_white_space("\xEF\xBF\xBD"), "\xEF\xBF\xBD");     // U+FFFD is not white space
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace vez
