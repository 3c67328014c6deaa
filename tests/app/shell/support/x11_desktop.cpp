/*
 * Wraps one Xlib connection for looking at windows and for giving input. The lookups build on each
 * other: top_level_windows lists the root's children and runs facts on each, and find_window and
 * find_popup_menu filter that list, so every search asks the server afresh. Requests about a
 * vanished window end in empty or default values, because the constructor installs an error
 * handler that swallows protocol errors. The methods use display_ unchecked, so ok() must be true
 * before any of them is called.
 */
#include "x11_desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <ctime>

namespace vez::testing {
namespace {

// Reads up to 1024 units of 32 bits, which is 4096 bytes of text. A missing property gives
// nothing, while one stored with another type than asked for comes back without items and so gives
// an empty string.
std::optional<std::string> text_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  if (actual == None) return std::nullopt;
  return text;
}

// Asks for one 32-bit unit, so a longer list, such as several window types, yields its first item.
std::optional<long> cardinal_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actual, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> value;
  // Xlib hands out items of format 32 as an array of long, even where long has 64 bits, hence the
  // cast to long.
  if (count == 1 && format == 32) value = *reinterpret_cast<long*>(data);
  XFree(data);
  return value;
}

// The time must stay below 1000 ms, since tv_nsec has to be less than one second: 50 becomes
// 50,000,000 ns.
void pause_ms(long ms) {
  struct timespec pause{0, ms * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// Xlib's default handler would end the process. The return value is ignored.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// The error handler belongs to the whole process, not to this connection, so it also covers other
// Xlib users in the test program.
XDesktop::XDesktop() {
  // Windows of the program under test come and go while the test looks at them: a request about
  // a window that has just gone is no failure of the test.
  XSetErrorHandler(ignore_x_error);
  display_ = XOpenDisplay(nullptr);
}

XDesktop::~XDesktop() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

WindowFacts XDesktop::facts(XWindowId window) {
  WindowFacts facts;
  facts.id = window;
  XWindowAttributes attributes{};
  // For a window that has gone, just the id is filled in; viewable stays false and pid 0, so the
  // searches pass over it.
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return facts;
  // IsViewable asks for more than being mapped: all ancestors must be mapped as well.
  facts.viewable = attributes.map_state == IsViewable;
  facts.override_redirect = attributes.override_redirect != 0;
  facts.width = attributes.width;
  facts.height = attributes.height;
  Window child = None;
  // The position in the attributes is relative to the parent, so the window's origin is translated
  // to root coordinates, the ones click takes.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &facts.x, &facts.y, &child);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  if (auto title = text_property(display_, window, "_NET_WM_NAME", utf8)) {
    facts.title = *title;
  } else if (auto name = text_property(display_, window, "WM_NAME", XA_STRING)) {
    facts.title = *name;
  }
  facts.role = text_property(display_, window, "WM_WINDOW_ROLE", XA_STRING).value_or("");
  if (auto type = cardinal_property(display_, window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
    if (char* name = XGetAtomName(display_, static_cast<Atom>(*type))) {
      facts.type = name;
      XFree(name);
    }
  }
  facts.pid = cardinal_property(display_, window, "_NET_WM_PID", XA_CARDINAL).value_or(0);
  return facts;
}

std::pair<int, int> XDesktop::screen_size() {
  return {DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))};
}

std::optional<XDesktop::SizeLimits> XDesktop::size_limits(XWindowId window) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0) return std::nullopt;
  // Both limits must be set: a window with just a minimum size gives nothing, not a maximum of 0.
  if ((hints.flags & PMinSize) == 0 || (hints.flags & PMaxSize) == 0) return std::nullopt;
  return SizeLimits{hints.min_width, hints.min_height, hints.max_width, hints.max_height};
}

std::optional<XDesktop::OfferedFunctions> XDesktop::offered_functions(XWindowId window) {
  // flags, functions, decorations, input mode, status. With MWM_FUNC_ALL set, the other function
  // bits name what is taken away.
  constexpr long kFunctionsFlag = 1L << 0, kAll = 1L << 0, kMinimize = 1L << 3, kMaximize = 1L << 4,
                 kClose = 1L << 5;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, XInternAtom(display_, "_MOTIF_WM_HINTS", False), 0, 5, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  // Flags and functions are the first two items; a shorter property counts as having no flags and
  // so gives nothing.
  const long flags = count >= 2 ? reinterpret_cast<long*>(data)[0] : 0;
  const long functions = count >= 2 ? reinterpret_cast<long*>(data)[1] : 0;
  XFree(data);
  if ((flags & kFunctionsFlag) == 0) return std::nullopt;
  // Functions of 8 (minimize alone) offer minimizing and nothing else; 9 (all plus minimize)
  // offers maximizing and closing but not minimizing.
  const auto offered = [&](long bit) { return (functions & kAll) != 0 ? (functions & bit) == 0 : (functions & bit) != 0; };
  return OfferedFunctions{offered(kMinimize), offered(kMaximize), offered(kClose)};
}

std::vector<WindowFacts> XDesktop::top_level_windows() {
  std::vector<WindowFacts> windows;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  XSync(display_, False);
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return windows;
  // A child may be destroyed between the query and this call; it then stays in the list with
  // default facts.
  for (unsigned i = 0; i < count; ++i) windows.push_back(facts(children[i]));
  if (children != nullptr) XFree(children);
  return windows;
}

// Looks at direct children of the root, so a window that a window manager has put inside a frame
// of its own is not matched. Override-redirect windows, such as menus, are left out.
std::optional<WindowFacts> XDesktop::find_window(pid_t pid, const std::string& role) {
  for (auto& window : top_level_windows()) {
    if (window.pid == pid && window.role == role && !window.override_redirect) return window;
  }
  return std::nullopt;
}

std::optional<WindowFacts> XDesktop::find_popup_menu() {
  for (auto& window : top_level_windows()) {
    // The menu's window can exist while it is not shown, so the type alone is not enough.
    if (window.viewable && window.type == "_NET_WM_WINDOW_TYPE_POPUP_MENU") return window;
  }
  return std::nullopt;
}

void XDesktop::click(int x, int y, unsigned button) {
  // XSync after each step pushes the event out of Xlib's buffer before the pause, which gives the
  // program time to see the pointer arrive before the press, and the press before the release.
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
  pause_ms(50);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XSync(display_, False);
  pause_ms(30);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

void XDesktop::press_key(const char* keysym_name) {
  // XTest takes key codes, so the keysym name (such as "Escape", without the XK_ prefix) is looked
  // up in the current keyboard mapping. No modifier is pressed: "A" types the same key as "a".
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

void XDesktop::request_close(XWindowId window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window, which decides
  // for itself whether to close.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

}  // namespace vez::testing
