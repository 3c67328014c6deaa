/*
 * Passes Windows console events (Ctrl+C, Ctrl+Break, close, logoff, shutdown) to one reaction that
 * the program supplies. Installing stores the reaction and registers console_handler, which
 * Windows later calls on a thread of its own. The handler goes through handle_console_control,
 * which takes the reaction from the mutex-guarded slot, and an atomic flag lets only the first
 * recognised event run it.
 */
#include "vez/platform/console_control.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

std::mutex reaction_mutex;  // guards `installed_reaction`
std::function<void(ConsoleControlEvent)> installed_reaction;
std::atomic<bool> reacting{false};

BOOL WINAPI console_handler(DWORD control_type) { return handle_console_control(control_type) ? TRUE : FALSE; }

}  // namespace

std::optional<ConsoleControlEvent> console_control_event(unsigned long control_type) {
  switch (control_type) {
    case CTRL_C_EVENT: return ConsoleControlEvent::CtrlC;
    case CTRL_BREAK_EVENT: return ConsoleControlEvent::CtrlBreak;
    case CTRL_CLOSE_EVENT: return ConsoleControlEvent::Close;
    case CTRL_LOGOFF_EVENT: return ConsoleControlEvent::Logoff;
    case CTRL_SHUTDOWN_EVENT: return ConsoleControlEvent::Shutdown;
    default: return std::nullopt;
  }
}

// Only the first call takes effect: a later call's reaction is dropped and the first call's result
// is returned.
bool install_console_control_handler(std::function<void(ConsoleControlEvent)> reaction) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [&] {
    {
      // Stored before the handler is registered, so an event that arrives at once finds its
      // reaction.
      std::lock_guard lock(reaction_mutex);
      installed_reaction = std::move(reaction);
    }
    // A process started in a new process group has Ctrl+C turned off; it is watched here.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    installed = ::SetConsoleCtrlHandler(&console_handler, TRUE) != FALSE;
    if (!installed) {
      log::warn(log::kClientTarget, "Console control events are not watched: {}", win32::error_text(::GetLastError()));
    }
  });
  return installed;
}

bool handle_console_control(unsigned long control_type) {
  const auto event = console_control_event(control_type);
  // False lets Windows try the next handler in the process's chain.
  if (!event) return false;
  // The flag is never cleared, so a second Ctrl+C counts as handled and does nothing more.
  if (reacting.exchange(true)) return true;  // one reaction per process
  std::function<void(ConsoleControlEvent)> reaction;
  {
    std::lock_guard lock(reaction_mutex);
    // Copied so that the reaction runs without the lock held.
    reaction = installed_reaction;
  }
  if (reaction) reaction(*event);
  return true;
}

}  // namespace vez::platform
