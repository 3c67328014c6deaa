#pragma once
// A running session as the signaling client and the join see it, with nothing behind it: this
// node's key pair, a routing table, the key store's encryptor, and a send use case whose datagrams
// stay in a recording transport. Made fresh for every input.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "fuzz_ports.hpp"
#include "fuzz_support.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/state/app_state.hpp"

namespace vez::fuzz {

struct FuzzSession {
  FuzzSession()
      : own(own_pair()),
        own_key_text(encode_base64(own.public_key)),
        encryptor(std::make_shared<PacketEncryptor>(KeyStore(own.secret, own.public_key))),
        transport(std::make_shared<RecordingTransport>()),
        send_use_case(std::make_shared<SendPacketUseCase>(transport, encryptor)),
        state(AppState::in_folder(private_folder() / "session")) {}

  static const KeyPair& own_pair() {
    static const KeyPair pair = fixed_key_pair(1);
    return pair;
  }
  SessionParts parts() const { return SessionParts{table, encryptor, send_use_case}; }

  KeyPair own;
  std::string own_key_text;  // as the node sends it to the server
  RoutingTable table;
  std::shared_ptr<PacketEncryptor> encryptor;
  std::shared_ptr<RecordingTransport> transport;
  std::shared_ptr<SendPacketUseCase> send_use_case;
  AppState state;
};

// A text member of a peer entry; empty when it is missing or no text.
inline std::string text_member(const nlohmann::json& peer, const char* key) {
  if (!peer.is_object()) return {};
  const auto found = peer.find(key);
  return found != peer.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The address under which a peer entry announced by the server may be routed: it names a key
// that is not this node's and decodes as Base64, an IPv4 address and a public endpoint. None for
// an entry that is never filed. The join (`empty_key_too`) also files an entry whose key is the
// empty text; the signaling events and the syncs do not.
inline std::optional<VpnIp> announced_address(const nlohmann::json& peer, const std::string& own_key_text,
                                              bool empty_key_too = false) {
  if (!peer.is_object() || !peer.contains("publicKey") || !peer["publicKey"].is_string()) return std::nullopt;
  const std::string key = text_member(peer, "publicKey");
  if ((key.empty() && !empty_key_too) || key == own_key_text || !decode_base64(key)) return std::nullopt;
  if (!parse_socket_address(text_member(peer, "publicEndpoint"))) return std::nullopt;
  return VpnIp::parse(text_member(peer, "vpnIp"));
}

// Every datagram the session sent is a sealed one-byte punch.
inline void check_only_punches(const RecordingTransport& transport) {
  for (const SentDatagram& sent : transport.sent) {
    check(sent.bytes.size() == kDatagramOverhead + 1, "only sealed one-byte punches go out");
  }
}

}  // namespace vez::fuzz
