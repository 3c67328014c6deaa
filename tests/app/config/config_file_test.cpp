/*
 * Tests how the node's configuration file is loaded, sealed and saved, judged from outside: the
 * returned record or error text, the bytes and mode on disk, and what else is left in the folder.
 * ConfigFileTest supplies the paths, and its unseal_file() opens the file with the test's own key,
 * so the stored text can be checked apart from load_config_file. Several tests save a sample
 * record, then disturb the file, the key or the environment and call load or save again.
 * SealFailureReasons runs that sequence from a table and also checks the line written to the error
 * log.
 */
#include "vez/config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <thread>

#include "config_test_support.hpp"
#include "vez/config/config_json.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/platform/data_protection.hpp"

namespace vez {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The route gets its id from PeerId::generate() on each call, so a test builds the record once and
// compares against that same object; two calls are not expected to compare equal.
NodeConfig sample_record() {
  NodeConfig c;
  c.private_key_base64 = encode_base64(std::vector<std::uint8_t>(32, 7));
  c.public_key = std::vector<std::uint8_t>(32, 9);
  c.network_name = "office";
  // The blanks at both ends must survive the round trip, so a reader or writer that trims text
  // fails the equality checks.
  c.network_password = " secret ";
  c.signaling_server_url = "https://server.example";
  c.routes.push_back(RouteConfig{*VpnIp::parse("10.0.0.2"), PeerId::generate(), std::vector<std::uint8_t>(32, 3),
                                 parse_socket_address("192.0.2.1:4000")});
  c.udp_relay_server = "relay.example:51821";
  c.mtu = 1280;
  return c;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Inside vez the plain name testing is the project's support namespace, which holds
// ConfigFolderTest; GoogleTest's own namespace has to be written ::testing, as further down.
class ConfigFileTest : public testing::ConfigFolderTest {
 protected:
  // The file's bytes unsealed with this test's key.
  std::string unseal_file() {
    auto sealed = read_file(config_path());
    // Uses the same key file that load and save are expected to use, so a file sealed under
    // another key shows up here as a failure to open.
    auto plain = platform::UserDataProtection(key_file()).unprotect(bytes_of(sealed));
    // Failure is returned as text instead of asserted, so the caller's EXPECT_EQ fails and prints
    // the reason in place of the expected JSON.
    if (!plain) return "<does not unseal: " + plain.error() + ">";
    return {plain->begin(), plain->end()};
  }
};

// The result has two layers: the outer one says whether loading worked, the inner one whether
// there is a record. Neither a missing file nor one of zero bytes is an error; both give success
// with no record inside.
TEST_F(ConfigFileTest, MissingOrEmptyFileIsNoRecord) {
  auto missing = load_config_file(config_path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Loading must not create anything, neither an empty configuration file nor an error log.
  EXPECT_TRUE(folder_entries().empty());

  write_file(config_path(), "");
  auto empty = load_config_file(config_path());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(fs::exists(config_path()));
  // The empty file is left at zero bytes; it is not replaced by a sealed blob.
  EXPECT_EQ(fs::file_size(config_path()), 0u);
}

// Follows one record through save and load, checking the sealed form, the file mode and the
// folder's contents on the way, then saves a smaller record over it.
TEST_F(ConfigFileTest, SavedRecordIsSealedPrivateAndLoadsEqual) {
  NodeConfig record = sample_record();
  ASSERT_TRUE(save_config_file(config_path(), record));

  std::string content = read_file(config_path());
  ASSERT_FALSE(content.empty());
  // A sealed file starts with byte 1. JSON text cannot start with that byte, which leaves room to
  // tell the two kinds of file apart.
  EXPECT_EQ(content[0], '\x01');
  EXPECT_EQ(content.find("private_key_base64"), std::string::npos);
  // What is sealed is exactly the compact text of write_config_json, byte for byte, with nothing
  // added around it.
  EXPECT_EQ(unseal_file(), write_config_json(record).value());
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the mode must
  // be exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"});

  auto loaded = load_config_file(config_path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, record);
  // Loading a sealed file does not write it.
  EXPECT_EQ(read_file(config_path()), content);

  // A second save replaces the whole content.
  record.routes.clear();
  // With the route and the packet size gone the new text is shorter than the old one, so a tail of
  // the first save left at the end of the file would spoil the second load.
  record.mtu.reset();
  ASSERT_TRUE(save_config_file(config_path(), record));
  EXPECT_EQ(load_config_file(config_path())->value(), record);
}

// A hand-written or older plain file is accepted once and turned into the sealed form by the load
// itself; the caller gets the same record either way.
TEST_F(ConfigFileTest, PlainJsonIsSealedOnFirstLoad) {
  NodeConfig record = sample_record();
  std::string json = write_config_json(record).value();
  // Leading blanks, another layout and a key of a later version: all read.
  std::string plain = " \t\r\n" + json.substr(0, json.size() - 1) + ",\n  \"later_setting\": [1, 2]\n}\n";
  // The text is the compact JSON with its closing brace cut off, an unknown key appended and the
  // brace put back, so the record in it still equals the sample.
  write_file(config_path(), plain);

  auto first = load_config_file(config_path());
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, record);
  // Now sealed, holding the compact form (the unknown key gone).
  std::string sealed = read_file(config_path());
  EXPECT_EQ(sealed[0], '\x01');
  EXPECT_EQ(unseal_file(), json);

  // This load takes the sealed path, so the bytes must stay the same as after the first one.
  auto second = load_config_file(config_path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value(), record);
  EXPECT_EQ(read_file(config_path()), sealed);
}

// Sealing during a load is extra work that may fail without harming the result: the record is
// still returned and the plain text stays in place, so no setting is lost.
TEST_F(ConfigFileTest, PlainJsonWhoseSealingFailsIsStillReturnedAndKept) {
  write_file(dir_ / "not-a-folder", "x");
  // The variable points at a regular file, so no key folder can exist beneath it and sealing
  // cannot get a key.
  testing::ScopedEnv no_key_folder("XDG_CONFIG_HOME", (dir_ / "not-a-folder").c_str());
  NodeConfig record = sample_record();
  std::string json = write_config_json(record).value();
  write_file(config_path(), json);

  auto loaded = load_config_file(config_path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value(), record);
  EXPECT_EQ(read_file(config_path()), json);  // sealed at a later load
}

// One file content that must be refused, with the full sentence the user sees. The name only
// labels the row in a failure report.
struct UnreadableCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Covers contents that do not open and contents that open but do not parse. In both cases load
// must report a receive error and leave the file untouched, so that nothing is overwritten that
// might still be recovered.
TEST_F(ConfigFileTest, FilesThatDoNotLoadAreErrorsAndStayAsTheyWere) {
  NodeConfig record = sample_record();
  // The blob is well formed but sealed under a different key file, which stands for a file copied
  // from another user.
  auto foreign = platform::UserDataProtection(dir_ / "xdg" / "other-user.key")
                     .protect(bytes_of(write_config_json(record).value()));
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(save_config_file(config_path(), record));
  std::string own = read_file(config_path());
  // This blob opens under the right key, so the fault must come from the JSON parser. The text has
  // 10 characters and ends where a value is due, hence column 11, one past the end.
  auto sealed_fragment = platform::UserDataProtection(key_file()).protect(bytes_of("{\"routes\":"));
  ASSERT_TRUE(sealed_fragment);

  // Blanks alone are handled as a sealed blob and fail to open, while a form feed followed by a
  // brace is handled as plain JSON and fails in the parser at column 1. The two rows together pin
  // how the first character after the blanks picks the path. The row without routes is 46
  // characters long, and the missing key is reported at its closing brace.
  const std::array cases{
      UnreadableCase{"sealed for another user", std::string(foreign->begin(), foreign->end()),
                     "Failed to receive packet: Failed to decrypt configuration file via DPAPI"},
      UnreadableCase{"sealed blob cut short", own.substr(0, own.size() - 1),
                     "Failed to receive packet: Failed to decrypt configuration file via DPAPI"},
      UnreadableCase{"a few bytes of a sealed blob", own.substr(0, 10),
                     "Failed to receive packet: Failed to decrypt configuration file via DPAPI"},
      UnreadableCase{"blanks only", " \t\n\r\f  ",
                     "Failed to receive packet: Failed to decrypt configuration file via DPAPI"},
      UnreadableCase{"sealed text that is not a record", std::string(sealed_fragment->begin(), sealed_fragment->end()),
                     "Failed to receive packet: Failed to parse config: EOF while parsing a value at line 1 column 11"},
      UnreadableCase{"plain JSON without routes", R"({"private_key_base64":"k","public_key":"AAAA"})",
                     "Failed to receive packet: Failed to parse config: missing field `routes` at line 1 column 46"},
      UnreadableCase{"plain JSON whose route address has a NUL and more after it",
                     R"({"private_key_base64":"k","public_key":"AAAA","routes":[{"vpn_ip":"10.0.0.1\u0000junk",)"
                     R"("peer_id":"0123abcd-89ab-4def-8123-456789abcdef","pub_key":"AAAA","endpoint":null}]})",
                     "Failed to receive packet: Failed to parse config: invalid IPv4 address syntax at line 1 column "
                     "67"},
      UnreadableCase{"plain JSON after a form feed", "\f{}",
                     "Failed to receive packet: Failed to parse config: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config_path(), c.text);
    auto loaded = load_config_file(config_path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), NetworkError::ReceiveError);
    EXPECT_EQ(loaded.error().display(), c.expected);
    // Compares the whole content, so a row that was read as plain JSON must not have been sealed
    // or rewritten after its parse error.
    EXPECT_EQ(read_file(config_path()), c.text);
    // The rows that fail to unseal leave a log file, the parse rows need not; removing a file that
    // is not there is no error, so one call serves both.
    fs::remove(dir_ / "error_log");  // why a blob did not open is tested on its own below
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"});
  }
}

// Why a sealed file does not open, or a record cannot be sealed, goes to the error log beside
// the file under the operation's label; the user's sentence is the same for every cause.
struct SealFailureCase {
  // Becomes the last part of the test's name, see the name function at the end of the table.
  const char* name;
  // Picks the call under test, and with it the expected user sentence and the log label.
  enum Step { load, save } step;
  // Done to the key file or the saved file before the step (`key` is the key file).
  std::function<void(const fs::path& key, const fs::path& file)> arrange;
  std::string reason;  // "{key}" stands for the key file's path
  // Rows that change a file's owner set this; without root they are skipped, not failed. It comes
  // last so that the other rows can leave it out of their initialiser.
  bool needs_root = false;
};

// Joins the file fixture with GoogleTest's parameter interface, because TestWithParam would bring
// its own base class and the paths of ConfigFileTest would be missing.
class SealFailureReasons : public ConfigFileTest, public ::testing::WithParamInterface<SealFailureCase> {};

// A normal save comes first, so that a key file and a sealed file both exist. Then the row breaks
// one of them and the step runs. The user's sentence depends on the step alone, while the log must
// name the exact cause.
TEST_P(SealFailureReasons, AreWrittenToTheErrorLog) {
  const SealFailureCase& row = GetParam();
  if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "making a file of another owner needs root";
  const NodeConfig record = sample_record();
  ASSERT_TRUE(save_config_file(config_path(), record));
  row.arrange(key_file(), config_path());

  std::string shown;
  if (row.step == SealFailureCase::load) {
    const auto loaded = load_config_file(config_path());
    ASSERT_FALSE(loaded);
    shown = loaded.error().display();
    EXPECT_EQ(shown, "Failed to receive packet: Failed to decrypt configuration file via DPAPI");
  } else {
    const auto saved = save_config_file(config_path(), record);
    ASSERT_FALSE(saved);
    shown = saved.error().display();
    EXPECT_EQ(shown, "Failed to send packet: Failed to encrypt configuration file via DPAPI");
  }

  std::string reason = row.reason;
  // The key's path differs from run to run, so the table holds a mark of five characters that is
  // swapped for the real path here.
  if (const auto at = reason.find("{key}"); at != std::string::npos) reason.replace(at, 5, key_file().string());
  const std::string label = row.step == SealFailureCase::load ? "load_config_file (unseal)" : "save_config_file (seal)";
  const std::string logged = read_file(dir_ / "error_log");
  // A log line has the form "[stamp] label: reason". The stamp is not predictable, so it is
  // checked for its brackets only and the rest is compared from two characters past the closing
  // one.
  const std::size_t stamp_end = logged.find("] ");
  ASSERT_TRUE(logged.starts_with("[") && stamp_end != std::string::npos) << logged;
  // The comparison runs to the end of the file, so a second log line would fail it as well.
  EXPECT_EQ(logged.substr(stamp_end + 2), label + ": " + reason + "\n");
}

// Sets the mode after writing, so that a row varies the key's bytes and not who may read them.
void write_key(const fs::path& key, std::string_view bytes) {
  write_file(key, bytes);
  ::chmod(key.c_str(), 0600);
}

// Each load row damages one thing: the key's presence, size, owner or bytes, or the sealed file's
// bytes or length. The save rows show that a bad key already in place is refused and not replaced
// by a new one. Row names turn into test names, so they must be unique and use letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Causes, SealFailureReasons,
    ::testing::Values(
        SealFailureCase{"NoKeyFile", SealFailureCase::load, [](const fs::path& key, const fs::path&) { fs::remove(key); },
                        "no key file {key}"},
        SealFailureCase{"KeyOfTheWrongSize", SealFailureCase::load,
                        [](const fs::path& key, const fs::path&) { write_key(key, std::string(16, 'k')); },
                        "key file {key} holds 16 bytes, not 32"},
        SealFailureCase{"AnotherUsersKey", SealFailureCase::load,
                        [](const fs::path& key, const fs::path&) { ASSERT_EQ(::chown(key.c_str(), 4343, 4343), 0); },
                        "key file {key} belongs to another user (uid 4343)", true},
        SealFailureCase{"AnotherKey", SealFailureCase::load,
                        [](const fs::path& key, const fs::path&) { write_key(key, std::string(32, 'k')); },
                        "the sealed bytes do not open under key file {key} (changed, or sealed under another key)"},
        SealFailureCase{"ChangedFile", SealFailureCase::load,
                        [](const fs::path&, const fs::path& file) {
                          std::string sealed = read_file(file);
                          // Flipping one bit in the middle keeps the length and the leading marker
                          // byte, so the file is still taken for a sealed one and must fail when
                          // it is opened.
                          sealed[sealed.size() / 2] ^= 0x20;
                          write_file(file, sealed);
                        },
                        "the sealed bytes do not open under key file {key} (changed, or sealed under another key)"},
        SealFailureCase{"FileCutShort", SealFailureCase::load,
                        [](const fs::path&, const fs::path& file) { write_file(file, read_file(file).substr(0, 10)); },
                        "the sealed bytes are cut short (10 bytes)"},
        SealFailureCase{"SaveWithAKeyOfTheWrongSize", SealFailureCase::save,
                        [](const fs::path& key, const fs::path&) { write_key(key, ""); },
                        "key file {key} holds 0 bytes, not 32"},
        SealFailureCase{"SaveWithAnotherUsersKey", SealFailureCase::save,
                        [](const fs::path& key, const fs::path&) { ASSERT_EQ(::chown(key.c_str(), 4343, 4343), 0); },
                        "key file {key} belongs to another user (uid 4343)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder at the file's path is there but cannot be read as a file. That must be an error and not
// "no record", or a caller could take an unreadable configuration for a fresh start.
TEST_F(ConfigFileTest, FileThatCannotBeReadIsAReadError) {
  fs::create_directory(config_path());
  auto loaded = load_config_file(config_path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "Failed to receive packet: Failed to read config: Is a directory");
}

// The third argument of save_config_file replaces the routine that writes the bytes, which lets
// the test fail a save halfway without filling a disk.
TEST_F(ConfigFileTest, InterruptedSaveKeepsTheOldFile) {
  NodeConfig old_record = sample_record();
  ASSERT_TRUE(save_config_file(config_path(), old_record));
  std::string old_content = read_file(config_path());

  NodeConfig new_record = old_record;
  new_record.network_name = "another network";
  // Half the bytes reach the disk, then the disk is full.
  auto half_then_full = [](int fd, std::span<const std::uint8_t> bytes) -> std::error_code {
    if (::write(fd, bytes.data(), bytes.size() / 2) < 0) return {errno, std::system_category()};
    // Reports failure although half the bytes were written, so save must act on the returned code
    // and discard what is already there.
    return {ENOSPC, std::system_category()};
  };
  auto saved = save_config_file(config_path(), new_record, half_then_full);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), NetworkError::SendError);
  EXPECT_EQ(saved.error().display(), "Failed to send packet: Failed to write config: No space left on device");

  // The old bytes can only survive if the new ones go somewhere else first and take the file's
  // place after a complete write.
  EXPECT_EQ(read_file(config_path()), old_content);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"});  // no temporary file left
  EXPECT_EQ(load_config_file(config_path())->value(), old_record);
}

// Fails the save at one stage after another: turning the record into text, sealing it, and writing
// it. Each stage has its own sentence, and none may damage the file already stored.
TEST_F(ConfigFileTest, SaveFailuresReportTheirStep) {
  NodeConfig record = sample_record();
  ASSERT_TRUE(save_config_file(config_path(), record));
  std::string old_content = read_file(config_path());

  NodeConfig bad_text = record;
  // Byte 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing, so the text cannot be
  // written as JSON.
  bad_text.device_name = "\xc3";
  auto not_serialised = save_config_file(config_path(), bad_text);
  ASSERT_FALSE(not_serialised);
  EXPECT_EQ(not_serialised.error().display(),
            "Failed to send packet: Failed to serialize config: `device_name` is not valid UTF-8");

  {
    write_file(dir_ / "not-a-folder", "x");
    // Declared in a block of its own so that the variable is back to normal for the saves below,
    // which have to get past sealing to reach their write errors.
    testing::ScopedEnv no_key_folder("XDG_CONFIG_HOME", (dir_ / "not-a-folder").c_str());
    auto not_sealed = save_config_file(config_path(), record);
    ASSERT_FALSE(not_sealed);
    EXPECT_EQ(not_sealed.error().display(), "Failed to send packet: Failed to encrypt configuration file via DPAPI");
    fs::remove(dir_ / "not-a-folder");
  }
  EXPECT_EQ(read_file(config_path()), old_content);

  // Save does not create missing parent folders; it reports the system's error for the path.
  auto no_folder = save_config_file(dir_ / "missing" / "vizara-vez-config.json", record);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().display(), "Failed to send packet: Failed to write config: No such file or directory");

  fs::path folder_in_the_way = dir_ / "taken";
  fs::create_directory(folder_in_the_way);
  auto over_folder = save_config_file(folder_in_the_way, record);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().display(), "Failed to send packet: Failed to write config: Is a directory");
  EXPECT_TRUE(fs::is_directory(folder_in_the_way));
  fs::remove(folder_in_the_way);
  fs::remove(dir_ / "error_log");  // the sealing failure's reason
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"vizara-vez-config.json"});
}

// Four threads each add 1 to the stored packet size ten times. Load, change and save must happen
// under one lock: without it two threads could both read 5 and both store 6, and one change would
// be lost.
TEST_F(ConfigFileTest, LockedLoadChangeSaveSequencesLoseNoChange) {
  NodeConfig record = sample_record();
  // The field serves as a counter here, so it needs a value to start from; an empty one could not
  // be read in the loop.
  record.mtu = 0;
  record.routes.clear();
  ASSERT_TRUE(save_config_file(config_path(), record));

  constexpr int kWriters = 4;
  constexpr int kRounds = 10;
  {
    // The threads join when this vector is destroyed at the end of the block, so the final count
    // is read after the last save.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([this] {
        for (int round = 0; round < kRounds; ++round) {
          with_config_lock([&] {
            auto loaded = load_config_file(config_path());
            ASSERT_TRUE(loaded && *loaded);
            NodeConfig next = **loaded;
            next.mtu = static_cast<std::uint16_t>(*next.mtu + 1);
            ASSERT_TRUE(save_config_file(config_path(), next));
          });
        }
      });
    }
  }
  // 4 writers with 10 rounds each make 40, and a smaller number means a lost change.
  EXPECT_EQ(load_config_file(config_path())->value().mtu, kWriters * kRounds);
}

}  // namespace
}  // namespace vez
