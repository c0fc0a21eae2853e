/*
 * Draws random bytes from the kernel, gives cheap jitter from one shared generator, and converts
 * base64. The public base64 functions only choose an alphabet and whether to pad; one Encode and
 * one Decode do the work. Decode accepts a single spelling for each byte string: "Zg" is read, but
 * "Zh", which differs only in unused bits, is an error.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "internal/base/text.h"

namespace tarnwick::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from got until all n are filled.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  TW_ASSIGN_OR_RETURN(std::string b, RandomBytes(n));
  return HexEncode(b);
}

int64_t JitterInt(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // Each draw changes the generator's state, so the lock covers it. The upper bound is inclusive:
  // n = 5 draws from 0 to 4.
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

namespace {

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended over their
    // neighbours.
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte fills two characters, the second ending in four zero bits: "f" (0x66) gives indexes
  // 25 and 32, "Zg".
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Result<std::string> Decode(std::string_view in, const char* alphabet, bool pad) {
  int8_t table[256];
  // Bytes outside the alphabet stay at -1. That includes '=', so padding left after the strip
  // below fails in the loop.
  std::fill(std::begin(table), std::end(table), -1);
  for (int i = 0; i < 64; i++) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  if (pad) {
    if (in.size() % 4 != 0) return Failf("illegal base64 data at input byte {}", in.size());
    size_t p = 0;
    while (p < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      p++;
    }
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Failf("illegal base64 data at input byte {}", in.size());
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); i++) {
    int8_t v = table[static_cast<uint8_t>(in[i])];
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    // Bits already written are not cleared but shift out at the top; bits counts those still
    // pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero in canonical encodings.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return Failf("illegal base64 data at input byte {}", in.size() - 1);
  return out;
}

}  // namespace

std::string Base64URL(std::string_view bytes) { return Encode(bytes, kURL, false); }
std::string Base64(std::string_view bytes) { return Encode(bytes, kStd, true); }
Result<std::string> DecodeBase64(std::string_view text) { return Decode(text, kStd, true); }
Result<std::string> DecodeBase64URL(std::string_view text) { return Decode(text, kURL, false); }

}  // namespace tarnwick::base
