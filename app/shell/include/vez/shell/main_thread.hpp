#pragma once
// Handing work to the main thread, the one that runs the GTK event loop (GLib's default main
// context). Safe to call from any thread.
#include <functional>

namespace vez {

// Runs `work` on the main thread: at once when the caller is the main thread and the event loop
// is not busy elsewhere, otherwise at the loop's next turn. Work posted after the loop has ended
// never runs (it is released at process exit).
void run_on_main_thread(std::function<void()> work);

}  // namespace vez
