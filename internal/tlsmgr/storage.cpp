/*
 * Keeps the ACME state on disk: an account key and account URL for each authority, and below them
 * a certificate and a back-off record for each domain. Nothing is cached, so each call goes to the
 * files anew. Reads pass through readSmallFile and writes through writeFileAtomic, so a crash
 * leaves the old content or the new, not a mixture. A missing file is kept apart from an unusable
 * one, because callers take the first as a normal start and report the second. AccountKey belongs
 * before AccountURL: making a new key deletes the old account record.
 */
#include "internal/tlsmgr/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/random.h"

namespace tarnwick::tlsmgr {

namespace {

using json = nlohmann::json;

std::string join(const std::string& a, std::string_view b) { return a + "/" + std::string(b); }

// Tries each prefix in turn: "a/b/c" makes "a", "a/b", then "a/b/c". A leading slash yields an
// empty prefix, which is skipped. Directories that exist keep their mode; 0700 is for new ones.
base::Status mkdirAll(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::ErrnoError("mkdir", cur, errno));
  }
  return base::Ok();
}

base::Error unusable(const std::string& path, std::string_view why) {
  return base::NewError(fmt::format("tlsmgr: {}: {} (remove or replace the file)", path, why));
}

}  // namespace

std::string authorityDirName(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  std::string out;
  for (char c : rest) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.';
    char put = keep ? l : '-';
    if (put == '-' && (out.empty() || out.back() == '-')) continue;
    out.push_back(put);
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '.')) out.pop_back();
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  return out.empty() ? "authority" : out;
}

// Writes a temporary file beside path and renames it over path. It must be in the same directory,
// since rename works only within one file system. A failure before the rename leaves the old file
// untouched.
base::Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  TW_RETURN_IF_ERROR(mkdirAll(dir));
  TW_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(6));
  std::string tmp = path + ".tmp-" + suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open", tmp, errno));
  auto fail = [&](const char* op) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(op, tmp, e));
  };
  // The umask must not widen or narrow what a key file gets.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // A write may be short: 4 of 10 bytes written leaves off at 4, and the loop sends the other 6.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail("fsync");
  // Not handled by fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename", tmp, e));
  }
  // Syncing the directory makes the rename itself last through a crash. It is best effort: the new
  // file is already in place, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

// A file of exactly limit bytes is accepted. O_NOFOLLOW refuses a symbolic link as the last
// component of path; links in the directories above it are still followed.
base::Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return base::Fail(unusable(path, "not a regular file"));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counted while reading, not taken from st_size, so a file that grows meanwhile is still
    // bounded.
    if (out.size() > limit) {
      ::close(fd);
      return base::Fail(unusable(path, "too large"));
    }
  }
  ::close(fd);
  return out;
}

// domainDir_ is built from accountDir_, so the class must declare accountDir_ first.
Storage::Storage(const std::string& dataDir, const std::string& directoryURL,
                 const std::string& domain)
    : accountDir_(join(join(join(dataDir, "certs"), "acme"), authorityDirName(directoryURL))),
      domainDir_(join(accountDir_, domain)) {}

// Only a missing file leads to a new key. An unreadable or damaged one is an error, because
// replacing it would give up the account tied to it. The new key is stored before it is returned,
// so no account is registered with a key that was not saved.
base::Result<ECKey> Storage::AccountKey() {
  std::string path = join(accountDir_, "account.key");
  auto text = readSmallFile(path);
  if (text) {
    auto key = ECKey::FromPEM(*text);
    if (!key) return base::Fail(unusable(path, "not an ECDSA P-256 private key"));
    return key;
  }
  if (!base::Is(text.error(), base::ErrNotExist)) return base::Fail(text.error());
  TW_ASSIGN_OR_RETURN(ECKey key, ECKey::Generate());
  TW_RETURN_IF_ERROR(writeFileAtomic(path, key.PEM(), 0600));
  // A new key has no account yet, whatever an old file says.
  ::unlink(join(accountDir_, "account.json").c_str());
  return key;
}

base::Result<std::string> Storage::AccountURL() {
  std::string path = join(accountDir_, "account.json");
  auto text = readSmallFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::string();
    return base::Fail(text.error());
  }
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("url") || !j["url"].is_string())
    return base::Fail(unusable(path, "not an account record"));
  return j["url"].get<std::string>();
}

base::Status Storage::SaveAccountURL(const std::string& url) {
  json j = {{"url", url}};
  return writeFileAtomic(join(accountDir_, "account.json"),
                         j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", 0600);
}

// Only a missing pair.pem leads on to cert.pem and key.pem; a damaged one is reported, not hidden
// by older files. If cert.pem is missing too, its ErrNotExist goes to the caller, and
// Manager::loadStored takes that quietly as nothing stored.
base::Result<std::shared_ptr<const net::Certificate>> Storage::LoadCert() {
  std::string pairPath = join(domainDir_, "pair.pem");
  auto pair = readSmallFile(pairPath);
  if (pair) {
    // The key comes first; the chain starts at the first certificate.
    size_t at = pair->find("-----BEGIN CERTIFICATE-----");
    if (at == std::string::npos) return base::Fail(unusable(pairPath, "no certificate in it"));
    auto cert = net::Certificate::FromPEM(std::string_view(*pair).substr(at),
                                          std::string_view(*pair).substr(0, at));
    if (!cert)
      return base::Fail(unusable(
          pairPath, "not a private key with its certificate chain: " + cert.error().Text()));
    return cert;
  }
  if (!base::Is(pair.error(), base::ErrNotExist)) return base::Fail(pair.error());

  std::string certPath = join(domainDir_, "cert.pem"), keyPath = join(domainDir_, "key.pem");
  auto chain = readSmallFile(certPath);
  if (!chain) return base::Fail(chain.error());
  auto key = readSmallFile(keyPath);
  if (!key) {
    // Reworded so that a certificate without its key is reported as unusable, not taken for an
    // empty store.
    if (base::Is(key.error(), base::ErrNotExist))
      return base::Fail(unusable(keyPath, "missing beside its certificate"));
    return base::Fail(key.error());
  }
  auto cert = net::Certificate::FromPEM(*chain, *key);
  if (!cert)
    return base::Fail(
        unusable(certPath, "not a certificate chain with its key: " + cert.error().Text()));
  return cert;
}

base::Status Storage::SaveCert(const std::string& chainPEM, const std::string& keyPEM) {
  std::string pair = keyPEM;
  // Without the newline, the key's END line and the chain's BEGIN line would run together.
  if (!pair.empty() && pair.back() != '\n') pair.push_back('\n');
  pair += chainPEM;
  TW_RETURN_IF_ERROR(writeFileAtomic(join(domainDir_, "pair.pem"), pair, 0600));
  // The pair of the layout before is replaced now. One left behind (a crash
  // before these removals, a removal refused) does no harm: pair.pem is read
  // first, so the new pair stands either way.
  for (const char* old : {"cert.pem", "key.pem"}) {
    std::string path = join(domainDir_, old);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      base::log::Warn("tlsmgr: cannot remove a replaced certificate file",
                      {{"path", path}, {"err", base::ErrnoError("remove", path, errno)}});
  }
  return base::Ok();
}

// A missing file gives a fresh Backoff. failures and next are required; a last_error of the wrong
// type is ignored, but a malformed authority_until rejects the whole record.
base::Result<Backoff> Storage::LoadBackoff() {
  std::string path = join(domainDir_, "backoff.json");
  auto text = readSmallFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return Backoff{};
    return base::Fail(text.error());
  }
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("failures") ||
      !j["failures"].is_number_integer() || !j.contains("next") || !j["next"].is_string())
    return base::Fail(unusable(path, "not a back-off record"));
  Backoff b;
  b.failures = j["failures"].get<int>();
  auto next = base::ParseRFC3339(j["next"].get<std::string>());
  if (!next) return base::Fail(unusable(path, "not a back-off record"));
  b.next = *next;
  if (j.contains("last_error") && j["last_error"].is_string())
    b.lastError = j["last_error"].get<std::string>();
  if (j.contains("authority_until")) {
    if (!j["authority_until"].is_string())
      return base::Fail(unusable(path, "not a back-off record"));
    auto until = base::ParseRFC3339(j["authority_until"].get<std::string>());
    if (!until) return base::Fail(unusable(path, "not a back-off record"));
    b.authorityUntil = *until;
  }
  return b;
}

// The replace handler matters here: lastError can hold any error text, and by default dump throws
// on invalid UTF-8. An authorityUntil equal to base::Time{} means no such wait and is left out.
base::Status Storage::SaveBackoff(const Backoff& b) {
  json j = {
      {"failures", b.failures}, {"next", base::FormatRFC3339(b.next)}, {"last_error", b.lastError}};
  if (b.authorityUntil != base::Time{})
    j["authority_until"] = base::FormatRFC3339(b.authorityUntil);
  return writeFileAtomic(join(domainDir_, "backoff.json"),
                         j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", 0600);
}

base::Status Storage::ClearBackoff() {
  std::string path = join(domainDir_, "backoff.json");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("remove", path, errno));
  return base::Ok();
}

}  // namespace tarnwick::tlsmgr
