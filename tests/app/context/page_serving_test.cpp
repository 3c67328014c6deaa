// The request-serving rules over the page files the build embedded, and over small tables of our
// own where the three real files cannot show a rule.
#include "vez/context/embedded_page_files.hpp"
#include "vez/context/page_serving.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vez {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kScriptKey = "/assets/index-e0e7f8c8.js";
constexpr std::string_view kStyleKey = "/assets/index-b4adbed7.css";

// Drops the key's leading slash: joining a path with an absolute one would discard the folder and
// look in the root of the file system.
Bytes read_dist_file(std::string_view key) {
  const std::filesystem::path path = std::filesystem::path(VEZ_TEST_PAGE_DIST_DIR) / key.substr(1);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes compress(std::string_view text) {
  // The library's upper bound for the compressed size plus a little room, so the encoder cannot
  // run out of space. The variable size goes in as the capacity and comes back as the length
  // written, to which the buffer is then cut.
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The views point at string literals, which live as long as the program, so the tables can be
// constexpr.
struct PathCase {
  const char* name;
  std::string_view path;
  std::string_view key;
};

// Paths of the application's origin against the embedded files: only the three keys name a
// file; every other path is the start page, which the UI's routes rely on after a reload.
constexpr std::array kEmbeddedPathCases = {
    PathCase{"empty_path_is_start_page", "", "/index.html"},
    PathCase{"root_is_start_page", "/", "/index.html"},
    PathCase{"start_page_by_key", "/index.html", "/index.html"},
    PathCase{"one_trailing_slash_is_ignored", "/index.html/", "/index.html"},
    PathCase{"script_by_key", "/assets/index-e0e7f8c8.js", "/assets/index-e0e7f8c8.js"},
    PathCase{"style_by_key", "/assets/index-b4adbed7.css", "/assets/index-b4adbed7.css"},
    PathCase{"percent_encoded_hyphen", "/assets/index%2De0e7f8c8.js", "/assets/index-e0e7f8c8.js"},
    PathCase{"percent_encoded_lowercase_escape", "/assets%2findex-b4adbed7.css",
             "/assets/index-b4adbed7.css"},
    PathCase{"script_with_query", "/assets/index-e0e7f8c8.js?v=3", "/assets/index-e0e7f8c8.js"},
    PathCase{"script_with_fragment", "/assets/index-e0e7f8c8.js#top", "/assets/index-e0e7f8c8.js"},
    PathCase{"key_without_leading_slash", "index.html", "/index.html"},
    PathCase{"reload_on_peers", "/peers", "/index.html"},
    PathCase{"reload_on_settings", "/settings", "/index.html"},
    PathCase{"reload_on_settings_with_slash", "/settings/", "/index.html"},
    PathCase{"unknown_path", "/x", "/index.html"},
    PathCase{"start_page_name_without_extension", "/index", "/index.html"},
    PathCase{"folder_of_the_assets", "/assets", "/index.html"},
    PathCase{"two_trailing_slashes", "/index.html//", "/index.html"},
    PathCase{"double_slash", "//", "/index.html"},
    PathCase{"letter_case_counts", "/assets/INDEX-e0e7f8c8.js", "/index.html"},
    PathCase{"no_dot_segment_resolution", "/assets/../index.html", "/index.html"},
    PathCase{"encoded_question_mark_stays_in_path", "/assets/index-e0e7f8c8.js%3Fv=3", "/index.html"},
    PathCase{"lone_percent", "/%", "/index.html"},
    PathCase{"encoded_nul", "/index.html%00", "/index.html"},
};

// The quotes keep the empty path visible in a failure message.
void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class EmbeddedPathTest : public testing::TestWithParam<PathCase> {};

// Runs the whole way from path to bytes. The cases also fix the order of the steps: the query is
// cut off before escapes are decoded, so "?v=3" disappears, while "%3Fv=3" decodes to a question
// mark that belongs to the path, matches no key and gives the start page.
TEST_P(EmbeddedPathTest, AnswersTheEntryWithItsBytesAndContentType) {
  const auto& c = GetParam();
  const auto response = serve_page_request(compiled_page_files(), c.path);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->key, c.key);
  EXPECT_EQ(response->content_type, page_content_type(c.key));
  // Compares with the file on disk that the build embedded, so an error in compressing, embedding
  // or decoding shows up here.
  EXPECT_EQ(response->body, read_dist_file(c.key)) << "served bytes differ from the build output";
}

INSTANTIATE_TEST_SUITE_P(Paths, EmbeddedPathTest, testing::ValuesIn(kEmbeddedPathCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EmbeddedPageFiles, HoldsExactlyTheThreePageFilesAsBrotliStreams) {
  const auto files = compiled_page_files();
  // Three entries together with the three keys found below leave no room for a further file.
  ASSERT_EQ(files.entries().size(), 3u);
  for (const auto key : {std::string_view{"/index.html"}, kScriptKey, kStyleKey}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(files.contains(key));
    // Searches by the key member. The assertion above guarantees a match, so the iterator can be
    // dereferenced.
    const auto& entry = *std::ranges::find(files.entries(), key, &PageFileEntry::key);
    const auto decoded = brotli_decode(entry.brotli);
    ASSERT_TRUE(decoded.has_value()) << "not one complete Brotli stream";
    EXPECT_EQ(*decoded, read_dist_file(key));
  }
}

TEST(EmbeddedPageFiles, ContentTypesOfTheThreeFiles) {
  const auto files = compiled_page_files();
  EXPECT_EQ(serve_page_request(files, "/")->content_type, "text/html");
  EXPECT_EQ(serve_page_request(files, kScriptKey)->content_type, "text/javascript");
  EXPECT_EQ(serve_page_request(files, kStyleKey)->content_type, "text/css");
}

// Changes one byte of the first result and reads the file again; the fresh copy must still equal
// the second one, which a shared or cached buffer would not give.
TEST(EmbeddedPageFiles, SameFileTwiceYieldsIdenticalBytesInSeparateBuffers) {
  const auto files = compiled_page_files();
  auto first = files.get(kScriptKey);
  const auto second = files.get(kScriptKey);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(first->data(), second->data());
  (*first)[0] ^= 0xFF;  // each request decodes into its own buffer
  EXPECT_EQ(*files.get(kScriptKey), *second);
}

// The names in the page must match the embedded keys exactly, because a wrong one would be
// answered with the start page in place of the script or style sheet.
TEST(EmbeddedPageFiles, StartPageRefersToTheScriptAndStyleKeys) {
  const std::string page = text_of(*compiled_page_files().get("/index.html"));
  EXPECT_NE(page.find("src=\"/assets/index-e0e7f8c8.js\""), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"/assets/index-b4adbed7.css\""), std::string::npos) << page;
}

TEST(EmbeddedPageFiles, ScriptHashIsTheBase64Sha256OfTheScript) {
  const auto files = compiled_page_files();
  const auto hashes = files.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
  const std::string_view hash = hashes[0].value;
  // The length is 8 characters for the opening quote and "sha256-", 44 for the Base64 text and 1
  // for the closing quote: 53. It is checked first because the cuts below rely on these positions.
  ASSERT_EQ(hash.size(), 53u) << hash;
  EXPECT_TRUE(hash.starts_with("'sha256-")) << hash;
  EXPECT_TRUE(hash.ends_with("'")) << hash;

  const std::string encoded(hash.substr(8, 44));
  std::array<std::uint8_t, 33> decoded{};  // 44 Base64 characters carry 33 bytes, the last padding
  // EVP_DecodeBlock counts the padding as output and returns 33 for 44 characters, although the
  // digest has 32 bytes. The 33rd byte is a zero that stands for the "=" sign, which is why the
  // comparison below ends with the digest.
  ASSERT_EQ(EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                            static_cast<int>(encoded.size())),
            33);
  ASSERT_EQ(encoded.back(), '=');

  const auto script = files.get(kScriptKey);
  ASSERT_TRUE(script.has_value());
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  // Hashes the decoded script and not its Brotli stream, since the hash has to match the text that
  // the page loads.
  ASSERT_EQ(EVP_Digest(script->data(), script->size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), decoded.begin()));
  // Every page gets the same hash.
  EXPECT_EQ(files.script_hashes("/other.html"), hashes);
}

// A table of our own, to show the ".html" and "/index.html" tries.
struct OwnTable {
  // The order of the members matters because they are initialised from top to bottom: entries is
  // built from the buffers above it, and files from entries. Moving files or entries up would use
  // members that do not exist yet.
  Bytes index = compress("<p>start</p>");
  Bytes about = compress("<p>about</p>");
  Bytes docs = compress("<p>docs</p>");
  Bytes app = compress("console.log(1)");
  Bytes both = compress("<p>both</p>");
  Bytes both_index = compress("<p>both index</p>");
  std::array<PageFileEntry, 6> entries{{{"/index.html", index},
                                        {"/about.html", about},
                                        {"/docs/index.html", docs},
                                        {"/app.js", app},
                                        {"/both.html", both},
                                        {"/both/index.html", both_index}}};
  EmbeddedPageFiles files{entries, {}};
};

// The tries run in this order: the exact key, the path with ".html", the path with "/index.html",
// and then the start page. "/both" fits the second and the third try and shows that the second
// wins. No try adds ".js", so "/app" ends at the start page.
constexpr std::array kTryCases = {
    PathCase{"html_added", "/about", "/about.html"},
    PathCase{"html_added_after_trailing_slash", "/about/", "/about.html"},
    PathCase{"index_html_added", "/docs", "/docs/index.html"},
    PathCase{"index_html_added_after_trailing_slash", "/docs/", "/docs/index.html"},
    PathCase{"html_tried_before_index_html", "/both", "/both.html"},
    PathCase{"exact_key_first", "/both/index.html", "/both/index.html"},
    PathCase{"script_by_key", "/app.js", "/app.js"},
    PathCase{"nothing_matches", "/nowhere", "/index.html"},
    PathCase{"script_name_without_extension_is_start_page", "/app", "/index.html"},
};

class TryOrderTest : public testing::TestWithParam<PathCase> {};

// Traced for "/docs/": the trailing slash is dropped, "/docs" and "/docs.html" are not in the
// table, and "/docs/index.html" is the first entry found.
TEST_P(TryOrderTest, ResolvesTheFirstEntryThatExists) {
  const OwnTable table;
  EXPECT_EQ(resolve_page_key(table.files, GetParam().path), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Tries, TryOrderTest, testing::ValuesIn(kTryCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PageServing, DamagedStreamsDecodeToNothing) {
  const OwnTable table;
  Bytes truncated = table.about;
  // Half a stream starts correctly but lacks its end, so a decoder that returned what it had so
  // far would pass damaged data on as a page.
  truncated.resize(truncated.size() / 2);
  Bytes trailing = table.about;
  // One byte after a complete stream is enough to refuse it: the entry has to be one stream and
  // nothing more.
  trailing.push_back(0);
  const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF};
  const std::array<PageFileEntry, 4> entries{{{"/index.html", table.index},
                                              {"/truncated.html", truncated},
                                              {"/trailing.html", trailing},
                                              {"/garbage.html", garbage}}};
  const EmbeddedPageFiles files(entries, {});
  // A damaged entry and a missing one look the same through get: both give nothing. The difference
  // appears in serve_page_request below.
  EXPECT_FALSE(files.get("/truncated.html"));
  EXPECT_FALSE(files.get("/trailing.html"));
  EXPECT_FALSE(files.get("/garbage.html"));
  EXPECT_FALSE(files.get("/missing.html"));
  // "/garbage" resolves to the key "/garbage.html", which exists, so the choice is already made
  // when decoding fails and the request gets no answer.
  EXPECT_FALSE(serve_page_request(files, "/garbage"));
  // An undecodable entry does not fall back to the start page; a missing one does.
  ASSERT_TRUE(serve_page_request(files, "/missing"));
  EXPECT_EQ(text_of(serve_page_request(files, "/missing")->body), "<p>start</p>");
}

TEST(PageServing, DecodingIsCappedInSize) {
  // A million equal letters compress to a very short stream, so the limit has to apply to the
  // decoded size and not to the input.
  const std::string big(1 << 20, 'a');
  const Bytes stream = compress(big);
  // The limit is inclusive: 1048576 bytes pass with a limit of 1048576 and fail with 1048575.
  EXPECT_TRUE(brotli_decode(stream, big.size()));
  EXPECT_FALSE(brotli_decode(stream, big.size() - 1));
}

struct DecodeCase {
  const char* name;
  std::string_view in;
  std::string_view out;
};

// An escape needs two hex digits in either letter case; anything else stays as it is. In "%%41"
// the first percent sign is followed by "%4", which is no hex pair, so it is kept, and the "%41"
// after it becomes "A". A plus sign stays a plus sign, since turning it into a blank belongs to
// form data and not to paths.
constexpr std::array kDecodeCases = {
    DecodeCase{"plain", "/assets/a.js", "/assets/a.js"},
    DecodeCase{"upper_hex", "%41%42", "AB"},
    DecodeCase{"lower_hex", "%2f", "/"},
    DecodeCase{"truncated_escape", "a%4", "a%4"},
    DecodeCase{"non_hex_escape", "%zz", "%zz"},
    DecodeCase{"percent_before_escape", "%%41", "%A"},
    DecodeCase{"utf8_bytes", "%E2%80%A2", "\xE2\x80\xA2"},
    DecodeCase{"plus_is_not_a_space", "a+b", "a+b"},
    DecodeCase{"trailing_percent", "abc%", "abc%"},
};

// Prints the input instead of the case name, as the escape itself explains a failure best.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class PercentDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, Decodes) { EXPECT_EQ(percent_decode(GetParam().in), GetParam().out); }

// The name field supplies the test name because inputs such as "%zz" hold characters that
// GoogleTest does not accept there.
INSTANTIATE_TEST_SUITE_P(Escapes, PercentDecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vez
