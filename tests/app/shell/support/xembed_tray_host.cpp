/*
 * Claims the tray selection in the constructor and then serves dock requests on a thread until the
 * destructor stops it. The X connection passes from hand to hand: the constructor makes its last
 * Xlib call before starting the thread, and the destructor joins the thread before closing the
 * display, so two threads never use it at once. wait_for_icon therefore touches no Xlib and polls
 * icons_, which the thread updates under mutex_. When the display, the wake pipe or the selection
 * cannot be had, ok_ stays false and no thread runs.
 */
#include "xembed_tray_host.hpp"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

namespace vez::testing {
namespace {

constexpr long kSystemTrayRequestDock = 0;
constexpr long kXEmbedEmbeddedNotify = 0;

}  // namespace

XEmbedTrayHost::XEmbedTrayHost() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // an icon may go before it is docked
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
  const int screen = DefaultScreen(display_);
  const Window root = RootWindow(display_, screen);

  XSetWindowAttributes attributes{};
  // Keeps a window manager from moving or framing the window, so that icons really sit at kX and
  // kY.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display_, screen);
  // SubstructureNotifyMask reports the end of windows docked inside this one, which run needs to
  // forget them.
  attributes.event_mask = SubstructureNotifyMask | StructureNotifyMask;
  window_ = XCreateWindow(display_, root, kX, kY, kIconSize * 8, kIconSize, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapWindow(display_, window_);

  const Atom orientation = XInternAtom(display_, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  const long horizontal = 0;
  XChangeProperty(display_, window_, orientation, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&horizontal), 1);
  const long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(display_, screen)));
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&visual), 1);

  const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom selection = XInternAtom(display_, selection_name.c_str(), False);
  XSetSelectionOwner(display_, selection, window_, CurrentTime);
  // Setting the owner reports no refusal, so the owner is read back.
  if (XGetSelectionOwner(display_, selection) != window_) return;

  // Tells programs already waiting for a tray that one is here. It follows the claim, so a program
  // that reacts by asking for the selection's owner finds this window.
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(window_);
  XSendEvent(display_, root, False, StructureNotifyMask, &manager);
  XSync(display_, False);
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

XEmbedTrayHost::~XEmbedTrayHost() {
  // Set before the byte is written, so the woken loop sees it.
  stop_ = true;
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(display_);
  for (const int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<XWindowId> XEmbedTrayHost::wait_for_icon(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!icons_.empty()) return icons_.back();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    struct timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void XEmbedTrayHost::run() {
  const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
  // The second descriptor lets the destructor cut the poll short; its 100 ms limit has the loop
  // look again in any case.
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  while (!stop_) {
    // The queue is emptied before polling, because events Xlib has already read no longer make the
    // connection readable. XPending also flushes waiting requests.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // The request carries its opcode in l[1] and the icon's window in l[2].
      if (event.type == ClientMessage && event.xclient.message_type == opcode &&
          event.xclient.data.l[1] == kSystemTrayRequestDock) {
        dock(static_cast<Window>(event.xclient.data.l[2]));
      } else if (event.type == DestroyNotify) {
        // An icon may be made again (GTK does so as it settles): only the live ones count.
        std::lock_guard lock(mutex_);
        // One icon can be reported twice, through the host's mask and through its own; the second
        // erase finds nothing and does no harm.
        std::erase(icons_, event.xdestroywindow.window);
      }
    }
    ::poll(fds, 2, 100);
  }
}

void XEmbedTrayHost::dock(XWindowId icon) {
  std::size_t slot = 0;
  {
    std::lock_guard lock(mutex_);
    // Slots are not given out again when an icon goes: the third icon docked has slot 2 and sits
    // at x = 1100 + 2 * 32 = 1164, even if the first is gone.
    slot = docked_++;
  }
  XSelectInput(display_, icon, StructureNotifyMask | PropertyChangeMask);
  XReparentWindow(display_, icon, window_, static_cast<int>(slot) * kIconSize, 0);

  // Tells the icon, by the XEmbed protocol, that it is embedded and which window embeds it.
  XEvent notify{};
  notify.xclient.type = ClientMessage;
  notify.xclient.window = icon;
  notify.xclient.message_type = XInternAtom(display_, "_XEMBED", False);
  notify.xclient.format = 32;
  notify.xclient.data.l[0] = CurrentTime;
  notify.xclient.data.l[1] = kXEmbedEmbeddedNotify;
  notify.xclient.data.l[3] = static_cast<long>(window_);
  notify.xclient.data.l[4] = 0;  // protocol version
  XSendEvent(display_, icon, False, NoEventMask, &notify);
  XMapRaised(display_, icon);
  XSync(display_, False);

  // The icon is listed after the sync, so a waiting test gets one that the server has already
  // moved and mapped. If it is destroyed meanwhile, the notice stays queued until run reads it,
  // after this entry exists.
  std::lock_guard lock(mutex_);
  icons_.push_back(icon);
}

}  // namespace vez::testing
