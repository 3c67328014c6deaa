/*
 * Derives an adapter's GUID by hashing its name after a fixed namespace, so the same name gives
 * the same GUID with nothing stored.
 */
#include "vez/wintun/adapter_guid.hpp"

#include <openssl/evp.h>

namespace vez::wintun {
namespace {

// This program's namespace for adapter names (a random UUID, fixed once).
constexpr Uuid kAdapterNamespace = {0x6b, 0x1f, 0x3c, 0x52, 0x9e, 0x0d, 0x4a, 0x7b,
                                    0x8c, 0x21, 0x5d, 0xe4, 0x90, 0x3a, 0x76, 0xc8};

}  // namespace

Uuid name_based_uuid(const Uuid& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  // The namespace must go in before the name: swapping them would give existing names new GUIDs.
  EVP_DigestUpdate(context, name_space.data(), name_space.size());
  EVP_DigestUpdate(context, name.data(), name.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  Uuid uuid{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = digest[i];
  // The low four hash bits stay: 0xA7 becomes 0x57.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x50);  // version 5
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return uuid;
}

// The name is hashed byte for byte, so a change of case gives another GUID.
Uuid adapter_guid(std::string_view adapter_name) { return name_based_uuid(kAdapterNamespace, adapter_name); }

}  // namespace vez::wintun
