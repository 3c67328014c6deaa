// Build step: turns the web UI's build output into a C++ source that holds each page file as one
// Brotli stream, plus the SHA-256 source hash of the script.
//
//   vez_embed_page_files --dist DIR --out FILE --file REL [--file REL ...]
//
// The output folder must hold exactly the named files and nothing else; anything more or less
// fails the build. The output is rewritten only when the inputs changed, so an unchanged UI
// costs neither a compression nor a recompile.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bumped when the layout of the generated source changes, so old outputs are rewritten.
constexpr const char* kFormat = "page-files-v1";

using Bytes = std::vector<std::uint8_t>;

int fail(const std::string& message) {
  std::fprintf(stderr, "embed_page_files: %s\n", message.c_str());
  return 1;
}

bool read_file(const fs::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::array<std::uint8_t, 32> sha256(const Bytes& data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::string base64(const std::array<std::uint8_t, 32>& digest) {
  std::string out(4 * ((digest.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(),
                                     static_cast<int>(digest.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool brotli_compress(const Bytes& input, Bytes& out) {
  out.resize(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), input.data(), &size, out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist;
  fs::path out_path;
  std::vector<std::string> expected;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dist") dist = argv[i + 1];
    else if (flag == "--out") out_path = argv[i + 1];
    else if (flag == "--file") expected.emplace_back(argv[i + 1]);
    else return fail("unknown argument " + flag);
  }
  if (argc % 2 == 0 || dist.empty() || out_path.empty() || expected.empty()) {
    return fail("usage: --dist DIR --out FILE --file REL [--file REL ...]");
  }

  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return fail("UI output folder " + dist.string() + " does not exist");

  // The output must hold the named files and nothing else: no favicon, no source maps, no
  // split chunks. Folders are allowed only where a named file lies in them.
  const std::set<std::string> wanted(expected.begin(), expected.end());
  std::set<std::string> wanted_dirs;
  for (const auto& rel : wanted) {
    for (fs::path parent = fs::path(rel).parent_path(); !parent.empty(); parent = parent.parent_path()) {
      wanted_dirs.insert(parent.generic_string());
    }
  }
  std::set<std::string> found;
  std::vector<std::string> unexpected;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dist).generic_string();
    if (it->is_symlink()) unexpected.push_back(rel + " (link)");
    else if (it->is_directory()) {
      if (!wanted_dirs.contains(rel)) unexpected.push_back(rel + "/");
    } else if (wanted.contains(rel) && it->is_regular_file()) found.insert(rel);
    else unexpected.push_back(rel);
  }
  if (ec) return fail("cannot list " + dist.string() + ": " + ec.message());
  std::vector<std::string> missing;
  std::ranges::set_difference(wanted, found, std::back_inserter(missing));
  if (!unexpected.empty() || !missing.empty()) {
    std::string message = "UI output " + dist.string() + " must hold exactly";
    for (const auto& rel : expected) message += " " + rel;
    for (const auto& rel : unexpected) message += "\n  unexpected: " + rel;
    for (const auto& rel : missing) message += "\n  missing: " + rel;
    return fail(message);
  }

  std::vector<Bytes> contents(expected.size());
  Bytes stamp_input(kFormat, kFormat + std::char_traits<char>::length(kFormat));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!read_file(dist / expected[i], contents[i])) return fail("cannot read " + expected[i]);
    const std::string header = "\n" + expected[i] + "\n" + std::to_string(contents[i].size()) + "\n";
    stamp_input.insert(stamp_input.end(), header.begin(), header.end());
    stamp_input.insert(stamp_input.end(), contents[i].begin(), contents[i].end());
  }
  const std::string stamp = "// inputs " + hex(sha256(stamp_input));
  if (fs::exists(out_path) && first_line(out_path) == stamp) return 0;

  const auto script = std::ranges::find_if(expected, [](const std::string& rel) { return rel.ends_with(".js"); });
  if (script == expected.end()) return fail("no script among the page files");
  const std::string script_hash =
      "'sha256-" + base64(sha256(contents[static_cast<std::size_t>(script - expected.begin())])) + "'";

  std::ostringstream src;
  src << stamp << "\n"
      << "// Generated by embed_page_files from the web UI's build output. Do not edit.\n"
      << "#include \"vez/context/embedded_page_files.hpp\"\n\n"
      << "namespace vez {\nnamespace {\n\n";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Bytes compressed;
    if (!brotli_compress(contents[i], compressed)) return fail("cannot compress " + expected[i]);
    src << "// /" << expected[i] << ": " << contents[i].size() << " bytes, " << compressed.size()
        << " stored\nalignas(16) constexpr std::uint8_t kFile" << i << "[] = {";
    for (std::size_t j = 0; j < compressed.size(); ++j) {
      src << (j % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(compressed[j]) << ",";
    }
    src << "\n};\n\n";
  }
  src << "constexpr PageFileEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    src << "    {\"/" << expected[i] << "\", kFile" << i << "},\n";
  }
  src << "};\n\n"
      << "constexpr CspHash kGlobalHashes[] = {\n"
      << "    {CspHashKind::Script, \"" << script_hash << "\"},\n"
      << "};\n\n"
      << "}  // namespace\n\n"
      << "EmbeddedPageFiles compiled_page_files() { return EmbeddedPageFiles(kEntries, kGlobalHashes); }\n\n"
      << "}  // namespace vez\n";

  // Written beside the target and renamed over it, so an interrupted build leaves no half file
  // and two builds that run this step at once do not mix their writes.
  const fs::path temp = out_path.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) return fail("cannot write " + temp.string());
  }
  fs::rename(temp, out_path, ec);
  if (ec) return fail("cannot write " + out_path.string() + ": " + ec.message());
  return 0;
}
