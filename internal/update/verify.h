// The trust anchor and the checks that tie bytes on disk or on the wire to
// it: the built-in release keys, the manifest signature, and the checks that
// a file is exactly the executable a signed manifest describes. Nothing here
// keeps state between calls; any thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/update/release.h"

namespace tarnwick::update {

// A raw Ed25519 public key of 32 bytes.
using PublicKey = std::string;

// The release keys built into this executable, first key first; a new list
// on every call. (Builds for tests link a list of their own instead.)
[[nodiscard]] std::vector<PublicKey> TrustedKeys();

// Checks the signature file over body with the keys (the first that
// verifies ends the search) and reads the manifest from those same bytes.
[[nodiscard]] base::Result<Manifest> VerifyManifest(std::string_view body, std::string_view sig,
                                                    const std::vector<PublicKey>& keys);

struct VerifiedRelease {
  Manifest manifest;
  Artefact artefact;
};
// VerifyManifest, then: the manifest is of channel and (unless version is
// empty) of that version, and has a valid artefact for artefactKey.
[[nodiscard]] base::Result<VerifiedRelease> VerifyReleaseManifest(
    std::string_view body, std::string_view sig, const std::vector<PublicKey>& keys,
    std::string_view channel, std::string_view artefactKey, std::string_view version);
// VerifyReleaseManifest and VerifyFile of path against its artefact.
[[nodiscard]] base::Result<Manifest> VerifyRelease(std::string_view body, std::string_view sig,
                                                   const std::vector<PublicKey>& keys,
                                                   const std::string& path,
                                                   std::string_view channel,
                                                   std::string_view artefactKey,
                                                   std::string_view version);

// No error when the regular file at path is exactly the artefact.
[[nodiscard]] base::Status VerifyFile(const std::string& path, const Artefact& a);
// Replaces dst by a copy of src that is checked against the artefact while
// it is written; on any failure after dst was made it is removed again.
[[nodiscard]] base::Status CopyVerified(const std::string& src, const std::string& dst,
                                        const Artefact& a, mode_t mode);

// Opens path read-only when it is a plain regular file (no link, folder or
// device) and still the same file once open.
[[nodiscard]] base::Result<base::io::File> openRegular(const std::string& path);

// Copies exactly n bytes from r to w (reading at most n + 1).
[[nodiscard]] base::Status copyN(base::io::Writer& w, base::io::Reader& r, int64_t n);

// A SHA-256 state that is fed as a Writer.
class SHA256Writer : public base::io::Writer {
 public:
  SHA256Writer();
  ~SHA256Writer() override;
  SHA256Writer(const SHA256Writer&) = delete;
  SHA256Writer& operator=(const SHA256Writer&) = delete;
  [[nodiscard]] base::Status Write(std::string_view p) override;
  // 64 lower-case hexadecimal digits of what was written.
  [[nodiscard]] std::string Hex();

 private:
  void* ctx_;
};

// Compares the digest with the artefact's SHA256.
[[nodiscard]] base::Status checkSum(SHA256Writer& h, const Artefact& a);
[[nodiscard]] base::Status verifyReader(base::io::Reader& r, const Artefact& a);

// SHA-256 of at most 200 MiB + 1 bytes of the file, in hex.
[[nodiscard]] base::Result<std::string> fileSHA256(const std::string& path);

// The whole file when it holds at most limit bytes, else
// "PATH is larger than LIMIT bytes".
[[nodiscard]] base::Result<std::string> ReadFileLimit(const std::string& path, int64_t limit);

// A writer that feeds two writers.
class TeeWriter : public base::io::Writer {
 public:
  TeeWriter(base::io::Writer& a, base::io::Writer& b) : a_(a), b_(b) {}
  [[nodiscard]] base::Status Write(std::string_view p) override;

 private:
  base::io::Writer& a_;
  base::io::Writer& b_;
};

// The verified copy of an installation from a release: the manifest and
// signature files (read with their limits) verify with keys for channel,
// artefact key and version, the running executable exe is exactly that
// artefact, and the returned copy checks the artefact again while it
// writes the destination.
using VerifiedCopy =
    std::function<base::Status(const std::string& src, const std::string& dst, mode_t mode)>;
[[nodiscard]] base::Result<VerifiedCopy> ReleaseCopy(
    const std::string& exe, const std::string& manifestPath, const std::string& sigPath,
    const std::string& channel, const std::string& artefactKey, const std::string& version,
    const std::vector<PublicKey>& keys);

}  // namespace tarnwick::update
