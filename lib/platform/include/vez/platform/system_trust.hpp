#pragma once
// The system's trust for OpenSSL's checks of server certificates.
//
// Each system decides in its own way: on Linux OpenSSL checks the chain against the system's roots
// through its default verify paths (SSL_CERT_FILE and SSL_CERT_DIR when set, else the
// distribution's bundle and hashed folder, read as chains are checked); on Windows the system's
// chain engine checks the chain the peer sent (with every root Windows trusts, also those it
// fetches on demand), in place of OpenSSL's own chain check. Either way the name that the
// connection expects (SSL_set1_host, an IP address in its verify parameters) is checked as OpenSSL
// checks it, certificates loaded into the context's own store (a CA file) are trusted too, and a
// refusal is reported as OpenSSL's verification result (SSL_get_verify_result).
#include <openssl/types.h>

#include <expected>
#include <string>

namespace vez::platform {

// Has `context` trust what the system trusts. The reason when the system's trust cannot be used.
std::expected<void, std::string> trust_system_roots(SSL_CTX* context);

}  // namespace vez::platform
