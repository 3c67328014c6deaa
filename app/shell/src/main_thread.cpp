/*
 * Runs work on the thread that turns GLib's default main context: at once if the caller already
 * owns that context, otherwise later from the loop.
 */
#include "vez/shell/main_thread.hpp"

#include "vez/logging/log.hpp"

#include <glib.h>

#include <exception>

namespace vez {

void run_on_main_thread(std::function<void()> work) {
  auto* posted = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // An exception must not unwind through GLib's C frames, so it is logged here.
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& error) {
          log::error("shell::main_thread", "Work on the main thread failed: {}", error.what());
        }
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vez
