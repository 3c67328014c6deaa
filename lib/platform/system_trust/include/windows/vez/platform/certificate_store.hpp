#pragma once
// Certificates of a Windows certificate store copied into an OpenSSL certificate store, one DER
// form at a time; trust_system_roots (system_trust.hpp) does this for the "ROOT" system store.
#include <openssl/types.h>

#include <cstddef>
#include <span>

namespace vez::platform {

struct CopiedCertificates {
  std::size_t added = 0;    // now in the store (those it held already among them)
  std::size_t skipped = 0;  // entries whose bytes are not one whole certificate
};

// Decodes one DER-encoded certificate (d2i_X509) and adds it to `store`. False when the bytes are
// not exactly one certificate, or the store refuses it. OpenSSL's error queue is left empty.
bool add_der_certificate(X509_STORE* store, std::span<const unsigned char> der);

// Every certificate of `source`, an open HCERTSTORE (CertEnumCertificatesInStore), added to `store`.
CopiedCertificates add_store_certificates(X509_STORE* store, void* source);

}  // namespace vez::platform
