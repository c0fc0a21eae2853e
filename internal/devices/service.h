// Device keys, enrollment codes and the sealed blobs that carry a key to its
// device once.
//
// Keys and codes are 43-character unpadded base64url texts of 32 random
// bytes; the store keeps only their SHA-256. An enrollment code seals the
// device key (AES-256-GCM under a key derived from the code) until the code
// is redeemed. Service is read-only after construction and safe to call from
// many threads; the store serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/device.h"
#include "internal/model/printer.h"
#include "internal/store/store.h"

namespace tarnwick::devices {

// Every refusal a client caused.
inline const base::Error ErrDenied = base::NewError("denied");
// The refusals of a key or code that matches no device or enrollment at all:
// a guess, and the only refusal counted against a client. It wraps
// ErrDenied. A valid key that names a printer its device may not use, a
// revoked device's key, and a used or expired code are refused with
// ErrDenied alone: a shop's own phones keep asking with those, and must not
// lock out every phone behind their address.
inline const base::Error ErrUnknown = base::WrapErrors("denied", {ErrDenied});

struct Secret {
  std::string text;  // 43 characters
  std::string hash;  // SHA-256 of text (32 bytes)
};

// A fresh secret. Stops the process when the random source fails: nothing
// can be issued safely without it.
[[nodiscard]] Secret NewSecret();

struct Authenticated {
  model::Device device;
  model::Printer printer;
};

struct Enrolled {
  int64_t id = 0;
  std::string key;
  std::string code;
};

struct Renewed {
  std::string key;
  std::string code;
};

struct Redeemed {
  std::string key;
  model::Device device;
};

struct Service {
  store::Store* St = nullptr;
  base::Clock Now;  // may be empty: the system clock

  // The device holding key and the printer called slug, if that device may
  // use it; ErrUnknown for a key no device ever held, ErrDenied otherwise.
  [[nodiscard]] base::Result<Authenticated> Authenticate(std::string_view key,
                                                         std::string_view slug) const;
  // The same, also for a printer the owner has disabled (printer.Enabled
  // says which): the print service still lets a device follow its own jobs
  // there.
  [[nodiscard]] base::Result<Authenticated> Authorize(std::string_view key,
                                                      std::string_view slug) const;
  // A new device with a new key and a 24-hour enrollment code.
  [[nodiscard]] base::Result<Enrolled> Enroll(std::string_view name,
                                              const std::vector<int64_t>& printerIDs) const;
  // A new key and code for device id; ends the old key and any revocation.
  [[nodiscard]] base::Result<Renewed> Renew(int64_t id) const;
  // The device a still-valid code belongs to; the code stays usable.
  // ErrUnknown for a code no enrollment has, ErrDenied for a used, expired
  // or revoked one.
  [[nodiscard]] base::Result<model::Device> Pending(std::string_view code) const;
  // Uses the code up and returns the key it carried; refusals as Pending.
  [[nodiscard]] base::Result<Redeemed> Redeem(std::string_view code) const;

 private:
  [[nodiscard]] base::Time now() const;
};

// The blob form: 12-byte nonce, ciphertext, 16-byte tag; exposed for tests.
[[nodiscard]] base::Result<std::string> seal(std::string_view code, std::string_view plain);
[[nodiscard]] base::Result<std::string> open(std::string_view code, std::string_view blob);

}  // namespace tarnwick::devices
