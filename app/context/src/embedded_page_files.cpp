/*
 * Looks up page files by exact key in a table of Brotli streams and decompresses an entry anew on
 * each get. Nothing is cached, so callers own the bytes they receive, while contains answers from
 * the keys alone without decoding.
 */
#include "vez/context/embedded_page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace vez {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream,
                                                       std::size_t max_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const std::size_t used = out.size();
    // Grows the buffer by a full chunk for the decoder to write into; the resize after the call
    // cuts off the part it left unused.
    out.resize(used + kChunk);
    std::size_t available_out = kChunk;
    std::uint8_t* next_out = out.data() + used;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.resize(used + (kChunk - available_out));
    // Checked after each chunk, so the buffer can pass max_size by at most 64 KiB before decoding
    // stops.
    if (out.size() > max_size) return std::nullopt;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A stored entry is one stream with nothing after it.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given at once
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// An unknown key and a stream that fails to decode both give nullopt; contains tells them apart.
std::optional<std::vector<std::uint8_t>> EmbeddedPageFiles::get(std::string_view key) const {
  const auto it = std::ranges::find(entries_, key, &PageFileEntry::key);
  if (it == entries_.end()) return std::nullopt;
  return brotli_decode(it->brotli);
}

bool EmbeddedPageFiles::contains(std::string_view key) const {
  return std::ranges::find(entries_, key, &PageFileEntry::key) != entries_.end();
}

// The page key is ignored: every page gets the same list of hashes.
std::vector<CspHash> EmbeddedPageFiles::script_hashes(std::string_view /*page_key*/) const {
  return {global_hashes_.begin(), global_hashes_.end()};
}

}  // namespace vez
