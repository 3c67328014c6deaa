/*
 * Makes an SSL context trust the roots at OpenSSL's default verify paths and turns a failure into
 * readable text.
 */
#include "vez/platform/system_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vez::platform {

std::expected<void, std::string> trust_system_roots(SSL_CTX* context) {
  // ERR_get_error takes the oldest queued error, so a stale one would be reported below as this
  // call's reason.
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(context) == 1) return {};
  // OpenSSL's reason and library, as Asio's error texts show them.
  const unsigned long code = ERR_get_error();
  const char* reason = ERR_reason_error_string(code);
  const char* library = ERR_lib_error_string(code);
  std::string text = reason != nullptr ? reason : "the default verify paths cannot be used";
  if (reason != nullptr && library != nullptr) text += std::string(" (") + library + ")";
  return std::unexpected(std::move(text));
}

}  // namespace vez::platform
