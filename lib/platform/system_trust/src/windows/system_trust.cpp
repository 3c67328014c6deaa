// The roots that Windows trusts, for OpenSSL: the "ROOT" system store of the current user
// (CertOpenSystemStoreW), which shows the machine's roots too, read whole each time a context is
// made, so a root added or removed counts from the next connection on. OpenSSL's own default
// verify paths are not used here: on Windows they name folders of the build, not the system's trust.
#include <windows.h>
#include <wincrypt.h>

// After wincrypt.h: OpenSSL's headers take back the names that it defines as macros.
#include "vez/platform/certificate_store.hpp"
#include "vez/platform/system_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "vez/platform/win32.hpp"

namespace vez::platform {

bool add_der_certificate(X509_STORE* store, std::span<const unsigned char> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  bool added = false;
  if (certificate != nullptr) {
    added = cursor == der.data() + der.size() && X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);  // the store holds a reference of its own
  }
  // A refused entry leaves its reasons queued; a later handshake would report them as its own.
  ERR_clear_error();
  return added;
}

CopiedCertificates add_store_certificates(X509_STORE* store, void* source) {
  CopiedCertificates copied;
  const CERT_CONTEXT* entry = nullptr;
  // Each call frees the entry it is given and returns the next one, or null after the last.
  while ((entry = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(source), entry)) != nullptr) {
    if (add_der_certificate(store, {entry->pbCertEncoded, entry->cbCertEncoded})) {
      ++copied.added;
    } else {
      ++copied.skipped;
    }
  }
  return copied;
}

std::expected<void, std::string> trust_system_roots(SSL_CTX* context) {
  HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT");
  if (root == nullptr) {
    return std::unexpected("the Windows certificate store \"ROOT\" cannot be opened: " +
                           win32::error_text(::GetLastError()));
  }
  add_store_certificates(SSL_CTX_get_cert_store(context), root);
  ::CertCloseStore(root, 0);
  return {};
}

}  // namespace vez::platform
