// The UTF-8 rules the callers relied on before the text helpers came from ICU: every copy they
// replaced turned down overlong forms, surrogates, code points above U+10FFFF and sequences cut
// short, and trimmed exactly the White_Space code points.
#include "vez/base/utf8_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace vez {
namespace {

// Whether the bytes are valid has no field of its own: the test works it out by comparing bytes
// with lossy.
struct SequenceCase {
  const char* name;
  // A NUL in a row needs the sv suffix: a view built from a plain char pointer would end before
  // it, and the row would test empty text.
  std::string_view bytes;
  // Empty text gives 0 too and is still valid, so 0 alone does not tell bad bytes from no bytes.
  std::size_t first_length;  // utf8_sequence_length: 0 when the first sequence is ill-formed
  std::string_view lossy;
};

TEST(Utf8Forms, WellFormedSequencesAndTheirLimits) {
  using namespace std::string_view_literals;
  // Rows sit on both sides of a limit: ED 9F BF is U+D7FF and passes, ED A0 80 would be U+D800 and
  // fails. A0 cannot follow ED, so those three bytes become three U+FFFD (EF BF BD), while E2 82
  // is a proper start cut short and becomes one. The literal before "a" is split because the hex
  // escape would otherwise take that letter as another digit.
  const std::array cases = {
      SequenceCase{"NUL is a character", "\0"sv, 1, "\0"sv},
      SequenceCase{"last ASCII", "\x7F", 1, "\x7F"},
      SequenceCase{"first two-byte", "\xC2\x80", 2, "\xC2\x80"},
      SequenceCase{"last two-byte", "\xDF\xBF", 2, "\xDF\xBF"},
      SequenceCase{"first three-byte", "\xE0\xA0\x80", 3, "\xE0\xA0\x80"},
      SequenceCase{"last before the surrogates", "\xED\x9F\xBF", 3, "\xED\x9F\xBF"},
      SequenceCase{"first after the surrogates", "\xEE\x80\x80", 3, "\xEE\x80\x80"},
      SequenceCase{"U+FFFF", "\xEF\xBF\xBF", 3, "\xEF\xBF\xBF"},
      SequenceCase{"first four-byte", "\xF0\x90\x80\x80", 4, "\xF0\x90\x80\x80"},
      SequenceCase{"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      SequenceCase{"overlong two-byte NUL", "\xC0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"overlong two-byte DEL", "\xC1\xBF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"overlong three-byte", "\xE0\x9F\xBF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"overlong four-byte", "\xF0\x8F\xBF\xBF", 0,
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"first surrogate", "\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"last surrogate", "\xED\xBF\xBF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"lead above U+10FFFF", "\xF5\x80\x80\x80", 0,
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"five-byte form", "\xF8\x88\x80\x80\x80", 0,
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      SequenceCase{"two-byte cut short", "\xC3", 0, "\xEF\xBF\xBD"},
      SequenceCase{"three-byte cut short", "\xE2\x82", 0, "\xEF\xBF\xBD"},
      SequenceCase{"four-byte cut short", "\xF0\x9F\x98", 0, "\xEF\xBF\xBD"},
      SequenceCase{"cut short before ASCII", "\xF0\x9F\x98" "a", 0, "\xEF\xBF\xBD" "a"},
      SequenceCase{"cut short before a lead byte", "\xE2\x82\xE2\x82\xAC", 0, "\xEF\xBF\xBD\xE2\x82\xAC"},
      SequenceCase{"lone continuation byte", "\xBF", 0, "\xEF\xBF\xBD"},
      SequenceCase{"well-formed then ill-formed", "\xC3\xBC\xFF", 2, "\xC3\xBC\xEF\xBF\xBD"},
      SequenceCase{"empty", "", 0, ""},
  };
  for (const SequenceCase& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.first_length) << c.name;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.name;
    // Lossy decoding must change ill-formed text and nothing else, so equality gives the expected
    // validity. The whole text counts here: C3 BC FF has a first length of 2 and is still invalid.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy) << c.name;
  }
}

struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view trimmed;
};

TEST(Utf8Forms, TrimTakesExactlyTheWhiteSpaceProperty) {
  // Every White_Space code point, at both ends.
  constexpr std::array<std::string_view, 25> kWhiteSpace = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::size_t i = 0; i < kWhiteSpace.size(); ++i) {
    const std::string blank(kWhiteSpace[i]);
    EXPECT_EQ(trim_white_space(blank + "x" + blank), "x") << "white space number " << i;
  }

  // Near misses, some of them ill-formed. U+0085 is C2 85, so 85 alone stays; E2 80 begins U+2000
  // but lacks its third byte, so only the space before it goes.
  const std::array cases = {
      TrimCase{"zero width space stays", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      TrimCase{"Mongolian vowel separator stays", "\xE1\xA0\x8Ex\xE1\xA0\x8E", "\xE1\xA0\x8Ex\xE1\xA0\x8E"},
      TrimCase{"byte order mark stays", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      TrimCase{"overlong blank is no blank", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      TrimCase{"lone continuation of U+0085 stays", "\x85x\x85", "\x85x\x85"},
      TrimCase{"blanks inside a cut sequence stay", " \xE2\x80", "\xE2\x80"},
      TrimCase{"only white space", "\xE3\x80\x80 \xC2\xA0", ""},
  };
  for (const TrimCase& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
}


// Long texts are checked in steps of several bytes where they are plain ASCII: a sequence that
// is ill-formed, or well-formed across the edge of such a step, is judged wherever it lies.
struct LongTextCase {
  const char* name;
  // Sets where the sequence starts: with steps of 8 bytes, 6 puts a four-byte sequence at bytes 6
  // to 9, across the edge at 8.
  std::size_t ascii_before;  // plain ASCII bytes before the sequence
  std::string_view sequence;
  bool valid;
};

TEST(Utf8Forms, LongTextsAreJudgedWhereverTheSequenceLies) {
  const std::array cases = {
      LongTextCase{"ill-formed byte right after one step", 8, "\xFF", false},
      LongTextCase{"ill-formed byte inside a step", 13, "\xFF", false},
      LongTextCase{"ill-formed byte last of a step", 15, "\xFF", false},
      LongTextCase{"sequence cut short at the end", 24, "\xE2\x82", false},
      LongTextCase{"surrogate after many steps", 64, "\xED\xA0\x80", false},
      LongTextCase{"four-byte sequence across a step's edge", 6, "\xF0\x9F\x98\x80", true},
      LongTextCase{"two-byte sequence across a step's edge", 7, "\xC3\xBC", true},
      LongTextCase{"three-byte sequence at a step's start", 16, "\xE2\x82\xAC", true},
  };
  for (const LongTextCase& c : cases) {
    // The tail of 11 letters gives the check more plain ASCII after the sequence: 8 letters, one
    // bad byte and the tail make 20 bytes, with the bad one in the second step.
    const std::string text = std::string(c.ascii_before, 'a') + std::string(c.sequence) + std::string(11, 'z');
    // Without the tail a sequence cut short meets the end of the text; with it, the sequence meets
    // a 'z'.
    const std::string at_end = std::string(c.ascii_before, 'a') + std::string(c.sequence);
    EXPECT_EQ(is_valid_utf8(text), c.valid) << c.name;
    EXPECT_EQ(is_valid_utf8(at_end), c.valid) << c.name << " (at the end)";
  }
  EXPECT_TRUE(is_valid_utf8(std::string(4096, 'x')));
  std::string nul_inside(40, 'x');
  // The string keeps its length of 40, so the bytes after the NUL are still judged.
  nul_inside[20] = '\0';
  EXPECT_TRUE(is_valid_utf8(nul_inside)) << "NUL is a character";
  std::string high_bit_late(40, 'x');
  // 40 bytes are five whole steps of 8, so this lone continuation byte is the last of the last
  // step, with nothing left over behind it.
  high_bit_late[39] = '\x80';
  EXPECT_FALSE(is_valid_utf8(high_bit_late));
}

}  // namespace
}  // namespace vez
