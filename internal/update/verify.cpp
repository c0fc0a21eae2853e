/*
 * Decides whether a release may be installed, going from the signature down to the bytes of the
 * binary. VerifyManifest checks the Ed25519 signature before it parses anything,
 * VerifyReleaseManifest then matches channel, version and platform, and the artefact it returns
 * gives the size and SHA-256 that the file must have. The file checks share openRegular, copyN and
 * SHA256Writer, whether they only read (VerifyFile) or copy at the same time (CopyVerified).
 * ReleaseCopy joins both halves and returns a copy function bound to the verified artefact.
 */
#include "internal/update/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tarnwick::update {

namespace {

bool ed25519Verify(const PublicKey& key, std::string_view msg, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. Failure can be 0 or negative, so only 1 counts as success.
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // Both free functions accept null, so a failed EVP_MD_CTX_new needs no path of its own.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

base::Result<Manifest> VerifyManifest(std::string_view body, std::string_view sig,
                                      const std::vector<PublicKey>& keys) {
  // The size limits come first, before any decoding or signature work.
  if (static_cast<int64_t>(body.size()) > kManifestLimit)
    return base::Failf("update: manifest larger than {} bytes", kManifestLimit);
  if (static_cast<int64_t>(sig.size()) > kSigLimit)
    return base::Failf("{}: signature file too large", ErrBadSignature);
  if (!sig.empty() && sig.back() == '\n') sig.remove_suffix(1);
  if (!sig.empty() && sig.back() == '\r') sig.remove_suffix(1);
  // Line breaks inside the text are skipped, so that a wrapped text passes.
  std::string text;
  for (char c : sig)
    if (c != '\r' && c != '\n') text += c;
  auto raw = base::DecodeBase64(text);
  // An Ed25519 signature is 64 bytes, or 88 characters in padded base64.
  if (!raw || raw->size() != 64) return base::Failf("{}: malformed signature", ErrBadSignature);
  bool verified = false;
  // One matching key is enough. Keys that are not 32 bytes are passed over, and an empty list ends
  // in ErrBadSignature.
  for (const PublicKey& k : keys) {
    if (k.size() != 32) continue;
    if (ed25519Verify(k, body, *raw)) {
      verified = true;
      break;
    }
  }
  if (!verified) return base::Fail(ErrBadSignature);
  // Parsed only now, so the parser sees nothing but signed text.
  return parseManifest(body);
}

// An empty version accepts whichever one the manifest names; otherwise the text must match
// exactly.
base::Result<VerifiedRelease> VerifyReleaseManifest(std::string_view body, std::string_view sig,
                                                    const std::vector<PublicKey>& keys,
                                                    std::string_view channel,
                                                    std::string_view artefactKey,
                                                    std::string_view version) {
  TW_ASSIGN_OR_RETURN(Manifest m, VerifyManifest(body, sig, keys));
  // An unknown channel is refused even when the manifest names the same one.
  if (!validChannel(channel) || m.Channel != channel)
    return base::Failf("{}: manifest is for channel {}, not {}", ErrNotRelease,
                       base::Quote(m.Channel), base::Quote(channel));
  TW_RETURN_IF_ERROR(ParseVersion(m.Version));
  if (!version.empty() && m.Version != version)
    return base::Failf("{}: the {} release is {}, not {}", ErrNotRelease, m.Channel, m.Version,
                       version);
  auto it = m.Artefacts.find(std::string(artefactKey));
  if (it == m.Artefacts.end()) return base::Failf("{} ({})", ErrNoArtefact, artefactKey);
  TW_RETURN_IF_ERROR(check(it->second));
  // Copied before the move below, because it points into m.Artefacts.
  Artefact a = it->second;
  return VerifiedRelease{std::move(m), std::move(a)};
}

// Returns the manifest only when the file at path also has the signed size and hash.
base::Result<Manifest> VerifyRelease(std::string_view body, std::string_view sig,
                                     const std::vector<PublicKey>& keys, const std::string& path,
                                     std::string_view channel, std::string_view artefactKey,
                                     std::string_view version) {
  TW_ASSIGN_OR_RETURN(VerifiedRelease r,
                      VerifyReleaseManifest(body, sig, keys, channel, artefactKey, version));
  TW_RETURN_IF_ERROR(VerifyFile(path, r.artefact));
  return r.manifest;
}

base::Result<base::io::File> openRegular(const std::string& path) {
  struct stat before {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below.
  if (::lstat(path.c_str(), &before) != 0)
    return base::Fail(base::ErrnoError("lstat", path, errno));
  if (!S_ISREG(before.st_mode))
    return base::Fail(base::NewError(fmt::format("update: {} is not a regular file", path)));
  // O_NOFOLLOW: a link put in place after the look is refused by the open.
  TW_ASSIGN_OR_RETURN(base::io::File f,
                      base::io::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat after {};
  // The same device and inode mean that the opened file is the one looked at above.
  if (::fstat(f.fd(), &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino)
    return base::Fail(base::NewError(fmt::format("update: {} changed while opening it", path)));
  // Back to blocking reads (O_NONBLOCK only kept a FIFO swapped in from
  // blocking the open).
  int fl = ::fcntl(f.fd(), F_GETFL);
  if (fl >= 0) (void)::fcntl(f.fd(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

// Copies exactly n bytes or fails. The data reaches w before the total is known, so after an error
// the caller must discard what was written.
base::Status copyN(base::io::Writer& w, base::io::Reader& r, int64_t n) {
  if (n < 1 || n > kMaxArtefactSize)
    return base::Failf("{}: size {} out of range", ErrBinaryMismatch, n);
  // The one extra byte exposes a source that is too long: with n = 4000, a file of 5000 bytes
  // stops at 4001 and fails the comparison. The range check above keeps n + 1 from overflowing.
  base::io::LimitedReader lr(r, n + 1);
  std::string buf(64 * 1024, '\0');
  int64_t copied = 0;
  for (;;) {
    auto got = lr.Read(buf);
    if (!got) {
      if (base::Is(got.error(), base::ErrEOF)) break;
      return base::Fail(got.error());
    }
    TW_RETURN_IF_ERROR(w.Write(std::string_view(buf.data(), *got)));
    copied += static_cast<int64_t>(*got);
  }
  if (copied != n) return base::Failf("{}: {} bytes, want {}", ErrBinaryMismatch, copied, n);
  return base::Ok();
}

SHA256Writer::SHA256Writer() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  ctx_ = c;
}

SHA256Writer::~SHA256Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

base::Status SHA256Writer::Write(std::string_view p) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p.data(), p.size()) != 1)
    return base::Fail(base::NewError("sha256: update failed"));
  return base::Ok();
}

std::string SHA256Writer::Hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends a context, so the digest is taken from a copy and Write can go on after Hex.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

base::Status TeeWriter::Write(std::string_view p) {
  // When the first writer fails, the second does not get the data.
  TW_RETURN_IF_ERROR(a_.Write(p));
  return b_.Write(p);
}

base::Status checkSum(SHA256Writer& h, const Artefact& a) {
  std::string got = h.Hex();
  // Compared as text, so the manifest's hash must use the same letter case as HexEncode.
  if (got != a.SHA256)
    return base::Failf("{}: sha256 {}, want {}", ErrBinaryMismatch, got, a.SHA256);
  return base::Ok();
}

base::Status verifyReader(base::io::Reader& r, const Artefact& a) {
  SHA256Writer h;
  TW_RETURN_IF_ERROR(copyN(h, r, a.Size));
  return checkSum(h, a);
}

base::Status VerifyFile(const std::string& path, const Artefact& a) {
  TW_ASSIGN_OR_RETURN(base::io::File f, openRegular(path));
  return verifyReader(f, a);
}

base::Status CopyVerified(const std::string& src, const std::string& dst, const Artefact& a,
                          mode_t mode) {
  // Opened before dst is removed, so a refused source leaves an existing dst alone.
  TW_ASSIGN_OR_RETURN(base::io::File in, openRegular(src));
  (void)::unlink(dst.c_str());
  TW_ASSIGN_OR_RETURN(
      base::io::File out,
      base::io::File::Open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<int>(mode)));
  base::Status st = [&]() -> base::Status {
    SHA256Writer h;
    TeeWriter both(out, h);
    // The hash covers the very bytes being written, so src is read only once and cannot change
    // between check and copy.
    TW_RETURN_IF_ERROR(copyN(both, in, a.Size));
    TW_RETURN_IF_ERROR(checkSum(h, a));
    return out.Sync();
  }();
  base::Status closed = out.Close();
  // The first error wins; a failed close counts only when all went well before.
  if (st && !closed) st = closed;
  // The mode given to open is reduced by the umask, so it is set again here.
  if (st && ::chmod(dst.c_str(), mode) != 0) st = base::Fail(base::ErrnoError("chmod", dst, errno));
  // A partial or mismatched copy is removed.
  if (!st) (void)::unlink(dst.c_str());
  return st;
}

base::Result<std::string> fileSHA256(const std::string& path) {
  TW_ASSIGN_OR_RETURN(base::io::File f, base::io::File::OpenRead(path));
  // Bounds the read: for a larger file the hash covers only this many bytes.
  base::io::LimitedReader lr(f, kMaxArtefactSize + 1);
  SHA256Writer h;
  TW_RETURN_IF_ERROR(base::io::Copy(h, lr));
  return h.Hex();
}

base::Result<std::string> ReadFileLimit(const std::string& path, int64_t limit) {
  TW_ASSIGN_OR_RETURN(base::io::File f, base::io::File::OpenRead(path));
  // One byte over the limit is enough to tell: with a limit of 10, a file of 10 bytes passes and a
  // longer one yields 11 and fails.
  base::io::LimitedReader lr(f, limit + 1);
  std::string out;
  std::string buf(16 * 1024, '\0');
  for (;;) {
    auto got = lr.Read(buf);
    if (!got) {
      if (base::Is(got.error(), base::ErrEOF)) break;
      return base::Fail(got.error());
    }
    out.append(buf.data(), *got);
  }
  if (static_cast<int64_t>(out.size()) > limit)
    return base::Fail(base::NewError(fmt::format("{} is larger than {} bytes", path, limit)));
  return out;
}

base::Result<VerifiedCopy> ReleaseCopy(const std::string& exe, const std::string& manifestPath,
                                       const std::string& sigPath, const std::string& channel,
                                       const std::string& artefactKey, const std::string& version,
                                       const std::vector<PublicKey>& keys) {
  TW_ASSIGN_OR_RETURN(std::string body, ReadFileLimit(manifestPath, kManifestLimit));
  TW_ASSIGN_OR_RETURN(std::string sig, ReadFileLimit(sigPath, kSigLimit));
  TW_ASSIGN_OR_RETURN(VerifiedRelease r,
                      VerifyReleaseManifest(body, sig, keys, channel, artefactKey, version));
  // exe itself must be the release that the manifest describes before a copy function is returned.
  TW_RETURN_IF_ERROR(VerifyFile(exe, r.artefact));
  Artefact a = r.artefact;
  // Holds the artefact by value, so it outlives this call. Each use verifies its source again,
  // which catches a file changed since the check above.
  return VerifiedCopy([a](const std::string& src, const std::string& dst, mode_t mode) {
    return CopyVerified(src, dst, a, mode);
  });
}

}  // namespace tarnwick::update
