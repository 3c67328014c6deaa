// Server certificates checked by Windows itself: OpenSSL's own chain check is replaced by a
// verify callback that hands the peer's certificate and the intermediates it sent to the system's
// chain engine (CertGetCertificateChain, for server authentication) and the chain to the SSL
// policy (CertVerifyCertificateChainPolicy) with the host name. The engine uses every root the
// system trusts, also one that Windows fetches on demand (automatic root update) on a machine
// that has not needed it before, and its own rules for the intermediates it may fetch.
//
// The name the connection expects (SSL_set1_host, X509_VERIFY_PARAM_set1_ip_asc) is checked as
// OpenSSL checks it, on the leaf, with the flags of the connection; the SSL policy also checks a
// host name its own way (an address is left to the check above). Certificates that the context's
// own store holds (a CA file that the caller loaded) are trusted as roots beside the system's.
//
// Failures are reported as OpenSSL's verification errors, so the texts are those of OpenSSL's own
// check ("unable to get local issuer certificate", "hostname mismatch", "certificate has
// expired"...), in OpenSSL's order: the chain, then the name, then the dates.
// CERT_CHAIN_PARA with its later fields (the fetch timeout among them).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>

// After wincrypt.h: OpenSSL's headers take back the names that it defines as macros.
#include "vez/platform/system_trust.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

// SSL_EXTRA_CERT_CHAIN_POLICY_PARA's check flag that lets a chain end on a root the system does
// not trust (the policy's documented value; wininet.h and winhttp.h name it too).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

// The engine may fetch what the chain lacks (a root, an intermediate) over the network; the
// handshake waits for it, so each fetch is bounded.
constexpr DWORD kUrlRetrievalTimeoutMs = 5000;

struct StoreClose {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct CertificateFree {
  void operator()(const CERT_CONTEXT* certificate) const { ::CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

std::vector<unsigned char> der_of(X509* certificate) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

// Adds `certificate` to `store`; the store's copy, or none when it is refused.
Certificate add_to(HCERTSTORE store, X509* certificate) {
  const auto der = der_of(certificate);
  if (der.empty() || der.size() > static_cast<std::size_t>(ULONG_MAX)) return nullptr;
  const CERT_CONTEXT* added = nullptr;
  if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_ALWAYS, &added)) {
    return nullptr;
  }
  return Certificate(added);
}

bool same_certificate(const CERT_CONTEXT* certificate, const std::vector<unsigned char>& der) {
  return certificate->cbCertEncoded == der.size() &&
         std::equal(der.begin(), der.end(), certificate->pbCertEncoded);
}

// The certificates of the context's own store (on Windows only what a CA file put there).
std::vector<std::vector<unsigned char>> own_roots(X509_STORE_CTX* context) {
  std::vector<std::vector<unsigned char>> roots;
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  if (store == nullptr) return roots;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      if (auto der = der_of(held); !der.empty()) roots.push_back(std::move(der));
    }
  }
  return roots;
}

// OpenSSL's name check on the leaf: any host of the connection, or its address; X509_V_OK when
// the connection expects no name.
int check_expected_name(X509* leaf, X509_VERIFY_PARAM* param) {
  const unsigned int flags = X509_VERIFY_PARAM_get_hostflags(param);
  bool named = false;
  for (int i = 0; const char* host = X509_VERIFY_PARAM_get0_host(param, i); ++i) {
    named = true;
    if (X509_check_host(leaf, host, 0, flags, nullptr) == 1) return X509_V_OK;
  }
  if (named) return X509_V_ERR_HOSTNAME_MISMATCH;
  if (char* address = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    const bool matches = X509_check_ip_asc(leaf, address, 0) == 1;
    OPENSSL_free(address);
    return matches ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  return X509_V_OK;
}

// The first date failure of the chain's certificates, leaf first.
int date_error(const CERT_SIMPLE_CHAIN& chain) {
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const CERT_CHAIN_ELEMENT& element = *chain.rgpElement[i];
    if ((element.TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) == 0) continue;
    return ::CertVerifyTimeValidity(nullptr, element.pCertContext->pCertInfo) < 0 ? X509_V_ERR_CERT_NOT_YET_VALID
                                                                                   : X509_V_ERR_CERT_HAS_EXPIRED;
  }
  return X509_V_ERR_CERT_HAS_EXPIRED;
}

// What the chain engine found wrong with the chain itself, before the name and the dates; none
// when the chain leads to a trusted root. `trusted_top` is set when the chain ends on one of the
// context's own roots, which the engine reports as an untrusted root.
std::optional<int> chain_error(const CERT_SIMPLE_CHAIN& chain, DWORD status,
                               const std::vector<std::vector<unsigned char>>& roots,
                               const std::vector<std::vector<unsigned char>>& sent, bool& trusted_top) {
  trusted_top = false;
  if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
    const CERT_CONTEXT* top = chain.rgpElement[chain.cElement - 1]->pCertContext;
    for (const auto& root : roots) trusted_top = trusted_top || same_certificate(top, root);
    if (!trusted_top) {
      if (chain.cElement == 1) return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
      for (const auto& certificate : sent) {
        if (same_certificate(top, certificate)) return X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
      }
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    }
  }
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return X509_V_ERR_CERT_REVOKED;
  if ((status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0) return X509_V_ERR_INVALID_CA;
  if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return X509_V_ERR_INVALID_PURPOSE;
  return std::nullopt;
}

// The SSL policy's refusal as OpenSSL's verification error.
int policy_error(LONG error, const CERT_SIMPLE_CHAIN& chain) {
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_CN_NO_MATCH: return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_EXPIRED: return date_error(chain);
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_WRONG_USAGE: return X509_V_ERR_INVALID_PURPOSE;
    case TRUST_E_CERT_SIGNATURE: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case CRYPT_E_REVOKED: return X509_V_ERR_CERT_REVOKED;
    default: return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// The SSL policy's answer for `chain` (0 when it passes).
LONG ssl_policy(const CERT_CHAIN_CONTEXT* chain, std::wstring* server_name, bool allow_unknown_root) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = allow_unknown_root ? kIgnoreUnknownCa : 0;
  ssl.pwszServerName = server_name != nullptr ? server_name->data() : nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = allow_unknown_root ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return static_cast<LONG>(CERT_E_CHAINING);
  }
  return status.dwError;
}

// The whole check; X509_V_OK when the peer's certificate is trusted for the connection.
int verify_peer(X509_STORE_CTX* context) {
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;

  // The peer's certificates in a store of their own, beside the context's own roots: the engine
  // takes intermediates (and those roots) from it, never trust.
  Store sent_store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!sent_store) return X509_V_ERR_OUT_OF_MEM;
  const Certificate end_certificate = add_to(sent_store.get(), leaf);
  if (!end_certificate) return X509_V_ERR_UNSPECIFIED;
  std::vector<std::vector<unsigned char>> sent;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(context)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* certificate = sk_X509_value(chain, i);
      if (X509_cmp(certificate, leaf) == 0) continue;
      if (add_to(sent_store.get(), certificate)) sent.push_back(der_of(certificate));
    }
  }
  const auto roots = own_roots(context);
  for (const auto& root : roots) {
    ::CertAddEncodedCertificateToStore(sent_store.get(), X509_ASN_ENCODING, root.data(),
                                       static_cast<DWORD>(root.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  LPSTR server_authentication[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = server_authentication;
  parameters.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(HCCE_CURRENT_USER, end_certificate.get(), nullptr, sent_store.get(), &parameters, 0,
                                 nullptr, &built)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  const Chain chain(built);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];

  bool own_root = false;
  if (auto refused = chain_error(simple, chain->TrustStatus.dwErrorStatus, roots, sent, own_root)) return *refused;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  if (const int name = check_expected_name(leaf, param); name != X509_V_OK) return name;
  if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return date_error(simple);

  // Windows' own rules for the server name (an address is not handed over: the check above
  // holds for it), and whatever else the policy asks of a server's chain.
  std::optional<std::wstring> server_name;
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) server_name = win32::wide_from_utf8(host);
  const LONG refused = ssl_policy(chain.get(), server_name ? &*server_name : nullptr, own_root);
  return refused == 0 ? X509_V_OK : policy_error(refused, simple);
}

int verify_with_system(X509_STORE_CTX* context, void*) {
  const int result = verify_peer(context);
  X509_STORE_CTX_set_error(context, result);
  return result == X509_V_OK ? 1 : 0;
}

}  // namespace

std::expected<void, std::string> trust_system_roots(SSL_CTX* context) {
  SSL_CTX_set_cert_verify_callback(context, verify_with_system, nullptr);
  return {};
}

}  // namespace vez::platform
