#pragma once
// The X11 side of the desktop tests, on a connection of the test's own: finding a program's
// windows, asking what the X server says about them, and giving real input through XTest.
// (Xlib's own header stays out of here: its macros clash with GoogleTest's names.)
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct _XDisplay;

namespace vez::testing {

using XWindowId = unsigned long;

inline constexpr unsigned kLeftButton = 1;
inline constexpr unsigned kRightButton = 3;

struct WindowFacts {
  XWindowId id = 0;
  bool viewable = false;
  bool override_redirect = false;
  int x = 0, y = 0, width = 0, height = 0;  // position on the root window
  std::string title;                        // _NET_WM_NAME, else WM_NAME
  std::string role;                         // WM_WINDOW_ROLE
  std::string type;                         // first atom of _NET_WM_WINDOW_TYPE, e.g. "_NET_WM_WINDOW_TYPE_POPUP_MENU"
  long pid = 0;                             // _NET_WM_PID
};

class XDesktop {
 public:
  XDesktop();  // opens $DISPLAY; ok() tells whether it worked
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool ok() const { return display_ != nullptr; }

  std::pair<int, int> screen_size();

  // The top-level windows (children of the root window), in stacking order.
  std::vector<WindowFacts> top_level_windows();
  WindowFacts facts(XWindowId window);

  // WM_NORMAL_HINTS: the size limits a window manager holds the user's resizing to.
  struct SizeLimits {
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  };
  std::optional<SizeLimits> size_limits(XWindowId window);

  // _MOTIF_WM_HINTS: which window-manager functions the window offers; nothing when it sets none.
  struct OfferedFunctions {
    bool minimize = true, maximize = true, close = true;
  };
  std::optional<OfferedFunctions> offered_functions(XWindowId window);

  // The top-level window of `pid` with this role (WM_WINDOW_ROLE), if there is one.
  std::optional<WindowFacts> find_window(pid_t pid, const std::string& role);
  // A viewable popup menu of any program.
  std::optional<WindowFacts> find_popup_menu();

  // Pointer moved to the point (root coordinates), then a press and a release of the button.
  void click(int x, int y, unsigned button);
  void press_key(const char* keysym_name);

  // Sends the window manager's close request (WM_DELETE_WINDOW) to the window.
  void request_close(XWindowId window);

 private:
  _XDisplay* display_ = nullptr;
};

// Asks `probe` every 20 ms until it gives a value or the time is up.
template <typename Probe>
auto wait_for(Probe&& probe, std::chrono::milliseconds timeout) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto value = probe();
    if (value || std::chrono::steady_clock::now() >= deadline) return value;
    struct timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace vez::testing
