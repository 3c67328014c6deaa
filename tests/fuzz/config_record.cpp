// The stored record's JSON form, as the file (or a hand-edited one) holds it. A record read is
// written back compact, in declared order, and that text reads as the same record and writes as
// the same text again; the page's copy leaves the secret out; the address migration changes the
// two addresses only, and a migrated record needs no further migration.
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/config/config_json.hpp"
#include "vez/config/defaults.hpp"

using namespace vez;
using fuzz::check;

namespace {

constexpr std::array<const char*, 11> kKeys{"private_key_base64", "public_key", "network_name", "network_password",
                                            "signaling_server_url", "routes", "device_name", "udp_relay_server",
                                            "mtu", "auto_start", "auto_connect"};

// The defaults come from the built-in addresses only: no variable of the environment takes part.
const bool kNoEnvironment = [] {
  for (const char* name : {"SIGNALING_SERVER_URL", "VITE_SIGNALING_URL", "UDP_RELAY_SERVER", "VITE_UDP_RELAY_SERVER"})
    ::unsetenv(name);
  return true;
}();

void check_migration(const NodeConfig& record) {
  NodeConfig migrated = record;
  const bool changed = migrate_server_addresses(migrated);
  check(changed == (migrated != record), "a migration says whether it changed the record");
  NodeConfig others = migrated;
  others.signaling_server_url = record.signaling_server_url;
  others.udp_relay_server = record.udp_relay_server;
  check(others == record, "a migration changes the two addresses only");
  check(!migrated.signaling_server_url.empty() && !is_local_address(migrated.signaling_server_url),
        "a migrated server address is neither empty nor local");
  check(migrated.udp_relay_server.has_value(), "a migrated record has a relay setting");
  NodeConfig twice = migrated;
  check(!migrate_server_addresses(twice) && twice == migrated, "a migrated record stays as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kNoEnvironment;
  const std::string_view text = fuzz::as_text(data, size);
  const auto record = read_config_json(text);
  if (!record) {
    check(record.error().find(" at line ") != std::string::npos && record.error().find(" column ") != std::string::npos,
          "a fault says where it is");
    return 0;
  }

  const auto written = write_config_json(*record);
  check(written.has_value(), "a record read can be written");
  const auto reread = read_config_json(*written);
  check(reread.has_value() && *reread == *record, "the written record reads as the same record");
  const auto rewritten = write_config_json(*reread);
  check(rewritten.has_value() && *rewritten == *written, "writing is stable");

  const auto as_json = nlohmann::ordered_json::parse(*written, nullptr, false);
  check(as_json.is_object() && as_json.size() == kKeys.size(), "all eleven keys are written");
  std::size_t i = 0;
  for (const auto& [key, value] : as_json.items()) check(key == kKeys[i++], "the keys go out in declared order");
  check(as_json.dump() == *written, "the written text is compact");

  const auto reply = write_config_reply_json(*record);
  check(reply.has_value(), "the page's copy can be written");
  const auto reply_json = nlohmann::ordered_json::parse(*reply, nullptr, false);
  check(reply_json.is_object() && reply_json.size() == kKeys.size() - 1 && !reply_json.contains("private_key_base64"),
        "the page's copy is the record without the secret");

  check_migration(*record);
  return 0;
}
