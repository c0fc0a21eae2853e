/*
 * Converts UUIDs between 16 bytes and text, and derives one from a namespace and a name with
 * SHA-1. The same namespace and name give the same UUID each time.
 */
#include "internal/web/enroll/uuid.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace tarnwick::web::enroll {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UUID> ParseUUID(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  UUID u{};
  size_t j = 0;
  for (size_t i = 0; i < s.size();) {
    // The hyphens split the text into groups of 8, 4, 4, 4 and 12 digits. Each length is even, so
    // reading s[i + 1] below stays inside its group and the text.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      i++;
      continue;
    }
    int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::string FormatUUID(const UUID& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); i++) {
    // Byte positions, not characters: four bytes make the first eight digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0f]);
  }
  return out;
}

UUID NameUUID(const UUID& ns, std::string_view name) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.data(), ns.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, sum, &n) == 1;
  EVP_MD_CTX_free(ctx);
  // SHA-1 from OpenSSL's default provider does not fail; a process without
  // it could not have started its TLS listener either.
  if (!ok) std::abort();
  UUID u{};
  // SHA-1 gives 20 bytes, of which the first 16 are kept.
  std::memcpy(u.data(), sum, u.size());
  // Replaces the high half with version 5: 0xab becomes 0x5b. The next line sets the top two bits
  // to binary 10, so 0xff becomes 0xbf.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace tarnwick::web::enroll
