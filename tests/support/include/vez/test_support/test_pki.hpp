#pragma once
// Certificates made by a test, in memory: a root CA, intermediate CAs below it, and the server
// certificates they sign, each with a P-256 key of its own, valid from an hour ago for a day
// unless other dates are asked for.
//
//   TestCa ca("VEZ test root");
//   auto server = ca.issue("IP:127.0.0.2,DNS:vez-server.test");
//   write ca.root().pem() to the trusted file; serve server.certificate with server.key
//
//   TestCa intermediate = ca.intermediate("VEZ test intermediate");
//   auto served = intermediate.issue("DNS:vez-server.test");  // serve intermediate.root() too
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vez::test_support {

// A certificate's validity, in seconds from now.
struct Validity {
  long not_before = -3600;
  long not_after = 24 * 3600;
};

struct IssuedCertificate {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;

  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(size)};
  }

  std::vector<unsigned char> der() const {
    const int size = i2d_X509(certificate.get(), nullptr);
    std::vector<unsigned char> out(static_cast<std::size_t>(size));
    unsigned char* cursor = out.data();
    i2d_X509(certificate.get(), &cursor);
    return out;
  }
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name) {
    root_.key = new_key();
    root_.certificate = new_certificate(common_name, *root_.key);
    X509_set_issuer_name(root_.certificate.get(), X509_get_subject_name(root_.certificate.get()));
    add_extension(root_.certificate.get(), root_.certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(root_.certificate.get(), root_.certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(root_.certificate.get(), root_.certificate.get(), NID_subject_key_identifier, "hash");
    sign(root_.certificate.get(), *root_.key);
  }

  // A CA over a certificate and key made elsewhere (a CA certificate of its own).
  explicit TestCa(IssuedCertificate own) : root_(std::move(own)), next_serial_(1000) {}

  // This CA's own certificate (self-signed for a root, signed by its parent for an intermediate).
  const IssuedCertificate& root() const { return root_; }

  // A CA below this one: its certificate is signed by this CA's key.
  TestCa intermediate(const std::string& common_name) { return TestCa(common_name, *this); }

  // A server certificate for the subjectAltName entries `alt_names` ("IP:127.0.0.2,DNS:a.test"),
  // for server authentication unless `extended_key_usage` names another purpose.
  IssuedCertificate issue(const std::string& alt_names, Validity validity = {},
                          const std::string& extended_key_usage = "serverAuth") {
    IssuedCertificate issued;
    issued.key = new_key();
    issued.certificate = new_certificate("VEZ test server", *issued.key, validity);
    X509* certificate = issued.certificate.get();
    X509_set_issuer_name(certificate, X509_get_subject_name(root_.certificate.get()));
    add_extension(root_.certificate.get(), certificate, NID_basic_constraints, "CA:FALSE");
    add_extension(root_.certificate.get(), certificate, NID_ext_key_usage, extended_key_usage);
    add_extension(root_.certificate.get(), certificate, NID_authority_key_identifier, "keyid");
    add_extension(root_.certificate.get(), certificate, NID_subject_alt_name, alt_names);
    sign(certificate, *root_.key);
    return issued;
  }

 private:
  TestCa(const std::string& common_name, TestCa& parent) {
    root_.key = new_key();
    root_.certificate = parent.new_certificate(common_name, *root_.key, {});
    X509* certificate = root_.certificate.get();
    X509_set_issuer_name(certificate, X509_get_subject_name(parent.root_.certificate.get()));
    add_extension(parent.root_.certificate.get(), certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(parent.root_.certificate.get(), certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
    add_extension(parent.root_.certificate.get(), certificate, NID_authority_key_identifier, "keyid");
    sign(certificate, *parent.root_.key);
  }

  static void require(bool ok, const char* step) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + step + " failed");
  }

  static std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    require(key != nullptr, "EVP_EC_gen");
    return {key, EVP_PKEY_free};
  }

  std::shared_ptr<X509> new_certificate(const std::string& common_name, EVP_PKEY& key, Validity validity = {}) {
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    require(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), next_serial_++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validity.not_before);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity.not_after);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    require(X509_set_pubkey(certificate.get(), &key) == 1, "X509_set_pubkey");
    return certificate;
  }

  static void add_extension(X509* issuer, X509* subject, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "X509V3_EXT_nconf_nid");
    const int added = X509_add_ext(subject, extension, -1);
    X509_EXTENSION_free(extension);
    require(added == 1, "X509_add_ext");
  }

  // Wine's crypt32 refuses an ECDSA signature whose r or s takes fewer than 32 bytes (about one
  // signature in 64), so a chain made here would fail now and then under Wine: such a signature is
  // made again.
  static void sign(X509* certificate, EVP_PKEY& key) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      require(X509_sign(certificate, &key, EVP_sha256()) > 0, "X509_sign");
      if (EVP_PKEY_get_base_id(&key) != EVP_PKEY_EC || full_size_signature(certificate)) return;
    }
    require(false, "a full-size ECDSA signature");
  }

  static bool full_size_signature(const X509* certificate) {
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, certificate);
    const unsigned char* cursor = ASN1_STRING_get0_data(bits);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
        d2i_ECDSA_SIG(nullptr, &cursor, ASN1_STRING_length(bits)), ECDSA_SIG_free);
    if (!signature) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    return BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  }

  IssuedCertificate root_;
  long next_serial_ = 1;
};

}  // namespace vez::test_support
