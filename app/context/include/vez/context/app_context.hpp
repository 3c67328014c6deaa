#pragma once
// The application context: the one record the program hands to the desktop shell at start-up.
// It says who the application is, which window to create, where that window's page comes from,
// what the page may do and which icon windows and the tray show. Every value is fixed when the
// program is built; nothing changes it while the program runs, so any thread may read it.
#include "vez/context/embedded_page_files.hpp"
#include "vez/context/semantic_version.hpp"
#include "vez/context/window_config.hpp"
#include "vez/context/window_icon.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vez {

struct PackageInfo {
  std::string product_name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct HttpUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;

  // "scheme://host[:port][/path]" with scheme http or https; nothing for any other text.
  static std::optional<HttpUrl> parse(std::string_view text);
};

struct BuildSettings {
  HttpUrl dev_url;               // only a development build loads the page from it
  std::string frontend_dist;     // relative to the native project's folder
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none: no policy header, page unchanged
  bool freeze_prototype = false;
  bool global_script_api = false;  // no global object of the shell's script interface
  bool isolation_frame = false;    // the page talks to the command bridge directly
  bool asset_protocol = false;     // no local file access by URL
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<std::string> capabilities;
};

// What the page may call of the shell's built-in command groups. The program grants nothing:
// its own commands carry no permission and are run without a check; every built-in one is
// refused. The shell's catalogue of permissions for its groups is the shell's own data.
struct PagePermissions {
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<std::string> command_scopes;
  std::vector<std::string> global_scopes;

  bool empty() const {
    return allowed_commands.empty() && denied_commands.empty() && command_scopes.empty() &&
           global_scopes.empty();
  }
  // A command of a built-in group is allowed only through an entry of allowed_commands.
  bool allows(std::string_view command) const;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; also the name of the application's data folder
  PackageInfo package;
  std::vector<WindowConfig> windows;
  BuildSettings build;
  std::vector<std::string> bundle_icons;  // read by packaging, none of them embedded
  SecuritySettings security;
  PagePermissions permissions;
  WindowIcon default_window_icon;
  EmbeddedPageFiles page_files;
};

// Builds the context from the constants above and the page-file record. The two constants it
// parses (the version and the development server's address) are valid, so it succeeds; an error
// would name the constant that failed to parse.
std::expected<AppContext, std::string> build_app_context(EmbeddedPageFiles page_files);

// The context with the page files compiled into the program.
std::expected<AppContext, std::string> generate_app_context();

// The application's data folder: the identifier, inside the user's roaming application-data
// folder (as the platform layer names it).
std::filesystem::path app_data_folder(const AppContext& context,
                                      const std::filesystem::path& roaming_app_data);

}  // namespace vez
