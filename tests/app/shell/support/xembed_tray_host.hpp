#pragma once
// A system tray of the XEmbed kind (the freedesktop System Tray protocol), for desktop tests on a
// bare X server: it owns the _NET_SYSTEM_TRAY_S<screen> selection, announces itself, and docks
// each icon that asks into a window of its own at a known place. It runs on its own thread and
// its own X connection.
#include "x11_desktop.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vez::testing {

class XEmbedTrayHost {
 public:
  XEmbedTrayHost();
  ~XEmbedTrayHost();
  XEmbedTrayHost(const XEmbedTrayHost&) = delete;
  XEmbedTrayHost& operator=(const XEmbedTrayHost&) = delete;

  // True when the host owns the tray selection.
  bool ok() const { return ok_; }

  // The window of the icon docked last that still exists, once there is one.
  std::optional<XWindowId> wait_for_icon(std::chrono::milliseconds timeout);

  static constexpr int kIconSize = 32;
  // Where docked icons sit: the host's window is at (kX, kY); the n-th icon docked at
  // (kX + n * kIconSize, kY), up to eight.
  static constexpr int kX = 1100;
  static constexpr int kY = 8;

 private:
  void run();
  void dock(XWindowId icon);

  _XDisplay* display_ = nullptr;
  XWindowId window_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<XWindowId> icons_;  // docked and not destroyed, in docking order
  std::size_t docked_ = 0;        // icons docked so far (each gets the next slot)
};

}  // namespace vez::testing
