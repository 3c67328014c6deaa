// The web UI as the real window draws it: every form control of the three pages readable in the
// light and the dark theme (the web view draws some controls, such as the closed select, itself),
// read from the pixels on the screen; and a right click that opens none of the web view's own
// menu items outside a text field.
#include "support/in_process_shell.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace vez::testing {
namespace {

using nlohmann::json;

// Relative luminance of an sRGB colour.
double luminance(int r, int g, int b) {
  const auto channel = [](int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

class PageLook : public InProcessShell {
 protected:
  void SetUp() override {
    InProcessShell::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
#if !VEZ_TEST_WEB_UI
    GTEST_SKIP() << "the build embeds the stand-in page, not the web UI";
#endif
    ASSERT_TRUE(wait_for_web_ui(view()));
    ASSERT_TRUE(turn_main_loop_until([&] { return viewable(); }));
  }

  // Runs a script and fails the test when it throws.
  json page(std::string_view body) {
    auto result = run_page_script(view(), body);
    EXPECT_TRUE(result) << (result ? "" : result.error()) << "\n" << body;
    return result ? *result : json();
  }

  void go_to(const char* link, const char* shows) {
    page(fmt::format("[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === '{}').click();",
                     link));
    const std::string probe = fmt::format("return document.querySelector('main').innerText.includes('{}');", shows);
    ASSERT_TRUE(turn_main_loop_until([&] { return run_page_script(view(), probe) == json(true); }, 10s))
        << "the page never showed " << shows;
  }

  // The fake command surface starts connected: disconnect, so that the connect form and the
  // unlocked network settings show.
  void disconnect() {
    go_to("Dashboard", "Click to Disconnect");
    page("document.querySelector('button[aria-label=\"Disconnect\"]').click();");
    go_to("Dashboard", "Connect securely");
  }

  void choose_theme(const char* label, const char* theme_class) {
    go_to("Settings", "Appearance");
    page(fmt::format("[...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === '{}').click();",
                     label));
    const std::string probe = fmt::format("return document.documentElement.classList.contains('{}');", theme_class);
    ASSERT_TRUE(turn_main_loop_until([&] { return run_page_script(view(), probe) == json(true); }, 5s));
  }

  // Each visible, enabled control of the page shown, with the colour of its text, measured against
  // the colour that the screen shows inside it (the middle luminance of its inner pixels, where
  // the text is a small part).
  void expect_controls_readable(const std::string& where, const std::filesystem::path& picture) {
    const json count = page("return document.querySelectorAll('main input, main select, main textarea, main button').length;");
    ASSERT_TRUE(count.is_number());
    int checked = 0;
    for (int index = 0; index < count.get<int>(); ++index) {
      const json control = page(fmt::format(R"(
        const el = document.querySelectorAll('main input, main select, main textarea, main button')[{}];
        if (el.disabled || el.getAttribute('role') === 'switch' || el.offsetParent === null) return null;
        el.scrollIntoView({{ block: 'center' }});
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const rect = el.getBoundingClientRect();
        const [r, g, b] = getComputedStyle(el).color.match(/[\d.]+/g).map(Number);
        const name = el.tagName.toLowerCase() + ' ' + (el.labels?.[0]?.textContent ?? el.getAttribute('aria-label') ?? el.textContent).trim();
        return {{ name, x: rect.x, y: rect.y, width: rect.width, height: rect.height, r, g, b }};
      )", index));
      if (control.is_null()) continue;
      turn_main_loop_for(150ms);  // the scrolled page reaches the screen
      const auto pixels = read_window_pixels(window());
      ASSERT_TRUE(pixels);
      // Inside the border and the rounded corners.
      const int inset = 4;
      auto inner = pixels->area(static_cast<int>(control["x"].get<double>()) + inset,
                                static_cast<int>(control["y"].get<double>()) + inset,
                                static_cast<int>(control["width"].get<double>()) - 2 * inset,
                                static_cast<int>(control["height"].get<double>()) - 2 * inset);
      ASSERT_FALSE(inner.empty()) << control.dump();
      std::vector<double> shades;
      shades.reserve(inner.size());
      for (const auto& [r, g, b] : inner) shades.push_back(luminance(r, g, b));
      std::ranges::nth_element(shades, shades.begin() + static_cast<std::ptrdiff_t>(shades.size() / 2));
      const double ground = shades[shades.size() / 2];
      const double text = luminance(control["r"].get<int>(), control["g"].get<int>(), control["b"].get<int>());
      const std::string name = control["name"].get<std::string>();
      EXPECT_GE(contrast(ground, text), 3.0)
          << where << ": " << name << " draws its text in " << control["r"] << "," << control["g"] << ","
          << control["b"] << " on a ground of luminance " << ground;
      if (name.starts_with("select ")) {
        // The closed select as drawn, for a person to look at.
        (void)save_window_capture(window(), picture.parent_path() / (picture.stem().string() + "-select.png"));
      }
      ++checked;
    }
    EXPECT_GT(checked, 0) << where << ": no control was checked";
    page("document.querySelector('main').scrollTo(0, 0);");
    turn_main_loop_for(150ms);
    (void)save_window_capture(window(), picture);
  }
};

TEST_F(PageLook, EveryFormControlIsReadableInBothThemes) {
  const std::filesystem::path folder = VEZ_TEST_ARTIFACTS_DIR;
  disconnect();

  const struct {
    const char* label;
    const char* theme_class;
  } themes[] = {{"Light", "light"}, {"Dark", "dark"}};
  for (const auto& theme : themes) {
    SCOPED_TRACE(theme.theme_class);
    choose_theme(theme.label, theme.theme_class);
    // The web view paints its own controls in the scheme that the page declares for its theme.
    EXPECT_EQ(page("return getComputedStyle(document.documentElement).colorScheme;"), json(theme.theme_class));
    go_to("Settings", "Packet Size (MTU)");
    expect_controls_readable(std::string(theme.theme_class) + " settings",
                             folder / fmt::format("{}-settings-controls.png", theme.theme_class));
    go_to("Dashboard", "Connect securely");
    expect_controls_readable(std::string(theme.theme_class) + " dashboard",
                             folder / fmt::format("{}-dashboard-controls.png", theme.theme_class));
  }

  // Connected: the Peers page's refresh button, on every page the controls that stay enabled.
  page("document.querySelector('form button[type=\"submit\"]').click();");
  go_to("Peers", "laptop-anna");
  for (const auto& theme : themes) {
    SCOPED_TRACE(theme.theme_class);
    choose_theme(theme.label, theme.theme_class);
    go_to("Peers", "laptop-anna");
    expect_controls_readable(std::string(theme.theme_class) + " peers",
                             folder / fmt::format("{}-peers-controls.png", theme.theme_class));
  }
}

// The window's context-menu items as the web view would show them, after the shell has had its
// say: recorded by a handler that runs after the shell's own.
struct ShownMenu {
  int opened = 0;
  std::vector<WebKitContextMenuAction> actions;
};

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* shown = static_cast<ShownMenu*>(data);
  ++shown->opened;
  shown->actions.clear();
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (webkit_context_menu_item_is_separator(entry) == FALSE) {
      shown->actions.push_back(webkit_context_menu_item_get_stock_action(entry));
    }
  }
  return FALSE;
}

TEST_F(PageLook, ARightClickOpensNoMenuButTheEditingItemsOfATextField) {
  ShownMenu shown;
  g_signal_connect(view(), "context-menu", G_CALLBACK(record_menu), &shown);

  const auto right_click = [&](const std::string& selector) {
    const json centre = page(fmt::format(R"(
      const rect = document.querySelector('{}').getBoundingClientRect();
      return [Math.round(rect.x + rect.width / 2), Math.round(rect.y + rect.height / 2)];)", selector));
    ASSERT_TRUE(centre.is_array());
    const auto facts = x_.facts(xid());
    x_.click(facts.x + centre[0].get<int>(), facts.y + centre[1].get<int>(), kRightButton);
  };
  const auto popup_shows = [&](std::chrono::milliseconds within) {
    return turn_main_loop_until([&] { return x_.find_popup_menu().has_value(); }, within);
  };

  // Where the page has nothing to edit: a heading, a link, a button, a field's label.
  disconnect();
  for (const char* selector : {"aside h1", "main h2", "aside nav a", "form button[type=\"submit\"]",
                               "label[for=\"network-name\"]"}) {
    SCOPED_TRACE(selector);
    right_click(selector);
    EXPECT_FALSE(popup_shows(1s)) << "a menu opened";
    EXPECT_EQ(shown.opened, 0);
  }
  EXPECT_EQ(page("return location.pathname;"), json("/"));

  // In a text field: a menu with the editing items only.
  right_click("#network-name");
  EXPECT_TRUE(popup_shows(5s)) << "no menu in a text field";
  EXPECT_EQ(shown.opened, 1);
  EXPECT_FALSE(shown.actions.empty());
  for (const auto action : shown.actions) {
    EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_CUT || action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                action == WEBKIT_CONTEXT_MENU_ACTION_PASTE || action == WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT ||
                action == WEBKIT_CONTEXT_MENU_ACTION_DELETE || action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
        << "the menu of a text field holds action " << action;
  }
  EXPECT_NE(std::ranges::find(shown.actions, WEBKIT_CONTEXT_MENU_ACTION_PASTE), shown.actions.end());
  x_.press_key("Escape");
  EXPECT_TRUE(turn_main_loop_until([&] { return !x_.find_popup_menu().has_value(); }, 5s));
}

}  // namespace
}  // namespace vez::testing
