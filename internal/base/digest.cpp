#include "internal/base/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tarnwick::base {

std::string SHA256(std::string_view data) {
  // Fetched once: SHA256() looks the algorithm up again on every call, a
  // large part of hashing the short device key of every request.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1 ||
      n != sizeof out) {
    ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  }
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace tarnwick::base
