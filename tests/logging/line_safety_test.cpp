#include "vez/logging/line_safety.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vez/logging/log.hpp"

namespace vez::log {
namespace {

using namespace std::chrono_literals;

struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string_view expected;
};

TEST(LineSafety, ControlCharactersFromOutsideAreEscaped) {
  using namespace std::string_view_literals;
  const std::array<EscapeCase, 9> cases{{
      {"plain text is kept", "peer laptop-7 joined", "peer laptop-7 joined"},
      {"a line feed cannot start a line of its own", "name\n[2026-01-01 00:00:00] [ERROR] forged",
       "name\\n[2026-01-01 00:00:00] [ERROR] forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0 controls, NUL and DEL", "x\x01y\x1b[31m\x7f\0z"sv, "x\\x01y\\x1b[31m\\x7f\\x00z"},
      {"C1 controls (NEL)", "a\xc2\x85" "b\xc2\x9b", "a\\u0085b\\u009b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"other non-ASCII text is kept", "Zoë's ноутбук \xe2\x80\xa6", "Zoë's ноутбук \xe2\x80\xa6"},
      {"invalid UTF-8 is kept as it is", "a\xff\xc2", "a\xff\xc2"},
      {"empty", "", ""},
  }};
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(escape_control_characters(c.text), c.expected) << c.name;
    EXPECT_EQ(needs_escaping(c.text), c.text != c.expected) << c.name;
  }
}

// The scan takes eight bytes at a time: whatever needs escaping is found at every place in and
// across those words, behind long plain runs too.
TEST(LineSafety, WhatNeedsEscapingIsFoundAnywhereInALongLine) {
  using namespace std::string_view_literals;
  const std::string plain = "Sent VPN packet of len 1380 to 10.77.0.2 directly via UDP 198.18.0.2:51820";
  const std::array<std::pair<const char*, std::string_view>, 6> inserts{{
      {"line feed", "\n"},
      {"NUL", "\0"sv},
      {"DEL", "\x7f"},
      {"unit separator", "\x1f"},
      {"C1 control", "\xc2\x9b"},
      {"line separator", "\xe2\x80\xa8"},
  }};
  for (const auto& [name, insert] : inserts) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + std::string(insert) + plain.substr(at);
      EXPECT_TRUE(needs_escaping(text)) << name << " at " << at;
    }
  }
  EXPECT_FALSE(needs_escaping(plain));
  // Bytes at the edge of what is escaped, and non-ASCII text, need nothing.
  EXPECT_FALSE(needs_escaping(plain + " ~ \x20 Zoë \xc2\xa0 \xe2\x80\xa6 \xe2\x81\xa8 " + plain));
}

class RecordingSink final : public Sink {
 public:
  void write(Level level, std::string_view, std::string_view message) override {
    lines.emplace_back(std::string(level_name(level)) + " " + std::string(message));
  }
  std::vector<std::string> lines;
};

// A loop's lines gathered over a batch reach the sink at the flush, in order, escaped as single
// lines are; Debug lines are left out, and the batch is empty and reusable after the flush.
TEST(LineSafety, ABatchOfLinesReachesTheSinkInOrderEscapedAtTheFlush) {
  auto sink = std::make_shared<RecordingSink>();
  set_sink(sink);
  LineBatch batch;
  batch.info("Sent VPN packet of len {} to {}", 1380, "10.0.0.2");
  batch.debug("not written {}", 1);
  batch.error("Failed to process incoming packet from {}: {}", "1.2.3.4:5", "bad\nline");
  EXPECT_TRUE(sink->lines.empty()) << "nothing before the flush";
  batch.flush("test");
  EXPECT_TRUE(batch.empty());
  batch.info("next {}", 2);
  batch.flush("test");
  batch.flush("test");  // an empty batch hands over nothing
  set_sink(nullptr);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"INFO Sent VPN packet of len 1380 to 10.0.0.2",
                                                   "ERROR Failed to process incoming packet from 1.2.3.4:5: bad\\nline",
                                                   "INFO next 2"}));
}

TEST(LineSafety, TheFacadeHandsSinksEscapedMessages) {
  auto sink = std::make_shared<RecordingSink>();
  set_sink(sink);
  const std::string device_name = "evil\n[2026-01-01 00:00:00] [INFO] Connected";
  info("test", "[WebSocket] Real-time event: {} for peer {}", "peer_joined", device_name);
  error("test", "plain {}", 1);
  set_sink(nullptr);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "INFO [WebSocket] Real-time event: peer_joined for peer evil\\n[2026-01-01 00:00:00] [INFO] Connected");
  EXPECT_EQ(sink->lines[1], "ERROR plain 1");
}

// One row: a sender's line at an offset from the start, and what the limit says.
struct AdmitStep {
  const char* sender;
  std::chrono::milliseconds at;
  std::optional<std::uint64_t> expected;  // none: held back
};

TEST(PerSenderLimit, OneLinePerSenderPerWindowWithTheCountHeldBack) {
  const std::array<AdmitStep, 9> steps{{
      {"192.0.2.7:51820", 0ms, 0},            // the first line of a sender is written
      {"192.0.2.7:51820", 100ms, std::nullopt},
      {"192.0.2.7:51820", 4999ms, std::nullopt},
      {"198.51.100.2:4000", 5000ms, 0},       // another sender has a window of its own
      {"192.0.2.7:51820", 5000ms, 2},         // the window is over: written, with the two held back
      {"192.0.2.7:51820", 5001ms, std::nullopt},
      {"192.0.2.7:51820", 20000ms, 1},        // a quiet spell: the next line says one was held
      {"192.0.2.7:51820", 25000ms, 0},        // nothing held since the last written line
      {"198.51.100.2:4000", 25000ms, 0},
  }};
  PerSenderLimit limit(5s);
  const auto start = PerSenderLimit::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(limit.admit(steps[i].sender, start + steps[i].at), steps[i].expected) << "step " << i;
  }
}

TEST(PerSenderLimit, AFloodFromManySendersStaysWithinItsMemory) {
  PerSenderLimit limit(5s, 64);
  const auto start = PerSenderLimit::Clock::time_point{} + 1h;
  for (int i = 0; i < 10000; ++i) {
    EXPECT_TRUE(limit.admit("203.0.113." + std::to_string(i % 256) + ":" + std::to_string(1000 + i), start + 1ms * i));
    EXPECT_LE(limit.senders(), 64u);
  }
  // A sender remembered still has its window.
  ASSERT_TRUE(limit.admit("192.0.2.1:1", start + 20s));
  EXPECT_FALSE(limit.admit("192.0.2.1:1", start + 21s));
}

}  // namespace
}  // namespace vez::log
