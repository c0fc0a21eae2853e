// Release versions, manifests and the judgement of a manifest against the
// running installation. Everything here is a pure function of its arguments
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::update {

// The sentinels of the release checks; callers test them with base::Is.
inline const base::Error ErrNotNewer =
    base::NewError("update: the release is not newer than this version");
inline const base::Error ErrMinVersion = base::NewError(
    "update: this version is older than the release's min_version; update to an intermediate "
    "release first");
inline const base::Error ErrNoArtefact =
    base::NewError("update: the release has no binary for this platform");
inline const base::Error ErrNotRelease = base::NewError("update: not the release asked for");
inline const base::Error ErrBadSignature =
    base::NewError("update: manifest signature is not valid");
inline const base::Error ErrBinaryMismatch =
    base::NewError("update: binary does not match the signed manifest");

// Largest artefact accepted: 200 MiB.
inline constexpr int64_t kMaxArtefactSize = 209715200;
inline constexpr int64_t kManifestLimit = 65536;
inline constexpr int64_t kSigLimit = 1024;

struct Version {
  int major = 0, minor = 0, patch = 0;
  // -1 when this version is the smaller, 1 when the greater, 0 when equal.
  [[nodiscard]] int Compare(const Version& o) const;
  [[nodiscard]] std::string String() const;
  bool operator==(const Version&) const = default;
};

// "X.Y.Z": each part 1 to 5 digits without a leading zero, at most 99999.
[[nodiscard]] base::Result<Version> ParseVersion(std::string_view text);

struct Artefact {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
};

struct Manifest {
  std::string Version;
  std::string Released;
  std::string NotesURL;
  std::string MinVersion;
  std::string Channel;
  bool Major = false;
  bool Security = false;
  std::map<std::string, Artefact> Artefacts;
};

struct Offer {
  update::Version Version;
  update::Version From;
  base::Time Released{};  // zero when missing or unreadable
  std::string NotesURL;   // only an https link
  bool Major = false;
  bool Security = false;
  update::Artefact Artefact;
};

// No error when text is an https URL with a host and no user information.
[[nodiscard]] base::Status httpsURL(std::string_view text);
// No error when the artefact's URL, size and digest are acceptable.
[[nodiscard]] base::Status check(const Artefact& a);
// Reads a manifest's bytes. Only for bytes whose signature has been
// verified (VerifyManifest is the one caller).
[[nodiscard]] base::Result<Manifest> parseManifest(std::string_view body);
// The manifest as JSON in its key order (empty and false keys left out).
[[nodiscard]] std::string FormatManifest(const Manifest& m);

// Judges the manifest for the running version, platform key and channel.
[[nodiscard]] base::Result<Offer> Evaluate(std::string_view current, std::string_view platform,
                                           std::string_view channel, const Manifest& m);

[[nodiscard]] inline bool validChannel(std::string_view c) { return c == "stable" || c == "beta"; }

}  // namespace tarnwick::update
