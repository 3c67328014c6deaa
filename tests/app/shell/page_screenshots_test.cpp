// A picture of each page of the web UI as the real window shows it on the screen, for people to
// look at: written to the build's desktop-artifacts folder. The pictures come from the X server,
// not from the web view, so a window that stays blank or stale shows as one.
#include "support/in_process_shell.hpp"

namespace vez::testing {
namespace {

class PageScreenshots : public InProcessShell {};

TEST_F(PageScreenshots, EachPageInTheWindow) {
#if !VEZ_TEST_WEB_UI
  GTEST_SKIP() << "the build embeds the stand-in page, not the web UI";
#endif
  ASSERT_TRUE(wait_for_web_ui(view()));
  ASSERT_TRUE(turn_main_loop_until([&] { return viewable(); }));

  struct Page {
    const char* link;     // the sidebar entry that leads there
    const char* path;
    const char* waits_for;  // text the page shows once its commands have answered
    const char* file;
  };
  const Page pages[] = {
      {"Dashboard", "/", "10.10.0.1", "dashboard.png"},
      {"Peers", "/peers", "laptop-anna", "peers.png"},
      {"Settings", "/settings", "Settings", "settings.png"},
  };
  const std::filesystem::path folder = VEZ_TEST_ARTIFACTS_DIR;
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    const std::string click = std::string("const link = [...document.querySelectorAll('nav a')]"
                                          ".find((a) => a.textContent.trim() === '") + page.link + "');"
                              "link.click(); return location.pathname;";
    EXPECT_EQ(run_page_script(view(), click), nlohmann::json(page.path));
    const std::string shows = std::string("return document.body.innerText.includes('") + page.waits_for + "');";
    EXPECT_TRUE(turn_main_loop_until([&] { return run_page_script(view(), shows) == nlohmann::json(true); }, 10s));
    turn_main_loop_for(600ms);  // transitions settle and the window is drawn

    const auto capture = save_window_capture(window(), folder / page.file);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->width, 800);
    EXPECT_EQ(capture->height, 590);
    EXPECT_GT(capture->colours, 50u) << "the window shows no page";
  }
}

}  // namespace
}  // namespace vez::testing
