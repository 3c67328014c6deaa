// The system's trusted roots on Windows: the "ROOT" store's certificates copied into OpenSSL's
// certificate store, and the DER decoding of one entry, against the system's store and against a
// store in memory that holds certificates made here.
#include <windows.h>
#include <wincrypt.h>

// After wincrypt.h: OpenSSL's headers take back the names that it defines as macros.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "vez/platform/certificate_store.hpp"
#include "vez/platform/system_trust.hpp"
#include "vez/test_support/test_pki.hpp"

namespace vez::platform {
namespace {

using test_support::TestCa;

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Store new_store() { return {X509_STORE_new(), X509_STORE_free}; }

std::size_t certificates_in(X509_STORE* store) {
  std::size_t count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

bool holds(X509_STORE* store, X509* certificate) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, certificate) == 0) return true;
  }
  return false;
}

// The verification's result for `leaf` against `store` alone (X509_V_OK when trusted). The
// validity dates count unless `ignore_time`: roots of the system's store may have run out.
int verify(X509_STORE* store, X509* leaf, bool ignore_time = false) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(context.get(), store, leaf, nullptr);
  if (ignore_time) X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(context.get());
  return X509_STORE_CTX_get_error(context.get());
}

// The certificates of the system's "ROOT" store as the test reads them itself.
std::vector<Certificate> system_roots() {
  std::vector<Certificate> roots;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  const CERT_CONTEXT* entry = nullptr;
  while ((entry = ::CertEnumCertificatesInStore(store, entry)) != nullptr) {
    const unsigned char* cursor = entry->pbCertEncoded;
    if (X509* decoded = d2i_X509(nullptr, &cursor, static_cast<long>(entry->cbCertEncoded))) {
      roots.emplace_back(decoded, X509_free);
    }
  }
  ::CertCloseStore(store, 0);
  ERR_clear_error();
  return roots;
}

TEST(SystemTrustWindows, EveryRootOfTheSystemStoreIsTrusted) {
  const auto roots = system_roots();
  // Wine fills its ROOT store from the host's CA certificates.
  ASSERT_FALSE(roots.empty()) << "the ROOT store shows no certificate";
  RecordProperty("system_roots", static_cast<int>(roots.size()));

  Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(trust_system_roots(context.get()));
  X509_STORE* trusted = SSL_CTX_get_cert_store(context.get());
  EXPECT_LE(certificates_in(trusted), roots.size());  // one each; a root listed twice counts once
  int anchors = 0;
  for (const auto& root : roots) {
    EXPECT_TRUE(holds(trusted, root.get())) << X509_NAME_oneline(X509_get_subject_name(root.get()), nullptr, 0);
    // A self-signed root anchors a chain once it is loaded, and only then. OpenSSL takes the first
    // trusted certificate of a subject as the anchor (with the host's own CA folder on Linux
    // too), so of two roots that share their subject one alone verifies alone.
    const auto same_subject = std::ranges::count_if(roots, [&](const Certificate& other) {
      return X509_NAME_cmp(X509_get_subject_name(other.get()), X509_get_subject_name(root.get())) == 0;
    });
    if (same_subject == 1 && X509_check_issued(root.get(), root.get()) == X509_V_OK) {
      ++anchors;
      EXPECT_EQ(verify(trusted, root.get(), true), X509_V_OK) << X509_NAME_oneline(X509_get_subject_name(root.get()), nullptr, 0);
      EXPECT_EQ(verify(new_store().get(), root.get(), true), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    }
  }
  EXPECT_GT(anchors, 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SystemTrustWindows, TheTestsOwnRootIsNotInTheSystemStore) {
  TestCa ca("VEZ test root");
  auto server = ca.issue("IP:127.0.0.1");
  Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(trust_system_roots(context.get()));
  EXPECT_EQ(verify(SSL_CTX_get_cert_store(context.get()), server.certificate.get()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(SystemTrustWindows, DerFormsOfOneWholeCertificateOnly) {
  TestCa ca("VEZ test root");
  const auto der = ca.root().der();
  std::vector<unsigned char> trailing = der;
  trailing.push_back(0);
  const std::vector<unsigned char> cut(der.begin(), der.end() - 1);
  std::vector<unsigned char> changed_tag = der;
  changed_tag[0] = 0x31;  // a SET where the certificate's SEQUENCE belongs
  const std::vector<unsigned char> text = {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'};

  struct Row {
    std::string_view name;
    std::vector<unsigned char> bytes;
    bool added;
  };
  const std::array rows = {
      Row{"WholeCertificate", der, true},       Row{"Empty", {}, false},
      Row{"CutShort", cut, false},              Row{"TrailingByte", trailing, false},
      Row{"NotASequence", changed_tag, false},  Row{"PemTextNotDer", text, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = new_store();
    EXPECT_EQ(add_der_certificate(store.get(), row.bytes), row.added);
    EXPECT_EQ(certificates_in(store.get()), row.added ? 1u : 0u);
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue holds a refusal's reason";
  }
}

// A store in memory (CERT_STORE_PROV_MEMORY) in place of the system's: what it holds is trusted,
// and a store read twice holds each certificate once.
TEST(SystemTrustWindows, CertificatesOfAStoreInMemory) {
  TestCa ca("VEZ test root");
  TestCa other("VEZ other root");
  auto server = ca.issue("IP:127.0.0.1");
  HCERTSTORE memory = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(memory, nullptr);
  for (const auto* root : {&ca.root(), &other.root()}) {
    const auto der = root->der();
    ASSERT_TRUE(::CertAddEncodedCertificateToStore(memory, X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
  }

  auto store = new_store();
  EXPECT_EQ(verify(store.get(), server.certificate.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  for (int round = 0; round < 2; ++round) {
    const auto copied = add_store_certificates(store.get(), memory);
    EXPECT_EQ(copied.added, 2u);
    EXPECT_EQ(copied.skipped, 0u);
  }
  EXPECT_EQ(certificates_in(store.get()), 2u);
  EXPECT_EQ(verify(store.get(), server.certificate.get()), X509_V_OK);
  // The other root's certificates are trusted too; those of a root that no store holds are not.
  EXPECT_EQ(verify(store.get(), other.issue("IP:127.0.0.1").certificate.get()), X509_V_OK);
  EXPECT_EQ(verify(store.get(), TestCa("VEZ third root").issue("IP:127.0.0.1").certificate.get()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  ::CertCloseStore(memory, 0);
}

}  // namespace
}  // namespace vez::platform
