/*
 * Turns a folder id into an absolute path and builds the program's own paths on it. Query reads an
 * environment variable or else a fixed place, KnownOr checks and trims the answer, and Join
 * appends the names. A relative or empty variable thus leads to the built-in location, not to a
 * path under the current directory.
 */
#include "internal/platform/known.h"

#include <cstdlib>

namespace tarnwick::platform {

namespace {

constexpr std::string_view kProgramDataFallback = "/var/lib";
constexpr std::string_view kProgramFilesFallback = "/opt";
constexpr std::string_view kSystemFallback = "/usr/bin";

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What the system reports for a folder; here, the environment's stand-in or
// the fixed place of this machine's file system layout.
std::string Query(KnownFolder id, base::Error& err) {
  const char* var = nullptr;
  std::string_view fixed;
  switch (id) {
    case KnownFolder::kProgramData:
      var = "TARNWICK_PROGRAMDATA";
      fixed = kProgramDataFallback;
      break;
    case KnownFolder::kProgramFiles:
      var = "TARNWICK_PROGRAMFILES";
      fixed = kProgramFilesFallback;
      break;
    case KnownFolder::kSystem:
      var = "TARNWICK_SYSTEMDIR";
      fixed = kSystemFallback;
      break;
  }
  // A variable that is set but empty is an error, unlike an unset one, which gives the fixed place
  // without any.
  if (const char* v = std::getenv(var); v != nullptr) {
    if (*v == '\0') err = base::NewError("platform: known folder is not set");
    return v;
  }
  return std::string(fixed);
}

}  // namespace

std::string KnownOr(std::string_view path, const base::Error& err, std::string_view fallback) {
  if (err) return std::string(fallback);
  // The backslash is required because "C:" or "C:x" is relative to the drive's current folder;
  // "D:\" just passes with three characters.
  bool drive = path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' && path[2] == '\\';
  // Two leading slashes are taken as a network path, so "//server/share" is refused.
  bool posix = !path.empty() && path[0] == '/' && !(path.size() > 1 && path[1] == '/');
  if (!drive && !posix) return std::string(fallback);
  // Only the separator of the recognised form is trimmed: "/srv/pd//" becomes "/srv/pd".
  char sep = drive ? '\\' : '/';
  while (!path.empty() && path.back() == sep) path.remove_suffix(1);
  return std::string(path);
}

std::string Known(KnownFolder id, std::string_view fallback) {
  base::Error err;
  std::string path = Query(id, err);
  return KnownOr(path, err, fallback);
}

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  // Adds a slash only where one is missing, and none before b when a is empty.
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string DataDir() {
  return Join(Known(KnownFolder::kProgramData, kProgramDataFallback), "tarnwick");
}

std::string LogDir() { return Join(DataDir(), "logs"); }

std::string BinPath() {
  return Join(Known(KnownFolder::kProgramFiles, kProgramFilesFallback), "tarnwick/tarnwick");
}

std::string SystemDir() { return Known(KnownFolder::kSystem, kSystemFallback); }

}  // namespace tarnwick::platform
