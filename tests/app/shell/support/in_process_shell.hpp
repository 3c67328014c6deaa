#pragma once
// A fixture that runs the real desktop shell inside the test process with the fake command
// surface: the main window with its page, the bridge and the tray, driven by turning the main
// loop. Console signals are not watched (they would end the test program).
#include <gtest/gtest.h>

#include "desktop_test_environment.hpp"
#include "fake_commands.hpp"
#include "page_driver.hpp"
#include "x11_desktop.hpp"
#include "vez/context/app_context.hpp"
#include "vez/shell/desktop_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vez::testing {

// The X window of a realized GTK window; 0 before it is realized.
XWindowId x_window_of(GtkWindow* window);

class InProcessShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no X display (DISPLAY is not set)";
    ASSERT_FALSE(home_.path().empty());
    apply_desktop_test_variables(home_.path());
    auto context = generate_app_context();
    ASSERT_TRUE(context) << context.error();
    commands_ = std::make_shared<FakeCommands>();
    auto shell = DesktopShell::create(std::move(*context), ShellHooks{.invoke = commands_, .stop = [this] { ++stops_; }},
                                      ShellOptions{.background = starts_hidden(),
                                                   .watch_console_signals = false,
                                                   .open_in_browser = [this](const std::string& uri) {
                                                     opened_in_browser_.push_back(uri);
                                                   }});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    setup_app(*shell_);
    ASSERT_TRUE(x_.ok());
  }

  void TearDown() override {
    shell_.reset();
    commands_.reset();
  }

  virtual bool starts_hidden() const { return false; }

  WebKitWebView* view() { return shell_->main_window().web_view(); }
  GtkWindow* window() { return shell_->main_window().window(); }
  XWindowId xid() { return x_window_of(window()); }
  bool viewable() {
    const XWindowId id = xid();
    return id != 0 && x_.facts(id).viewable;
  }

  TestHome home_;
  XDesktop x_;
  std::shared_ptr<FakeCommands> commands_;
  std::unique_ptr<DesktopShell> shell_;
  std::atomic<int> stops_{0};
  std::vector<std::string> opened_in_browser_;  // what went to the user's browser
};

}  // namespace vez::testing
