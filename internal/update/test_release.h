// Test support: signing manifests with a key of the test's own, and the
// test key that the test executables trust. For tests only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/update/release.h"
#include "internal/update/verify.h"

// Skips a test whose release artefact is the executable at path when that
// file is larger than a release may be: the sanitizer build's executables
// are (its optimised build runs the test).
#define TW_REQUIRE_RELEASE_SIZED(path)                                                         \
  do {                                                                                         \
    std::error_code tw_size_ec;                                                                \
    auto tw_size = std::filesystem::file_size(path, tw_size_ec);                               \
    if (!tw_size_ec && tw_size > static_cast<uintmax_t>(::tarnwick::update::kMaxArtefactSize)) \
      GTEST_SKIP() << path << " is " << tw_size << " bytes, more than a release may be";       \
  } while (0)

namespace tarnwick::update::testing {

// An Ed25519 key pair.
class Signer {
 public:
  // A fresh key.
  Signer() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  // The key in a PEM file.
  explicit Signer(const std::string& pemPath) {
    FILE* f = std::fopen(pemPath.c_str(), "r");
    if (f != nullptr) {
      key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
  }
  // The key that the test executables trust.
  static Signer TestKey() {
    return Signer(std::string(TW_SOURCE_DIR) + "/internal/update/testdata/release_test_key.pem");
  }
  Signer(Signer&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer() { EVP_PKEY_free(key_); }

  [[nodiscard]] bool ok() const { return key_ != nullptr; }
  [[nodiscard]] PublicKey Public() const {
    unsigned char buf[32];
    size_t n = sizeof buf;
    EVP_PKEY_get_raw_public_key(key_, buf, &n);
    return PublicKey(reinterpret_cast<char*>(buf), n);
  }
  // The 64-byte signature over msg.
  [[nodiscard]] std::string SignRaw(std::string_view msg) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
  // The signature file's text: base64 and a line feed.
  [[nodiscard]] std::string Sign(std::string_view msg) const {
    return base::Base64(SignRaw(msg)) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// SHA-256 of bytes in hex.
inline std::string SHA256Hex(std::string_view data) {
  SHA256Writer h;
  (void)h.Write(data);
  return h.Hex();
}

// A manifest of version on channel with one artefact for platform.
inline Manifest MakeManifest(const std::string& version, const std::string& channel,
                             const std::string& platform, const std::string& url,
                             std::string_view binary) {
  Manifest m;
  m.Version = version;
  m.Released = "2026-12-01T10:00:00Z";
  m.NotesURL = "https://example.test/notes/" + version;
  m.Channel = channel;
  if (!platform.empty())
    m.Artefacts[platform] = Artefact{url, SHA256Hex(binary), static_cast<int64_t>(binary.size())};
  return m;
}

}  // namespace tarnwick::update::testing
