// Random bytes: cryptographic (the kernel's source) and cheap jitter.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace tarnwick::base {

// n bytes from the kernel's cryptographic random source.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);
// 2n lower-case hexadecimal digits of cryptographic randomness.
[[nodiscard]] Result<std::string> RandomHex(size_t n);
// A uniformly distributed integer in [0, n) from a non-cryptographic source,
// for jitter; safe from any thread. n must be positive.
[[nodiscard]] int64_t JitterInt(int64_t n);

// Unpadded base64url of the bytes (RFC 4648 section 5).
[[nodiscard]] std::string Base64URL(std::string_view bytes);
// Standard padded base64.
[[nodiscard]] std::string Base64(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);
[[nodiscard]] Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace tarnwick::base
