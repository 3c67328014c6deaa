/*
 * Checks the text that status_display makes of a status number: the number, a space and its
 * standard reason phrase, or a fixed placeholder when the number has none. Each row of the table
 * runs as a test of its own.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "vez/signaling/http_status.hpp"

namespace vez {
namespace {

struct StatusRow {
  std::string_view name;
  unsigned status;
  std::string_view display;
};

// The last four rows have no phrase: three lie inside a known class, such as 299, and 600 lies
// above them all.
constexpr std::array kStatuses = {
    StatusRow{"Ok", 200, "200 OK"},
    StatusRow{"NoContent", 204, "204 No Content"},
    StatusRow{"Found", 302, "302 Found"},
    StatusRow{"Unauthorized", 401, "401 Unauthorized"},
    StatusRow{"NotFound", 404, "404 Not Found"},
    StatusRow{"TooManyRequests", 429, "429 Too Many Requests"},
    StatusRow{"InternalServerError", 500, "500 Internal Server Error"},
    StatusRow{"ServiceUnavailable", 503, "503 Service Unavailable"},
    StatusRow{"UnassignedIn2xx", 299, "299 <unknown status code>"},
    StatusRow{"UnassignedIn4xx", 499, "499 <unknown status code>"},
    StatusRow{"UnassignedIn5xx", 599, "599 <unknown status code>"},
    StatusRow{"AboveTheClasses", 600, "600 <unknown status code>"},
};

class StatusDisplayTest : public ::testing::TestWithParam<StatusRow> {};

TEST_P(StatusDisplayTest, NumberAndStandardReasonPhrase) {
  EXPECT_EQ(status_display(GetParam().status), GetParam().display);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusDisplayTest, ::testing::ValuesIn(kStatuses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez
