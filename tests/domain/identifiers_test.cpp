/*
 * Checks the text forms of VpnIp and PeerId and the messages of CryptoError, TunError and
 * NetworkError. For the two value types, text that parses is compared with what to_string gives
 * back, so parsing and printing have to stay inverse to each other. Plain formatting gives the
 * text meant for display, while {:?} gives a diagnostic form with the type or kind name in it. The
 * tests share no state, and most walk a table of cases, so a new case is usually one more row.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "vez/domain/errors.hpp"
#include "vez/domain/peer_id.hpp"
#include "vez/domain/vpn_ip.hpp"

namespace vez {
namespace {

TEST(VpnIpTest, TextAndDiagnosticForms) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    const char* text;
  };
  constexpr std::array cases{Case{{0, 0, 0, 0}, "0.0.0.0"}, Case{{255, 255, 255, 255}, "255.255.255.255"},
                             Case{{10, 0, 0, 5}, "10.0.0.5"}, Case{{10, 1, 20, 3}, "10.1.20.3"}};
  for (const auto& c : cases) {
    VpnIp ip(c.bytes);
    EXPECT_EQ(ip.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", ip), c.text);
    EXPECT_EQ(fmt::format("{:?}", ip), fmt::format("VpnIp({})", c.text));
    // Comparing the parse result directly with ip also fails when nothing was parsed, so no
    // separate check is needed.
    EXPECT_EQ(VpnIp::parse(c.text), ip);
  }
  EXPECT_FALSE(VpnIp::parse("10.0.0"));
  EXPECT_FALSE(VpnIp::parse("10.0.0.256"));
  EXPECT_FALSE(VpnIp::parse("::1"));
}

TEST(VpnIpTest, OnlyAWholeDottedQuadParses) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::array<std::uint8_t, 4>> bytes;
  };
  // The sv suffix keeps the full length of each literal, NULs included. Through a const char* the
  // text would end at the first NUL, and the nul_then_junk row would look like a valid 10.0.0.1.
  const std::array cases{
      Case{"lowest", "0.0.0.0"sv, {{0, 0, 0, 0}}},
      Case{"highest", "255.255.255.255"sv, {{255, 255, 255, 255}}},
      Case{"mixed_widths", "10.200.3.45"sv, {{10, 200, 3, 45}}},
      Case{"nul_then_junk", "10.0.0.1\0junk"sv, std::nullopt},
      Case{"trailing_nul", "10.0.0.1\0"sv, std::nullopt},
      Case{"nul_inside_a_number", "10.0\0.0.1"sv, std::nullopt},
      Case{"three_parts", "10.0.0"sv, std::nullopt},
      Case{"five_parts", "10.0.0.1.2"sv, std::nullopt},
      Case{"trailing_dot", "10.0.0.1."sv, std::nullopt},
      Case{"empty_part", "10..0.1"sv, std::nullopt},
      Case{"number_too_large", "10.0.0.256"sv, std::nullopt},
      Case{"four_digits", "10.0.0.1000"sv, std::nullopt},
      Case{"leading_zero", "10.0.0.01"sv, std::nullopt},
      Case{"octal_looking", "010.0.0.1"sv, std::nullopt},
      Case{"leading_blank", " 10.0.0.1"sv, std::nullopt},
      Case{"trailing_blank", "10.0.0.1 "sv, std::nullopt},
      Case{"trailing_line_feed", "10.0.0.1\n"sv, std::nullopt},
      Case{"with_port", "10.0.0.1:51820"sv, std::nullopt},
      Case{"with_prefix", "10.0.0.1/24"sv, std::nullopt},
      Case{"sign", "+10.0.0.1"sv, std::nullopt},
      Case{"hex_number", "0x0a.0.0.1"sv, std::nullopt},
      Case{"one_number", "167772161"sv, std::nullopt},
      Case{"ipv6", "::1"sv, std::nullopt},
      Case{"mapped_ipv6", "::ffff:10.0.0.1"sv, std::nullopt},
      Case{"empty", ""sv, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = VpnIp::parse(c.text);
    // Must stop the case on a mismatch: past this point a parsed value implies that c.bytes holds
    // one too, which the dereference below depends on.
    ASSERT_EQ(parsed.has_value(), c.bytes.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->bytes(), *c.bytes);
      EXPECT_EQ(parsed->to_string(), c.text);  // an accepted text is its own canonical form
    }
  }
}

TEST(PeerIdTest, NewIdsAreRandomVersionFourInCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    PeerId id = PeerId::generate();
    std::string text = id.to_string();
    // 32 hex digits in groups of 8, 4, 4, 4 and 12 with four hyphens make 36 characters, which
    // puts the hyphens at 8, 13, 18 and 23.
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[p], '-');
    for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    // The high half of byte 6 holds the version, 4 for random ids, and the top two bits of byte 8
    // hold the variant, binary 10: a byte of 0xa7 shifted right by 6 gives 2.
    EXPECT_EQ(id.uuid()[6] >> 4, 4);
    EXPECT_EQ(id.uuid()[8] >> 6, 2);
    EXPECT_EQ(fmt::format("{:?}", id), "PeerId(" + text + ")");
    EXPECT_EQ(PeerId::parse(text), id);
    seen.insert(text);
  }
  // The set drops duplicates, so a size of 64 means that no id came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PeerIdTest, ParseRejectsMalformedText) {
  // The last three have the full 36 characters, so length alone cannot reject them: one has no
  // hyphens, one ends in a letter that is not a hex digit, and one has an underscore where a
  // hyphen belongs.
  for (const char* bad : {"", "123", "0123456789abcdef0123456789abcdef0123",
                          "01234567-89ab-cdef-0123-456789abcdeg", "01234567_89ab-cdef-0123-456789abcdef"}) {
    EXPECT_FALSE(PeerId::parse(bad)) << bad;
  }
  // Upper case is accepted on input but not kept, so two spellings of one id print alike.
  EXPECT_EQ(PeerId::parse("0123ABCD-89ab-cdef-0123-456789ABCDEF")->to_string(),
            "0123abcd-89ab-cdef-0123-456789abcdef");
}

TEST(ErrorTextTest, DisplayTexts) {
  struct Case {
    std::string shown;
    const char* expected;
  };
  // The separator belongs to the kind and not to the detail, so ReceiveError with an empty detail
  // still ends in a colon and a blank. The last row nests errors: the display text of one becomes
  // the detail of another.
  const std::array cases{
      Case{CryptoError(CryptoError::KeyGenerationError).display(), "Failed to generate key"},
      Case{CryptoError(CryptoError::EncryptionError).display(), "Failed to encrypt packet"},
      Case{CryptoError(CryptoError::DecryptionError).display(), "Failed to decrypt packet"},
      Case{CryptoError(CryptoError::InvalidKeyFormat).display(), "Invalid key format"},
      Case{CryptoError(CryptoError::HandshakeError, "x").display(), "Handshake failed: x"},
      Case{CryptoError(CryptoError::KeyNotFound).display(), "Key not found"},
      Case{CryptoError(CryptoError::LoopbackPacket).display(), "Loopback packet received"},
      Case{TunError(TunError::CreationError, "boom").display(), "Failed to create adapter: boom"},
      Case{TunError(TunError::NotFound, "a").display(), "Adapter not found: a"},
      Case{TunError(TunError::IpAssignmentError, "b").display(), "Failed to assign IP: b"},
      Case{TunError(TunError::ReadError).display(), "Failed to read packet"},
      Case{TunError(TunError::WriteError).display(), "Failed to write packet"},
      Case{TunError(TunError::AdapterGone).display(), "The network adapter was disabled or removed"},
      Case{NetworkError(NetworkError::BindError, "in use").display(), "Failed to bind socket: in use"},
      Case{NetworkError(NetworkError::SendError, "x").display(), "Failed to send packet: x"},
      Case{NetworkError(NetworkError::ReceiveError, "").display(), "Failed to receive packet: "},
      Case{NetworkError(NetworkError::InvalidPacket).display(), "Invalid packet format"},
      Case{NetworkError(NetworkError::LoopbackPacket).display(), "Loopback packet"},
      Case{fmt::format("{}", NetworkError(NetworkError::SendError, CryptoError(CryptoError::KeyNotFound).display())),
           "Failed to send packet: Key not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(ErrorTextTest, DiagnosticForms) {
  // A kind without a detail prints as its bare name; one with a detail puts it in parentheses,
  // quoted and escaped, so an empty detail still shows as a pair of quotes.
  EXPECT_EQ(fmt::format("{:?}", TunError(TunError::ReadError)), "ReadError");
  EXPECT_EQ(fmt::format("{:?}", NetworkError(NetworkError::InvalidPacket)), "InvalidPacket");
  EXPECT_EQ(fmt::format("{:?}", TunError(TunError::CreationError, "no driver")), "CreationError(\"no driver\")");
  EXPECT_EQ(fmt::format("{:?}", NetworkError(NetworkError::SendError, "say \"hi\"\\\n")),
            "SendError(\"say \\\"hi\\\"\\\\\\n\")");
  EXPECT_EQ(fmt::format("{:?}", NetworkError(NetworkError::ReceiveError, "")), "ReceiveError(\"\")");
  // The length 6 is passed because the text contains a NUL, which would otherwise end it after the
  // a. NUL and tab have short escapes, while 0x01 and 0x7f come out as hex code points in braces.
  EXPECT_EQ(fmt::format("{:?}", TunError(TunError::NotFound, std::string("a\0b\x01\x7f\t", 6))),
            "NotFound(\"a\\0b\\u{1}\\u{7f}\\t\")");
}

}  // namespace
}  // namespace vez
