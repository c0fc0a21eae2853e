/*
 * Parses, derives and prints 16-byte UUIDs. ParseUUID strips a prefix or braces, reduces what is
 * left to 32 characters and only then decodes them as hex. NameUUID hashes a namespace and a name,
 * so equal input gives an equal UUID, and FormatUUID writes the text form.
 */
#include "internal/base/uuid.h"

#include <openssl/evp.h>

#include <cstring>

#include "internal/base/text.h"

namespace tarnwick::base {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UUID> ParseUUID(std::string_view s) {
  // 45 is the 9 characters of the prefix plus the 36 of the dashed form.
  if (s.size() == 45 && EqualFold(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a missing dash and for one in the wrong place.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  UUID u{};
  for (size_t i = 0; i < 16; i++) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits 6 and b give 6 << 4 | 11 = 0x6b.
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

UUID NameUUID(const UUID& ns, std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.data(), ns.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, sum.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  UUID u{};
  // SHA-1 gives 20 bytes, of which the first 16 are kept.
  if (ok) std::memcpy(u.data(), sum.data(), u.size());
  // The high half of byte 6 holds the version, 5; the top two bits of byte 8 hold the variant,
  // binary 10.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::string FormatUUID(const UUID& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarnwick::base
