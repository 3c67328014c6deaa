/*
 * Reads the first usable environment file among several places and hands its known variables to a
 * setter. The candidates are walked in order, parse_env_text splits the text into entries and
 * skipped lines, and a skipped line is logged with its number and reason, not its content. Files
 * are not merged: once one has been parsed, later candidates are not tried, even if it held no
 * entry.
 */
#include "vez/shell/env_file.hpp"

#include "vez/logging/log.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/platform/owned_file.hpp"
#include "vez/platform/process_environment.hpp"

#include <algorithm>
#include <cstdio>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "shell::env_file";

// The candidate as tried, in UTF-8 (the system's wide text on Windows).
std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string_view strip_both_ends(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool is_program_variable(std::string_view key) {
  return std::ranges::find(kEnvFileVariables, key) != kEnvFileVariables.end();
}

}  // namespace

// The working folder and its parents come first, then the executable's. For /opt/app/bin/run the
// last three are the file in /opt/app/bin, in /opt and in the root folder.
std::vector<std::filesystem::path> env_file_candidates(
    const std::optional<std::filesystem::path>& executable) {
  const std::string name(kEnvFileName);
  std::vector<std::filesystem::path> candidates = {name, "../" + name, "../../" + name,
                                                   "../../../" + name};
  if (executable && executable->has_parent_path()) {
    const std::filesystem::path folder = executable->parent_path();
    candidates.push_back(folder / name);
    candidates.push_back(folder / ("../../" + name));
    candidates.push_back(folder / ("../../../" + name));
  }
  return candidates;
}

ParsedEnvFile parse_env_text(std::string_view text) {
  ParsedEnvFile parsed;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break leaves text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;

    // The first equals sign divides the line, so a value may contain more of them: A=b=c gives the
    // name A and the value b=c.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      parsed.skipped.push_back({number, "no \"=\" in the line"});
      continue;
    }
    const std::string_view key = trim_white_space(line.substr(0, equals));
    std::string_view value = trim_white_space(line.substr(equals + 1));
    // Double quotes go first, then single ones, in any number and without pairing: "'x'" becomes
    // x, while '"x"' keeps its double quotes.
    value = strip_both_ends(strip_both_ends(value, '"'), '\'');
    if (key.empty()) {
      parsed.skipped.push_back({number, "empty name"});
      continue;
    }
    // The environment holds C strings, so a NUL would cut the name or the value short.
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      parsed.skipped.push_back({number, "NUL character"});
      continue;
    }
    if (!is_program_variable(key)) {
      parsed.skipped.push_back({number, "not a variable this program reads"});
      continue;
    }
    parsed.entries.push_back({std::string(key), std::string(value), number});
  }
  return parsed;
}

// A variable the process already has wins over the file; false also covers a failed attempt to set
// it.
bool set_env_if_unset(const std::string& key, const std::string& value) {
  if (platform::environment_variable(key)) return false;
  return platform::set_environment_variable(key, value);
}

std::optional<std::filesystem::path> load_env_file(const std::vector<std::filesystem::path>& candidates,
                                                   const EnvSetter& set) {
  return load_env_file(candidates, set, platform::current_file_user());
}

std::optional<std::filesystem::path> load_env_file(const std::vector<std::filesystem::path>& candidates,
                                                   const EnvSetter& set, const platform::FileUser& user) {
  for (const auto& candidate : candidates) {
    const platform::OwnedFileRead read = platform::read_owned_file(candidate, user);
    if (!read.refusal.empty()) {
      log::warn(kLogTarget, "Skipped environment file {}: {}", path_text(candidate), read.refusal);
      continue;
    }
    const auto& content = read.content;
    // No content or invalid UTF-8 moves on to the next candidate without a log line.
    if (!content || !is_valid_utf8(*content)) continue;

    const ParsedEnvFile parsed = parse_env_text(*content);
    for (const auto& skip : parsed.skipped) {
      log::warn(kLogTarget, "Skipped line {} of {}: {}", skip.line, path_text(candidate), skip.reason);
    }
    // Passed in file order, duplicates included, so the setter decides which of two equal names
    // counts.
    for (const auto& entry : parsed.entries) set(entry.key, entry.value);
    std::printf("Loaded environment configuration from %s\n", path_text(candidate).c_str());
    std::fflush(stdout);
    return candidate;
  }
  return std::nullopt;
}

}  // namespace vez
