#pragma once
// The system's trusted root certificates, for OpenSSL's checks of certificate chains.
//
// Each system keeps them in its own place: on Linux OpenSSL's default verify paths
// (SSL_CERT_FILE and SSL_CERT_DIR when set, else the distribution's bundle and hashed folder, read
// as chains are checked); on Windows the "ROOT" system store of the current user, which holds the
// machine's roots too, copied into the context's certificate store when it is made.
#include <openssl/types.h>

#include <expected>
#include <string>

namespace vez::platform {

// Adds the system's trusted roots to what `context` trusts. The reason when the system's store
// cannot be read.
std::expected<void, std::string> trust_system_roots(SSL_CTX* context);

}  // namespace vez::platform
