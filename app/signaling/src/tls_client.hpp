#pragma once
// TLS towards the network server: the certificate chain is checked against the system's trust
// store (plus one extra CA file that tests hand in) and the certificate must name the host that the
// address names (DNS name, or IPv4/IPv6 address). Names also go out as SNI.
#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vez/signaling/server_url.hpp"

namespace vez::signaling_detail {

// A client context: TLS 1.2 or newer, peer verification on, the system's trust store and, when
// given, the certificates of `extra_ca_file`. The reason when the store or the file cannot be read.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file);

// Sets SNI (names only: an address is not sent as SNI) and the identity that the certificate must
// prove on one connection. The reason when OpenSSL refuses it.
std::expected<void, std::string> expect_server_identity(SSL* ssl, const ServerUrl& url);

// Why a handshake failed: the verification result when the chain or the name did not pass (for
// example "certificate verify failed: hostname mismatch"), else the error's own message.
std::string tls_failure_text(SSL* ssl, const boost::system::error_code& error);

}  // namespace vez::signaling_detail
