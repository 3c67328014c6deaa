#include "vez/shell/env_file.hpp"

#include "vez/logging/log.hpp"
#include "vez/base/utf8_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "shell::env_file";

// What a candidate gave: its whole content when it is taken; otherwise why an existing regular
// file was not taken (empty when it is passed over silently: missing, a folder, unreadable).
struct CandidateRead {
  std::optional<std::string> content;
  std::string refusal;
};

// A file is taken only from `user` or root, and only when neither its group nor others may
// change it: anyone else who could write it would choose the server this client sends the
// network password to.
std::string refusal_of(const struct stat& st, uid_t user) {
  if (st.st_uid != user && st.st_uid != 0) return fmt::format("it belongs to another user (uid {})", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("other users can change it (mode {:04o})", st.st_mode & 07777);
  }
  return {};
}

CandidateRead read_candidate(const std::filesystem::path& path, uid_t user) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  if (std::string refusal = refusal_of(st, user); !refusal.empty()) {
    ::close(fd);
    return {.content = std::nullopt, .refusal = std::move(refusal)};
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return {.content = std::move(content), .refusal = {}};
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
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      parsed.skipped.push_back({number, "no \"=\" in the line"});
      continue;
    }
    const std::string_view key = trim_white_space(line.substr(0, equals));
    std::string_view value = trim_white_space(line.substr(equals + 1));
    value = strip_both_ends(strip_both_ends(value, '"'), '\'');
    if (key.empty()) {
      parsed.skipped.push_back({number, "empty name"});
      continue;
    }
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

bool set_env_if_unset(const std::string& key, const std::string& value) {
  if (const char* current = std::getenv(key.c_str()); current != nullptr && is_valid_utf8(current)) {
    return false;
  }
  return ::setenv(key.c_str(), value.c_str(), 1) == 0;
}

std::optional<std::filesystem::path> load_env_file(const std::vector<std::filesystem::path>& candidates,
                                                   const EnvSetter& set) {
  return load_env_file(candidates, set, ::geteuid());
}

std::optional<std::filesystem::path> load_env_file(const std::vector<std::filesystem::path>& candidates,
                                                   const EnvSetter& set, uid_t user) {
  for (const auto& candidate : candidates) {
    const CandidateRead read = read_candidate(candidate, user);
    if (!read.refusal.empty()) {
      log::warn(kLogTarget, "Skipped environment file {}: {}", candidate.string(), read.refusal);
      continue;
    }
    const auto& content = read.content;
    if (!content || !is_valid_utf8(*content)) continue;

    const ParsedEnvFile parsed = parse_env_text(*content);
    for (const auto& skip : parsed.skipped) {
      log::warn(kLogTarget, "Skipped line {} of {}: {}", skip.line, candidate.string(), skip.reason);
    }
    for (const auto& entry : parsed.entries) set(entry.key, entry.value);
    std::printf("Loaded environment configuration from %s\n", candidate.c_str());
    std::fflush(stdout);
    return candidate;
  }
  return std::nullopt;
}

}  // namespace vez
