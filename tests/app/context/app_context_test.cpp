/*
 * Pins down the values of the application context: identity, package data, the one window,
 * security settings, build settings, icons and the data folder. Most tests take a fresh context
 * from context() and compare its fields with literal values, so a deliberate change of a setting
 * has to be repeated here. One test builds the context from a given page table to show that the
 * page bytes are shared. The table at the end checks HttpUrl::parse on its own.
 */
#include "vez/context/app_context.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>

#include "semantic_version_print.hpp"

namespace vez {
namespace {

// Builds a new context on each call, so the tests share no state. The error text is evaluated only
// when the expectation fails.
AppContext context() {
  auto built = generate_app_context();
  EXPECT_TRUE(built.has_value()) << built.error();
  return std::move(*built);
}

TEST(AppContext, IdentityAndPackage) {
  const auto ctx = context();
  EXPECT_EQ(ctx.product_name, "VIZARA VEZ");
  EXPECT_EQ(ctx.version, "1.0.28");
  // Asks for at least three parts separated by dots, each starting with a lower-case letter:
  // "a.b.c" matches, while "a.b" and "a.1b.c" do not.
  EXPECT_TRUE(std::regex_match(ctx.identifier, std::regex(R"([a-z][a-z0-9-]*(\.[a-z][a-z0-9-]*){2,})")))
      << ctx.identifier;
  EXPECT_EQ(ctx.package.product_name, "VIZARA VEZ");
  EXPECT_EQ(ctx.package.package_name, "vizara-vez");
  EXPECT_EQ(ctx.package.version, (SemanticVersion{1, 0, 28, "", ""}));
  EXPECT_TRUE(ctx.package.version.pre_release.empty());
  EXPECT_TRUE(ctx.package.version.build.empty());
  EXPECT_TRUE(ctx.package.authors.empty());
  EXPECT_TRUE(ctx.package.description.empty());
}

// The parts compare as numbers: 28 is greater than 9, although as text "1.0.28" would sort before
// "1.0.9".
TEST(AppContext, PackageVersionComparesAs1028) {
  const auto version = context().package.version;
  EXPECT_GT(version, *SemanticVersion::parse("1.0.9"));
  EXPECT_LT(version, *SemanticVersion::parse("1.1.0"));
  EXPECT_EQ(version, *SemanticVersion::parse("1.0.28"));
}

TEST(AppContext, OneHiddenMainWindowWithinItsSizeLimits) {
  const auto ctx = context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig& w = ctx.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VIZARA VEZ");
  EXPECT_TRUE(w.create);
  // The start size has to lie within the limits that follow: 640 <= 800 <= 960 for the width and
  // 480 <= 590 <= 720 for the height.
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 590);
  EXPECT_EQ(w.min_width, 640);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_EQ(w.max_width, 960);
  EXPECT_EQ(w.max_height, 720);
  // No fixed position is given, which leaves the placement to the center flag below.
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_FALSE(w.transparent);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.browser_extensions_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_FALSE(w.javascript_disabled);
  EXPECT_FALSE(w.additional_browser_args.has_value());
  EXPECT_FALSE(w.theme.has_value());
  // The start page that the window loads is one of the embedded files.
  EXPECT_TRUE(ctx.page_files.contains("/" + w.url));
}

TEST(AppContext, PageGetsNoPolicyAndNoPermissions) {
  const auto ctx = context();
  EXPECT_FALSE(ctx.security.content_security_policy.has_value());
  EXPECT_FALSE(ctx.security.freeze_prototype);
  EXPECT_FALSE(ctx.security.global_script_api);
  EXPECT_FALSE(ctx.security.isolation_frame);
  EXPECT_FALSE(ctx.security.asset_protocol);
  EXPECT_TRUE(ctx.security.extra_headers.empty());
  EXPECT_TRUE(ctx.security.capabilities.empty());
  EXPECT_TRUE(ctx.permissions.empty());
  // Asks for a few concrete names as well, because an empty table must also answer each question
  // with a refusal.
  for (const char* builtin : {"window|close", "app|version", "path|resolve", "tray|new"}) {
    EXPECT_FALSE(ctx.permissions.allows(builtin)) << builtin;
  }
}

TEST(AppContext, BuildSettingsAndPackagingIcons) {
  const auto ctx = context();
  EXPECT_EQ(ctx.build.dev_url.scheme, "http");
  EXPECT_EQ(ctx.build.dev_url.host, "localhost");
  EXPECT_EQ(ctx.build.dev_url.port, 1420);
  EXPECT_EQ(ctx.build.dev_url.path, "/");
  EXPECT_EQ(ctx.build.frontend_dist, "../dist");
  EXPECT_EQ(ctx.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppContext, DataFolderIsTheIdentifierInsideRoamingAppData) {
  const auto ctx = context();
  // The path is only joined, so the folder need not exist; the result is this path followed by the
  // identifier.
  const std::filesystem::path roaming = "/home/user/.config";
  const auto folder = app_data_folder(ctx, roaming);
  EXPECT_EQ(folder.filename(), ctx.identifier);
  EXPECT_EQ(folder.parent_path(), roaming);
}

TEST(AppContext, MakingTheContextCopiesNoPageData) {
  const auto files = compiled_page_files();
  const auto built = build_app_context(files);
  ASSERT_TRUE(built.has_value());
  // The sizes must agree before the loop, since it uses one index for both tables.
  ASSERT_EQ(built->page_files.entries().size(), files.entries().size());
  for (std::size_t i = 0; i < files.entries().size(); ++i) {
    // Compares addresses, not contents: equal pointers mean that the context refers to the same
    // compressed bytes, while a copy would have equal bytes at another address.
    EXPECT_EQ(built->page_files.entries()[i].brotli.data(), files.entries()[i].brotli.data());
  }
}

// For an invalid text the last three fields are placeholders that the test does not read.
struct UrlCase {
  const char* text;
  bool valid;
  const char* host;
  unsigned port;
  const char* path;
};

TEST(HttpUrl, Parse) {
  // A missing port becomes 80 for http and 443 for https, and a missing path becomes "/". Port 0,
  // port 70000 (above 65535), an empty port after the colon, an empty host, another scheme and a
  // missing scheme are refused.
  const UrlCase cases[] = {
      {"http://localhost:1420/", true, "localhost", 1420, "/"},
      {"http://localhost:1420", true, "localhost", 1420, "/"},
      {"https://example.org/a/b", true, "example.org", 443, "/a/b"},
      {"http://127.0.0.2", true, "127.0.0.2", 80, "/"},
      {"ftp://example.org/", false, "", 0, ""},
      {"http://:80/", false, "", 0, ""},
      {"http://host:0/", false, "", 0, ""},
      {"http://host:70000/", false, "", 0, ""},
      {"http://host:/", false, "", 0, ""},
      {"localhost:1420", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = HttpUrl::parse(c.text);
    ASSERT_EQ(url.has_value(), c.valid);
    // A refused text has no parts to compare; the assertion above has already confirmed that the
    // refusal was expected.
    if (!url) continue;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

}  // namespace
}  // namespace vez
