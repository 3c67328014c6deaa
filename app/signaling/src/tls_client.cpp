/*
 * Prepares OpenSSL for a verified client connection and explains failed handshakes.
 * make_tls_context fixes the protocol versions and the trusted roots for a context;
 * expect_server_identity then ties one connection made from it to the host of the address, and
 * must run before the handshake to have an effect. tls_failure_text is for afterwards, when the
 * connection holds the verification result.
 */
#include "tls_client.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "vez/platform/system_trust.hpp"

namespace vez::signaling_detail {

namespace asio = boost::asio;

namespace {

// OpenSSL takes file names as UTF-8 on every system (on Windows it opens them by their wide form).
std::string utf8_path(const std::filesystem::path& path) {
  // u8string yields char8_t, which does not convert to std::string; the bytes are copied one by
  // one, unchanged.
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code error;
  // With these versions switched off, TLS 1.2 is the oldest that can be negotiated.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                       error);
  if (error) return std::unexpected(fmt::format("the system's trust store cannot be used: {}", error.message()));
  if (auto trusted = platform::trust_system_roots(context->native_handle()); !trusted) {
    return std::unexpected(fmt::format("the system's trust store cannot be used: {}", trusted.error()));
  }
  if (extra_ca_file) {
    const std::string file = utf8_path(*extra_ca_file);
    // Adds to the system's roots and does not replace them.
    context->load_verify_file(file, error);
    if (error) return std::unexpected(fmt::format("the CA file {} cannot be read: {}", file, error.message()));
  }
  // Without this mode a client handshake would succeed even with a certificate that fails
  // verification.
  context->set_verify_mode(asio::ssl::verify_peer, error);
  if (error) return std::unexpected(error.message());
  return context;
}

std::expected<void, std::string> expect_server_identity(SSL* ssl, const ServerUrl& url) {
  if (url.host_is_address) {
    // RFC 6066: SNI carries host names only. The address must appear among the certificate's
    // IP address entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      return std::unexpected(fmt::format("\"{}\" cannot be checked as an IP address", url.host));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    return std::unexpected(fmt::format("\"{}\" cannot be sent as the server name", url.host));
  }
  // Partial wildcards ("w*.example") are not accepted; "*.example" is.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Makes the name part of the chain verification, so a valid certificate for another host fails
  // the handshake. SNI above only tells the server which name is wanted.
  if (SSL_set1_host(ssl, url.host.c_str()) != 1) {
    return std::unexpected(fmt::format("\"{}\" cannot be checked as a host name", url.host));
  }
  return {};
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& error) {
  // This is also X509_V_OK when no certificate was received, for example after a broken
  // connection; the error's own message then says more.
  const long verify_result = SSL_get_verify_result(ssl);
  if (verify_result != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify_result));
  }
  return error.message();
}

}  // namespace vez::signaling_detail
