/*
 * Issues device keys, delivers them through enrolment codes and checks them on later requests.
 * Enroll and Renew make a key and a code, seal the key under the code, and give the store the two
 * hashes and the sealed blob; the plain texts leave only in the return value. Redeem takes the
 * blob back by the code's hash and opens it with the code itself. Authorize matches a key's hash
 * to a device and checks its access to a printer, and Authenticate adds that the printer is
 * enabled.
 */
#include "internal/devices/service.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/base/digest.h"
#include "internal/base/random.h"

namespace tarnwick::devices {

namespace {

// Blobs sealed under one label open only under the same label: never change it.
constexpr std::string_view kLabel = "tarnwick enroll blob v1";
static_assert(kLabel.size() == 23);

constexpr size_t kNonceLen = 12;
// A sealed blob is nonce, ciphertext, tag, so it is 28 bytes longer than its plaintext: 40 bytes
// become 68. seal and open both rely on this layout.
constexpr size_t kTagLen = 16;
constexpr auto kEnrollLife = std::chrono::hours(24);

std::string gcmKey(std::string_view code) {
  // The label makes this differ from the plain SHA-256 of the code, which is stored beside the
  // blob; without it the stored hash would itself be the decryption key.
  std::string material(kLabel);
  material.append(code);
  return base::SHA256(material);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const base::Error ErrCipher = base::NewError("devices: cipher set-up failed");

// Lookups by key, code or slug that match nothing are the client's fault.
base::Error denyNotFound(const base::Error& e) {
  // Other errors, such as a failing store, pass through unchanged so that they are not taken for a
  // refusal.
  return base::Is(e, store::ErrNotFound) ? ErrDenied : e;
}

// The refusal for a lookup of a key or code that failed with e: when it
// found nothing usable, a guess unless some row holds it (known() asks), or
// the error of asking; any other failure as it is.
template <typename Known>
base::Error denyUnusable(const base::Error& e, Known known) {
  if (!base::Is(e, store::ErrNotFound)) return e;
  base::Result<bool> held = known();
  if (!held) return held.error();
  return *held ? ErrDenied : ErrUnknown;
}

}  // namespace

Secret NewSecret() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) {
    std::fprintf(stderr, "devices: no randomness: %s\n", bytes.error().Text().c_str());
    std::abort();
  }
  Secret s;
  s.text = base::Base64URL(*bytes);
  // The hash covers the encoded text, not the raw bytes, because Authorize, Pending and Redeem
  // hash the text the client presents.
  s.hash = base::SHA256(s.text);
  return s;
}

base::Result<std::string> seal(std::string_view code, std::string_view plain) {
  std::string key = gcmKey(code);
  // Each call needs a fresh nonce, since GCM loses its protection when one repeats under the same
  // key. It travels in front of the ciphertext because open needs it.
  TW_ASSIGN_OR_RETURN(std::string nonce, base::RandomBytes(kNonceLen));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return base::Fail(ErrCipher);
  std::string out = nonce;
  out.resize(kNonceLen + plain.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kNonceLen);
  int n = 0, fin = 0;
  // GCM output is as long as its input, so the tag's place is known beforehand. The tag can be
  // read only after the final call.
  if (EVP_EncryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          out.data() + kNonceLen + plain.size()) != 1)
    return base::Fail(ErrCipher);
  return out;
}

base::Result<std::string> open(std::string_view code, std::string_view blob) {
  std::string key = gcmKey(code);
  if (blob.size() < kNonceLen) return base::Fail(ErrDenied);
  // Without this check the body length below would wrap around as an unsigned number. Exactly 28
  // bytes is accepted and stands for an empty plaintext.
  if (blob.size() < kNonceLen + kTagLen) return base::Fail(ErrDenied);
  std::string_view nonce = blob.substr(0, kNonceLen);
  std::string_view body = blob.substr(kNonceLen, blob.size() - kNonceLen - kTagLen);
  std::string tag(blob.substr(blob.size() - kTagLen));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return base::Fail(ErrCipher);
  std::string plain(body.size(), '\0');
  int n = 0, fin = 0;
  // The decrypted bytes count for nothing until the final call has compared the tag, which must be
  // set before it. A wrong code or an altered blob fails there and gives ErrDenied, while failed
  // set-up gives ErrCipher.
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) != 1)
    return base::Fail(ErrDenied);
  return plain;
}

base::Time Service::now() const { return Now ? Now() : base::Now(); }

base::Result<Authenticated> Service::Authenticate(std::string_view key,
                                                  std::string_view slug) const {
  TW_ASSIGN_OR_RETURN(Authenticated a, Authorize(key, slug));
  if (!a.printer.Enabled) return base::Fail(ErrDenied);
  return a;
}

base::Result<Authenticated> Service::Authorize(std::string_view key, std::string_view slug) const {
  std::string hash = base::SHA256(key);
  auto dev = St->DeviceByKeyHash(hash);
  // The key is settled before the slug is looked up, so a bad key gets the same answer whichever
  // printer it names.
  if (!dev) return base::Fail(denyUnusable(dev.error(), [&] { return St->KnownKeyHash(hash); }));
  auto pr = St->PrinterBySlug(slug);
  if (!pr) return base::Fail(denyNotFound(pr.error()));
  const auto& ids = dev->PrinterIDs;
  // An empty list admits the device to any printer; a list of 2 and 5 refuses printer 3.
  if (!ids.empty() && std::find(ids.begin(), ids.end(), pr->ID) == ids.end())
    return base::Fail(ErrDenied);
  return Authenticated{std::move(*dev), std::move(*pr)};
}

base::Result<Enrolled> Service::Enroll(std::string_view name,
                                       const std::vector<int64_t>& printerIDs) const {
  Secret key = NewSecret();
  Secret code = NewSecret();
  base::Time t = now();
  // Sealing comes before the store call, so a failure here leaves no device behind.
  TW_ASSIGN_OR_RETURN(std::string blob, seal(code.text, key.text));
  model::Device d;
  d.Name = std::string(name);
  d.KeyHash = key.hash;
  d.PrinterIDs = printerIDs;
  d.CreatedAt = t;
  TW_ASSIGN_OR_RETURN(int64_t id, St->CreateDeviceWithBlob(d, code.hash, t + kEnrollLife, blob));
  return Enrolled{id, key.text, code.text};
}

base::Result<Renewed> Service::Renew(int64_t id) const {
  Secret key = NewSecret();
  Secret code = NewSecret();
  TW_ASSIGN_OR_RETURN(std::string blob, seal(code.text, key.text));
  // The new key hash, code hash and blob go to the store in one call, as they belong together:
  // this blob opens only with this code and holds only this key.
  TW_RETURN_IF_ERROR(St->RenewDeviceWithBlob(id, key.hash, code.hash, now() + kEnrollLife, blob));
  return Renewed{key.text, code.text};
}

base::Result<model::Device> Service::Pending(std::string_view code) const {
  std::string hash = base::SHA256(code);
  auto d = St->PendingEnroll(hash, now());
  if (!d) return base::Fail(denyUnusable(d.error(), [&] { return St->KnownCodeHash(hash); }));
  return std::move(*d);
}

base::Result<Redeemed> Service::Redeem(std::string_view code) const {
  std::string hash = base::SHA256(code);
  base::Time t = now();
  auto c = St->ConsumeEnrollBlob(hash, t);
  if (!c) return base::Fail(denyUnusable(c.error(), [&] { return St->KnownCodeHash(hash); }));
  // The blob needs the code's text, as its hash cannot open it. This runs after the store has
  // handed the blob over, so an error here comes after that step.
  auto key = open(code, c->blob);
  if (!key) return base::Fail(key.error());
  return Redeemed{std::move(*key), std::move(c->device)};
}

}  // namespace tarnwick::devices
