#pragma once
// Driving the shell's web view from an in-process test: turning the main loop until something is
// true, running a script in the page, and taking a picture of what the window shows.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez::testing {

using namespace std::chrono_literals;

// Turns the default main context until `done` answers true or the time is up; true when done.
bool turn_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s);

// Turns the main loop for this long.
void turn_main_loop_for(std::chrono::milliseconds time);

// Runs `body` as the body of an async function in the page's main world and returns what it
// returns (a promise is awaited) as JSON; a thrown value, or an error of the web view, as its text.
std::expected<nlohmann::json, std::string> run_page_script(WebKitWebView* view, std::string_view body,
                                                           std::chrono::milliseconds timeout = 15s);

// True once the page has finished loading and the web UI has put its frame into #root.
bool wait_for_web_ui(WebKitWebView* view, std::chrono::milliseconds timeout = 20s);

// What the X server shows of the window's content area, as the user sees it.
struct WindowCapture {
  int width = 0;
  int height = 0;
  std::size_t colours = 0;  // distinct colours, a blank window has one
};

// Writes a PNG of the window's content as it is on the screen; nothing when it cannot be read.
std::optional<WindowCapture> save_window_capture(GtkWindow* window, const std::filesystem::path& file);

// The window's content as it is on the screen, pixel by pixel.
struct WindowPixels {
  int width = 0;
  int height = 0;
  std::vector<std::array<std::uint8_t, 3>> rgb;  // row by row

  // The pixels of the rectangle (clipped to the window).
  std::vector<std::array<std::uint8_t, 3>> area(int x, int y, int w, int h) const;
};

// Nothing when the window cannot be read.
std::optional<WindowPixels> read_window_pixels(GtkWindow* window);

}  // namespace vez::testing
