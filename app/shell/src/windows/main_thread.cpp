// Work for the main thread goes to it as a message to a hidden window of that thread, made the
// first time work is posted from the main thread's side (the shell does so when it is created).
#include "vez/shell/main_thread.hpp"

#include "vez/logging/log.hpp"

#include <windows.h>

#include <atomic>
#include <exception>

namespace vez {
namespace {

constexpr UINT kRunWork = WM_APP + 2;
std::atomic<HWND> g_window{nullptr};
std::atomic<DWORD> g_thread{0};

void run(std::function<void()>* work) {
  try {
    (*work)();
  } catch (const std::exception& error) {
    log::error("shell::main_thread", "Work on the main thread failed: {}", error.what());
  }
  delete work;
}

LRESULT CALLBACK work_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunWork) {
    run(reinterpret_cast<std::function<void()>*>(lparam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

// Called by the shell on its main thread before the loop starts.
void bind_main_thread() {
  if (g_window.load() != nullptr) return;
  WNDCLASSEXW window_class{.cbSize = sizeof(WNDCLASSEXW)};
  window_class.lpfnWndProc = work_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VizaraVezMainThreadWork";
  RegisterClassExW(&window_class);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                window_class.hInstance, nullptr);
  g_thread = GetCurrentThreadId();
  g_window = window;
}

void run_on_main_thread(std::function<void()> work) {
  HWND window = g_window.load();
  if (window == nullptr) return;  // no loop ever ran, or it has ended
  auto* posted = new std::function<void()>(std::move(work));
  if (GetCurrentThreadId() == g_thread.load()) {
    run(posted);
    return;
  }
  if (!PostMessageW(window, kRunWork, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
}

}  // namespace vez
