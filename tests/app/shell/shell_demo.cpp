// vizara-vez-shell-demo: the real desktop shell (window, page, bridge, tray, exit and console
// signals) around the tests' fake command surface, for the desktop tests and for trying the
// window by hand. Its stop routine prints "stop routine started", waits VEZ_DEMO_STOP_MS
// milliseconds (default 300) and prints "stop routine finished". It prints "page loaded" when
// the page has loaded and "event loop ended with <code>" when run() returns.
#include "support/fake_commands.hpp"
#include "vez/context/app_context.hpp"
#include "vez/logging/log.hpp"
#include "vez/shell/desktop_shell.hpp"
#include "vez/shell/launch_options.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kLogTarget = "shell_demo";

int stop_delay_ms() {
  const char* value = std::getenv("VEZ_DEMO_STOP_MS");
  return value != nullptr ? std::atoi(value) : 300;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto context = vez::generate_app_context();
  if (!context) {
    std::fprintf(stderr, "The application context failed during its creation: %s\n", context.error().c_str());
    return 101;
  }
  const int delay_ms = stop_delay_ms();
  vez::ShellHooks hooks{
      .invoke = std::make_shared<vez::testing::FakeCommands>(),
      .stop =
          [delay_ms] {
            vez::log::info(kLogTarget, "stop routine started");
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            vez::log::info(kLogTarget, "stop routine finished");
          },
  };
  auto shell = vez::DesktopShell::create(
      std::move(*context), std::move(hooks),
      vez::ShellOptions{.background = vez::starts_in_background(args),
                        .developer_tools = vez::developer_tools_requested()});
  if (!shell) {
    std::fprintf(stderr, "Building the desktop application failed: %s\n", shell.error().c_str());
    return 1;
  }
  g_signal_connect((*shell)->main_window().web_view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) vez::log::info(kLogTarget, "page loaded");
                   }),
                   nullptr);
  const int code = (*shell)->run();
  vez::log::info(kLogTarget, "event loop ended with {}", code);
  return code;
}
