// Admin password hashes (Argon2id in PHC text form) and random tokens.
//
// A hash is the text "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>": a 16-byte
// random salt and the 32-byte Argon2id output, both in unpadded standard
// base64. Checking reads the parameters back from the text, so hashes made
// with other parameters stay readable. At most two Argon2id computations run
// at once in the process (hashing and checking together); others wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::web::admin {

// Parameters of new hashes.
inline constexpr uint32_t kArgonPasses = 1;
inline constexpr uint32_t kArgonMemoryKiB = 65536;
inline constexpr uint32_t kArgonLanes = 4;
inline constexpr size_t kArgonKeyLen = 32;
inline constexpr size_t kArgonSaltLen = 16;

// The hash text of password under a fresh random salt. Fails only when the
// random source or the hashing library fails.
[[nodiscard]] base::Result<std::string> HashPassword(std::string_view password);

// Whether password matches the stored hash text. Anything malformed (wrong
// scheme or version, parameters out of range, bad base64, an empty key)
// is false, never an error. Compares in constant time.
[[nodiscard]] bool checkPassword(std::string_view stored, std::string_view password);

// The hash of a fixed dummy password, made once on first need, to check
// against when a user name is unknown so that the answer costs the same.
// Empty only if it could not be made (the check then fails at once).
[[nodiscard]] std::string dummy();

// 32 random bytes as unpadded URL-safe base64 (43 characters): the form of
// session, CSRF and pre-session tokens.
[[nodiscard]] base::Result<std::string> randToken();

// The hash text for password and salt with the given parameters, written in
// the form above; for tests and for HashPassword.
[[nodiscard]] base::Result<std::string> encodeHash(std::string_view password, std::string_view salt,
                                                   uint32_t passes, uint32_t memoryKiB,
                                                   uint32_t lanes, size_t keyLen);

}  // namespace tarnwick::web::admin
