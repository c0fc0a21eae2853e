/*
 * Turns passwords into self-describing Argon2id texts and checks passwords against them. Hashing
 * and checking meet in argon2id, which holds one of two process-wide slots while it computes.
 * checkPassword takes the text apart, bounds its parameters before spending memory on them,
 * recomputes the key from the stored salt and compares. dummy goes through the same hashing and
 * keeps the result behind its own mutex.
 */
#include "internal/web/admin/password.h"

#include <argon2.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

#include "internal/base/digest.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tarnwick::web::admin {

namespace {

// One Argon2id run takes 64 MiB; two at once bound the memory of concurrent
// sign-ins and password changes.
std::counting_semaphore<2> admission(2);

// Holds one slot for the lifetime of the object. A copy would release the same slot twice, hence
// the deleted copy operations.
class Admission {
 public:
  Admission() { admission.acquire(); }
  ~Admission() { admission.release(); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
};

base::Result<std::string> argon2id(std::string_view password, std::string_view salt,
                                   uint32_t passes, uint32_t memoryKiB, uint32_t lanes,
                                   size_t keyLen) {
  std::string key(keyLen, '\0');
  int rc;
  {
    // The block ends right after the computation, so the slot is free again before any error text
    // is built.
    Admission a;
    rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(),
                           salt.size(), key.data(), key.size());
  }
  if (rc != ARGON2_OK) return base::Failf("admin: argon2id: {}", argon2_error_message(rc));
  return key;
}

std::string rawStdBase64(std::string_view bytes) {
  std::string s = base::Base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> decodeRawStdBase64(std::string_view text) {
  for (char c : text) {
    // '=' is refused as well: the stored form is unpadded, and the padding is put back below.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  // A character carries 6 bits, so a single one left over cannot make a byte. Other lengths are
  // padded: 22 characters become 24 and decode to 16 bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  auto decoded = base::DecodeBase64(padded);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Reads "<prefix><decimal>" exactly; nullopt when it does not fit T.
template <typename T>
std::optional<T> readNumber(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return std::nullopt;
  // s moves past what was read, so successive calls walk the text: "m=1024,t=1,p=1" is ",t=1,p=1"
  // after the first. After a failure s may already have lost the prefix.
  s.remove_prefix(prefix.size());
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for T is an error, not a wrap: "256" read as uint8_t gives nullopt.
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return v;
}

}  // namespace

base::Result<std::string> encodeHash(std::string_view password, std::string_view salt,
                                     uint32_t passes, uint32_t memoryKiB, uint32_t lanes,
                                     size_t keyLen) {
  TW_ASSIGN_OR_RETURN(std::string key, argon2id(password, salt, passes, memoryKiB, lanes, keyLen));
  // The text puts memory before passes, the reverse of the parameter order here.
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, memoryKiB, passes,
                     lanes, rawStdBase64(salt), rawStdBase64(key));
}

base::Result<std::string> HashPassword(std::string_view password) {
  TW_ASSIGN_OR_RETURN(std::string salt, base::RandomBytes(kArgonSaltLen));
  return encodeHash(password, salt, kArgonPasses, kArgonMemoryKiB, kArgonLanes, kArgonKeyLen);
}

bool checkPassword(std::string_view stored, std::string_view password) {
  std::vector<std::string> parts = base::Split(stored, "$");
  // The leading "$" makes an empty first piece, so the five fields give six pieces.
  if (parts.size() != 6 || parts[1] != "argon2id") return false;

  std::string_view v = parts[2];
  auto version = readNumber<uint32_t>(v, "v=");
  if (!version || !v.empty() || *version != ARGON2_VERSION_13) return false;

  std::string_view params = parts[3];
  auto memory = readNumber<uint32_t>(params, "m=");
  if (!memory) return false;
  auto passes = readNumber<uint32_t>(params, ",t=");
  if (!passes) return false;
  auto lanes = readNumber<uint8_t>(params, ",p=");
  if (!lanes || !params.empty()) return false;
  // Checked before any hashing, so a stored text can ask for at most 1 GiB and 10 passes.
  if (*memory < 1 || *memory > 1048576 || *passes < 1 || *passes > 10 || *lanes == 0) return false;

  auto salt = decodeRawStdBase64(parts[4]);
  auto key = decodeRawStdBase64(parts[5]);
  if (!salt || !key || key->empty()) return false;

  // The library refuses some inputs that decode (a salt under 8 bytes, a key
  // under 4, memory under 8 KiB per lane); such a hash never matches.
  auto got = argon2id(password, *salt, *passes, *memory, *lanes, key->size());
  if (!got) return false;
  return base::ConstantTimeEqual(*got, *key);
}

std::string dummy() {
  static std::mutex mu;  // guards hash; held while the first caller computes it
  static std::string hash;
  std::lock_guard<std::mutex> lock(mu);
  // A failed attempt leaves hash empty, so the next call tries again.
  if (hash.empty()) {
    auto h = HashPassword("quiet-harbour-lantern");
    if (h) hash = std::move(*h);
  }
  return hash;
}

base::Result<std::string> randToken() {
  TW_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(32));
  return base::Base64URL(bytes);
}

}  // namespace tarnwick::web::admin
