#pragma once
// The environment file ".env.production": the first one found near the working folder or the
// executable gives the process the variables that are not set yet.
//
// Only the variables that this program reads are taken from it (kEnvFileVariables); every other
// line is skipped with a log line, so a file left beside the program cannot change how the
// libraries underneath behave (library paths, proxies, GTK or WebKit switches). A value is never
// written to the log.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vez/platform/owned_file.hpp"

namespace vez {

inline constexpr std::string_view kEnvFileName = ".env.production";

inline constexpr std::array<std::string_view, 7> kEnvFileVariables = {
    "SIGNALING_SERVER_URL", "VITE_SIGNALING_URL", "UDP_RELAY_SERVER", "VITE_UDP_RELAY_SERVER",
    "COMPUTERNAME",         "HOSTNAME",           "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"};

// The files tried, in order: the name and the name behind "../", "../../" and "../../../",
// relative to the working folder; then the executable's folder joined with the name, with
// "../../" and with "../../../" before it (no "../" there). Without an executable path, or one
// without a folder, only the first four.
std::vector<std::filesystem::path> env_file_candidates(
    const std::optional<std::filesystem::path>& executable);

struct EnvFileEntry {
  std::string key;
  std::string value;
  std::size_t line = 0;  // 1-based
  friend bool operator==(const EnvFileEntry&, const EnvFileEntry&) = default;
};

// A line that is neither empty, a comment nor an entry the program takes; `reason` says why.
struct EnvFileSkip {
  std::size_t line = 0;
  std::string reason;
};

struct ParsedEnvFile {
  std::vector<EnvFileEntry> entries;
  std::vector<EnvFileSkip> skipped;
};

// Parses the text line by line: a line ends at a line feed (a carriage return before it belongs
// to the ending); it is trimmed; empty lines and lines starting with "#" are passed over. Split
// at the first "=": the key trimmed, the value trimmed, then every '"' removed from both of its
// ends, then every '\'' removed from both ends (no escapes; a '#' after the value is part of it).
// Skipped: no "=", an empty key, a NUL in key or value, a key not in kEnvFileVariables.
ParsedEnvFile parse_env_text(std::string_view text);

// Sets one variable for this process when it is not set yet with a valid UTF-8 value. True when
// it was set. (Tests hand in their own.)
using EnvSetter = std::function<bool(const std::string& key, const std::string& value)>;
bool set_env_if_unset(const std::string& key, const std::string& value);

// Reads the first candidate that is a regular file holding UTF-8 text (the others are passed
// over silently), sets its entries through `set`, logs each skipped line at Warn, prints
// "Loaded environment configuration from <candidate as tried>" to standard output and returns the
// candidate. Nothing when no candidate could be read.
//
// A file is taken only when no one but its user and the system may change it
// (vez/platform/owned_file.hpp: on Linux it belongs to this process's effective user or to root
// and neither its group nor others may write it; on Windows it belongs to this user,
// Administrators or SYSTEM and its access list lets no one else write it). Any other file is
// skipped with a Warn line that names it ("Skipped environment file <candidate>: <why>"), and the
// search goes on.
std::optional<std::filesystem::path> load_env_file(
    const std::vector<std::filesystem::path>& candidates, const EnvSetter& set = set_env_if_unset);
// The same for the user `user` (tests).
std::optional<std::filesystem::path> load_env_file(const std::vector<std::filesystem::path>& candidates,
                                                   const EnvSetter& set, const platform::FileUser& user);

}  // namespace vez
