/*
 * Builds the application context from compiled-in constants and from the functions that supply the
 * main window settings, the icon and the page files. The version and the development server
 * address are parsed first, and the context is put together only when both succeed, so a caller
 * gets either a complete context or an error text. The finished context's identifier then names
 * the application's data folder.
 */
#include "vez/context/app_context.hpp"

#include "vez/context/app_version.hpp"

#include <algorithm>
#include <charconv>

namespace vez {

namespace {

constexpr std::string_view kProductName = "VIZARA VEZ";
// Also the last part of the path app_data_folder returns, so a changed value points the program at
// a different data folder.
constexpr std::string_view kIdentifier = kAppIdentifier;
constexpr std::string_view kPackageName = "vizara-vez";
constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

}  // namespace

std::optional<HttpUrl> HttpUrl::parse(std::string_view text) {
  HttpUrl url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  url.scheme = std::string(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  text.remove_prefix(scheme_end + 3);

  const auto path_at = text.find('/');
  std::string_view authority = text.substr(0, path_at);
  url.path = path_at == std::string_view::npos ? "/" : std::string(text.substr(path_at));
  // The scheme's default port, which stands unless the authority names one.
  url.port = url.scheme == "https" ? 443 : 80;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters such as "80x", which from_chars alone would accept
    // as 80. A number too large for unsigned comes back as an error in ec.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

bool PagePermissions::allows(std::string_view command) const {
  // A denial wins over an allowance, and a command in neither list is refused.
  return std::ranges::find(allowed_commands, command) != allowed_commands.end() &&
         std::ranges::find(denied_commands, command) == denied_commands.end();
}

std::expected<AppContext, std::string> build_app_context(EmbeddedPageFiles page_files) {
  auto version = SemanticVersion::parse(kAppVersion);
  if (!version) return std::unexpected(std::string("invalid package version ") + std::string(kAppVersion));
  auto dev_url = HttpUrl::parse(kDevServerUrl);
  if (!dev_url) {
    return std::unexpected(std::string("invalid development server address ") +
                           std::string(kDevServerUrl));
  }

  return AppContext{
      .product_name = std::string(kProductName),
      .version = std::string(kAppVersion),
      .identifier = std::string(kIdentifier),
      .package = PackageInfo{.product_name = std::string(kProductName),
                             .version = std::move(*version),
                             .authors = {},
                             .description = {},
                             .package_name = std::string(kPackageName)},
      .windows = {main_window_config()},
      .build = BuildSettings{.dev_url = std::move(*dev_url), .frontend_dist = "../dist"},
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
      .security = {},
      .permissions = {},
      .default_window_icon = default_window_icon(),
      .page_files = page_files,
  };
}

std::expected<AppContext, std::string> generate_app_context() {
  return build_app_context(compiled_page_files());
}

std::filesystem::path app_data_folder(const AppContext& context,
                                      const std::filesystem::path& roaming_app_data) {
  return roaming_app_data / context.identifier;
}

}  // namespace vez
