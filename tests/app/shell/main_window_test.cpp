// The main window as the X server sees it: title, size, limits, no maximize, closing hides it;
// and the tray menu's items.
#include "support/in_process_shell.hpp"

namespace vez::testing {
namespace {

class MainWindowTest : public InProcessShell {};

TEST_F(MainWindowTest, HasItsTitleSizeLimitsAndIconAndStandsCentred) {
  ASSERT_TRUE(turn_main_loop_until([&] { return viewable(); }));
  // Gives the window manager time to finish placing the window before its geometry is read.
  turn_main_loop_for(200ms);
  const auto facts = x_.facts(xid());
  EXPECT_EQ(facts.title, "VIZARA VEZ");
  EXPECT_EQ(facts.width, 800);
  EXPECT_EQ(facts.height, 590);
  const auto [screen_width, screen_height] = x_.screen_size();
  // The tolerance of 2 pixels allows for rounding and placement. On a screen 1280 wide the
  // expected x is (1280 - 800) / 2 = 240, so 238 to 242 pass.
  EXPECT_NEAR(facts.x, (screen_width - 800) / 2, 2);
  EXPECT_NEAR(facts.y, (screen_height - 590) / 2, 2);

  const auto limits = x_.size_limits(xid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->min_width, 640);
  EXPECT_EQ(limits->min_height, 480);
  EXPECT_EQ(limits->max_width, 960);
  EXPECT_EQ(limits->max_height, 720);

  // GTK keeps ownership of this pixbuf, so it is not released here.
  GdkPixbuf* icon = gtk_window_get_icon(window());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
}

TEST_F(MainWindowTest, ResizingStaysWithinTheLimits) {
  ASSERT_TRUE(turn_main_loop_until([&] { return viewable(); }));
  // Asks for more than the maximum in both directions. The resize takes effect asynchronously, so
  // the size is polled from the X server until it stops at 960x720.
  gtk_window_resize(window(), 2000, 2000);
  EXPECT_TRUE(turn_main_loop_until([&] {
    const auto facts = x_.facts(xid());
    return facts.width == 960 && facts.height == 720;
  }, 5s)) << x_.facts(xid()).width << "x" << x_.facts(xid()).height;
  // Starts from the maximum that was just reached, so the window has to shrink all the way to
  // 640x480.
  gtk_window_resize(window(), 100, 100);
  EXPECT_TRUE(turn_main_loop_until([&] {
    const auto facts = x_.facts(xid());
    return facts.width == 640 && facts.height == 480;
  }, 5s)) << x_.facts(xid()).width << "x" << x_.facts(xid()).height;
}

TEST_F(MainWindowTest, OffersTheWindowManagerNoMaximize) {
  ASSERT_TRUE(turn_main_loop_until([&] { return viewable(); }));
  const auto offered = x_.offered_functions(xid());
  ASSERT_TRUE(offered) << "the window sets no window-manager functions";
  EXPECT_FALSE(offered->maximize);
  EXPECT_TRUE(offered->minimize);
  EXPECT_TRUE(offered->close);
}

TEST_F(MainWindowTest, CloseRequestHidesTheWindowAndKeepsThePage) {
  ASSERT_TRUE(wait_for_web_ui(view()));
  ASSERT_TRUE(turn_main_loop_until([&] { return viewable(); }));
  // A global lives only as long as the loaded document. Reading 42 back at the end shows that the
  // page was neither reloaded nor built anew.
  ASSERT_TRUE(run_page_script(view(), "window.__kept = 42; return true;"));

  x_.request_close(xid());
  ASSERT_TRUE(turn_main_loop_until([&] { return !viewable(); }, 5s));
  EXPECT_TRUE(shell_->main_window().exists());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  turn_main_loop_for(200ms);
  EXPECT_TRUE(shell_->main_window().exists());  // still there after the close has been handled

  handle_tray_menu_event(*shell_, "show");
  ASSERT_TRUE(turn_main_loop_until([&] { return viewable(); }, 5s));
  EXPECT_EQ(run_page_script(view(), "return window.__kept;"), nlohmann::json(42));
  // Hiding and showing again must not count as a request to stop the program.
  EXPECT_EQ(stops_, 0);
}

TEST_F(MainWindowTest, TrayMenuHoldsShowAndQuitInThatOrder) {
  ASSERT_NE(shell_->tray(), nullptr);
  std::vector<std::string> labels;
  // The list belongs to the caller, the items in it to the menu: only the list is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell_->tray()->menu()));
  for (GList* item = children; item != nullptr; item = item->next) {
    labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)));
    EXPECT_TRUE(gtk_widget_is_sensitive(GTK_WIDGET(item->data)));
  }
  g_list_free(children);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show VIZARA VEZ", "Quit"}));
}

TEST_F(MainWindowTest, TheTrayShowsTheWindowIcon) {
  // Without a StatusNotifier host the indicator falls back to a status icon with the picture...
  ASSERT_TRUE(turn_main_loop_until([&] { return shell_->tray()->status_icon() != nullptr; }, 5s));
  // GTK 3 marks the status icon functions as deprecated; the macros silence the warning for this
  // one call.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkPixbuf* shown = gtk_status_icon_get_pixbuf(shell_->tray()->status_icon());
  G_GNUC_END_IGNORE_DEPRECATIONS
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
  // ...and an indicator host finds it as a file in a folder of this user's own.
  const auto folder = home_.path() / "runtime" / "vizara-vez";
  // An exact comparison with mode 0700: any permission for the group or for others fails it.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  // Unlike the status icon's picture, this pixbuf is a new reference and has to be released below.
  GdkPixbuf* file = gdk_pixbuf_new_from_file((folder / "vizara-vez-tray.png").c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(file), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(file), 32);
  g_object_unref(file);
}

class HiddenMainWindowTest : public InProcessShell {
 protected:
  bool starts_hidden() const override { return true; }
};

TEST_F(HiddenMainWindowTest, TheShowItemOfTheTrayMenuShowsTheHiddenWindow) {
  // Leaves a window that is wrongly shown enough time to appear before the check that it is
  // hidden.
  turn_main_loop_for(300ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell_->tray()->menu()));
  // Takes the first child without reading its label, so it depends on the order that
  // TrayMenuHoldsShowAndQuitInThatOrder checks. Activating the item runs its handler as a click
  // would.
  gtk_menu_item_activate(GTK_MENU_ITEM(children->data));  // "Show VIZARA VEZ"
  g_list_free(children);
  EXPECT_TRUE(turn_main_loop_until([&] { return viewable(); }, 5s));
}

}  // namespace
}  // namespace vez::testing
