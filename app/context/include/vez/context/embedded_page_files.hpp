#pragma once
// The web UI's page files as the build compiled them into the program: each file is one complete
// Brotli stream under its key (the path relative to the UI's output folder, one leading "/").
// The record only refers to the compiled-in data; each get() decodes into a buffer of its own, so
// any number of threads may read it at once.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vez {

struct PageFileEntry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;  // the stored bytes
};

enum class CspHashKind { Script, Style };

// A content-security-policy source hash such as "'sha256-<Base64 digest>'".
struct CspHash {
  CspHashKind kind;
  std::string_view value;

  friend bool operator==(const CspHash&, const CspHash&) = default;
};

class EmbeddedPageFiles {
 public:
  EmbeddedPageFiles(std::span<const PageFileEntry> entries, std::span<const CspHash> global_hashes)
      : entries_(entries), global_hashes_(global_hashes) {}

  // The decoded bytes of the entry with exactly this key; nothing when there is no such entry or
  // its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  bool contains(std::string_view key) const;

  // The hashes for every page followed by those of this page (the build records none per page).
  std::vector<CspHash> script_hashes(std::string_view page_key) const;

  std::span<const PageFileEntry> entries() const { return entries_; }

 private:
  std::span<const PageFileEntry> entries_;
  std::span<const CspHash> global_hashes_;
};

// The page files generated from the web UI's build output (defined in the generated source).
EmbeddedPageFiles compiled_page_files();

// Decodes one complete Brotli stream; nothing when it is malformed, truncated, followed by extra
// bytes, or would decode to more than max_size bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream,
                                                       std::size_t max_size = 64u << 20);

}  // namespace vez
