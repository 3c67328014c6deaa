#include "vez/signaling/server_refusal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace vez {
namespace {

constexpr std::string_view kGeneric = "A server error occurred. Please try again later.";
constexpr std::string_view kFull = "The network is currently full and cannot accept new devices.";
constexpr std::string_view kNotFound = "The specified network was not found. Please check the name and try again.";
constexpr std::string_view kTaken = "This network name is already taken. Please choose a different name.";
constexpr std::string_view kPassword = "Incorrect password. Please verify your credentials and try again.";
constexpr std::string_view kBlocked = "This device has been blocked from this network by the administrator.";

struct Case {
  const char* name;
  std::string_view body;
  std::string_view sentence;
};

// std::string_view literals so that bodies with NUL bytes keep them.
using namespace std::string_view_literals;

constexpr std::array kCases{
    // Not one JSON object with a usable "message".
    Case{"empty_body", ""sv, kGeneric},
    Case{"plain_words", "Bad Gateway"sv, kGeneric},
    Case{"html_error_page", "<html><body><h1>404 Not Found</h1></body></html>"sv, kGeneric},
    Case{"byte_order_mark_before_json", "\xEF\xBB\xBF{\"message\":\"Network not found\"}"sv, kGeneric},
    Case{"json_then_more_text", "{\"message\":\"Network not found\"}{\"message\":\"x\"}"sv, kGeneric},
    Case{"json_then_a_word", "{\"message\":\"Network not found\"} ok"sv, kGeneric},
    Case{"truncated_object", "{\"message\":\"Network not found\""sv, kGeneric},
    Case{"comment_is_not_json", "/* note */{\"message\":\"Network not found\"}"sv, kGeneric},
    Case{"trailing_nul_byte", "{\"message\":\"Network not found\"}\0"sv, kGeneric},
    Case{"form_feed_is_not_json_white_space", "\f{\"message\":\"Network not found\"}"sv, kGeneric},
    Case{"invalid_utf8_in_string", "{\"message\":\"Network \xFF found\"}"sv, kGeneric},
    Case{"top_level_array", "[\"message\",\"Network not found\"]"sv, kGeneric},
    Case{"top_level_string", "\"message: Network not found\""sv, kGeneric},
    Case{"object_without_message", "{\"error\":\"Network not found\"}"sv, kGeneric},
    Case{"message_in_other_case", "{\"Message\":\"Network not found\"}"sv, kGeneric},
    Case{"message_null", "{\"message\":null}"sv, kGeneric},
    Case{"message_number", "{\"message\":404}"sv, kGeneric},
    Case{"message_boolean", "{\"message\":false}"sv, kGeneric},
    Case{"message_object", "{\"message\":{\"text\":\"Network not found\"}}"sv, kGeneric},
    Case{"message_empty_array", "{\"message\":[]}"sv, kGeneric},
    Case{"message_array_of_numbers", "{\"message\":[1,2]}"sv, kGeneric},
    // JSON white space around the value is fine.
    Case{"white_space_around", " \t\r\n{\"message\":\"Network not found\"}\r\n "sv, kNotFound},
    // Arrays: the strings, in order, joined by ", ".
    Case{"message_array_skips_non_strings", "{\"message\":[\"name is required\",7,\"password is required\"]}"sv,
         "Validation error: name is required, password is required"sv},
    Case{"message_array_of_one", "{\"message\":[null,\"too long\"]}"sv, "Validation error: too long"sv},
    // Known texts, whole and with case.
    Case{"network_full", "{\"message\":\"Network is full\"}"sv, kFull},
    Case{"network_full_with_limit", "{\"message\":\"Network is full (max 253 peers)\"}"sv, kFull},
    Case{"network_full_other_limit", "{\"message\":\"Network is full (max 254 peers)\"}"sv,
         "Server error: Network is full (max 254 peers)"sv},
    Case{"network_full_with_point", "{\"message\":\"Network is full.\"}"sv, "Server error: Network is full."sv},
    Case{"network_not_found", "{\"message\":\"Network not found\"}"sv, kNotFound},
    Case{"network_not_found_lower_case", "{\"message\":\"network not found\"}"sv,
         "Server error: network not found"sv},
    Case{"network_exists", "{\"message\":\"Network already exists\"}"sv, kTaken},
    Case{"invalid_password", "{\"message\":\"Invalid network password\"}"sv, kPassword},
    Case{"invalid_credentials", "{\"message\":\"Invalid network credentials\"}"sv, kPassword},
    Case{"escaped_known_text", "{\"message\":\"Network \\u006eot found\"}"sv, kNotFound},
    // The blocked phrases anywhere in the text, with case.
    Case{"blocked_from_this_network", "{\"message\":\"Device blocked from this network\"}"sv, kBlocked},
    Case{"blocked_from_the_network_mid_text", "{\"message\":\"Your key was blocked from the network by admin\"}"sv,
         kBlocked},
    Case{"blocked_other_case", "{\"message\":\"Blocked From The Network\"}"sv,
         "Server error: Blocked From The Network"sv},
    // Anything else is passed on behind the prefix, unchanged.
    Case{"other_text", "{\"message\":\"Rate limit exceeded\"}"sv, "Server error: Rate limit exceeded"sv},
    Case{"empty_message", "{\"message\":\"\"}"sv, "Server error: "sv},
    Case{"unicode_message", "{\"message\":\"Netz \\u00fcberlastet\"}"sv, "Server error: Netz \xC3\xBC" "berlastet"sv},
    Case{"other_members_ignored", "{\"statusCode\":404,\"message\":\"Network not found\",\"error\":\"Not Found\"}"sv,
         kNotFound},
};

TEST(MapServerError, EveryBodyGivesOneSentence) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_server_error(c.body), c.sentence);
  }
}

}  // namespace
}  // namespace vez
