// The server's chain checked by Windows' chain engine, with the case's root among the roots of the
// system's "ROOT" store and no CA file: the same chains as with the CA file, the same answers.
//
// Wine's crypt32 fills the ROOT store from the host's CA bundle, and a root added to the store
// through crypt32 (CertAddEncodedCertificateToStore on the current user's ROOT store) is not seen
// by its chain engine. So the test runs under with_test_roots, which makes a root for the run and
// puts a copy of the host's bundle with that root in the bundle's place (in a private mount
// namespace) before the program starts; the root goes with the run. Without root rights there is
// no such root and the test skips.
//
// What Wine cannot show here: a root added while the program runs (the ROOT store is read early and
// once), a root that Windows fetches on demand (automatic root update) and an intermediate fetched
// from the address its certificate names; none of them is there under Wine.
#include <windows.h>
#include <wincrypt.h>

// After wincrypt.h: OpenSSL's headers take back the names that it defines as macros.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls_chain_cases.hpp"

namespace vez {
namespace {

using test_support::ChainRow;
using test_support::ChainSetup;
using test_support::IssuedCertificate;

std::string text_of(const char* variable) {
  const char* file = std::getenv(variable);
  if (file == nullptr || *file == 0) return {};
  std::ifstream in{std::filesystem::path(file), std::ios::binary};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The root that with_test_roots added to the system's roots; none without it.
std::optional<IssuedCertificate> system_root() {
  const std::string certificate = text_of("VEZ_TEST_ROOT_CERT");
  const std::string key = text_of("VEZ_TEST_ROOT_KEY");
  if (certificate.empty() || key.empty()) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> certificate_bio(BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
  IssuedCertificate root;
  root.certificate.reset(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr), X509_free);
  root.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!root.certificate || !root.key) return std::nullopt;
  return root;
}

// Whether the system's ROOT store holds `certificate`, as crypt32 shows it.
bool root_store_holds(const IssuedCertificate& certificate) {
  const std::vector<unsigned char> der = certificate.der();
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  bool found = false;
  const CERT_CONTEXT* entry = nullptr;
  while (!found && (entry = ::CertEnumCertificatesInStore(store, entry)) != nullptr) {
    found = entry->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), entry->pbCertEncoded);
  }
  if (entry != nullptr) ::CertFreeCertificateContext(entry);
  ::CertCloseStore(store, 0);
  return found;
}

// One test for the whole table, in one program: Wine copies the bundle's roots into the store that
// its programs share as a program starts, so the run's root is there only while no other program
// starts (the test runs alone, RUN_SERIAL).
TEST(SystemStoreTrust, ChainsThroughTheSystemsRootStore) {
  const auto root = system_root();
  if (!root) GTEST_SKIP() << "no root of the run's own among the system's (with_test_roots needs root rights)";
  for (const ChainRow& row : test_support::kChainRows) {
    SCOPED_TRACE(row.name);
    // An untrusted row's root is one of the test's own, which no store holds.
    const ChainSetup setup(row, row.root_trusted ? root : std::nullopt);
    EXPECT_EQ(root_store_holds(setup.root.root()), row.root_trusted);
    const auto failure =
        test_support::handshake_failure(setup.server, test_support::with_loopback(row.host), std::nullopt);
    EXPECT_EQ(failure, row.refusal ? std::optional<std::string>(*row.refusal) : std::nullopt);
  }
}

}  // namespace
}  // namespace vez
