// storage: what the ACME client keeps under the data folder, in "certs":
//
//   certs/acme/<authority>/account.key       the account key (PEM, 0600)
//   certs/acme/<authority>/account.json      {"url": the account's URL}
//   certs/acme/<authority>/<domain>/pair.pem the key, then the chain leaf
//                                            first (PEM, 0600)
//   certs/acme/<authority>/<domain>/backoff.json  the wait after failed orders
//
// The key and its certificate are one file, so that replacing them is one
// rename: a crash or a full disk leaves the old pair or the new one, never
// a key beside another key's certificate. Folders written before kept them
// as cert.pem (the chain) and key.pem; those are still read when there is
// no pair.pem, and removed once a pair.pem is in place.
//
// <authority> is taken from the directory's address, so that a certificate
// or account of one authority is never used with another. Every file is
// written under a temporary name and moved into place, so a reader sees the
// old file or the new one; a file that is torn or not ours is reported with
// its path, never trusted. Not thread-safe: one manager's thread uses it.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/net/tls.h"
#include "internal/tlsmgr/jws.h"

namespace tarnwick::tlsmgr {

// The wait after failed orders, kept across restarts.
struct Backoff {
  int failures = 0;
  // No order before this.
  base::Time next{};
  // The last failure's text, shown until an order succeeds.
  std::string lastError;
  // Until when the authority itself asked not to be asked again (its
  // Retry-After, or a rate limit); zero when it did not. A new request
  // (other settings) waits this out, but not the rest of the back-off.
  base::Time authorityUntil{};
};

class Storage {
 public:
  Storage(const std::string& dataDir, const std::string& directoryURL, const std::string& domain);

  // The account key; made and written when there is none. A file that holds
  // no P-256 key is an error (it is not replaced: it may be someone's).
  base::Result<ECKey> AccountKey();
  // The account URL known for the key, "" when none is.
  base::Result<std::string> AccountURL();
  base::Status SaveAccountURL(const std::string& url);

  // The stored chain and key for the domain (pair.pem, else the cert.pem
  // and key.pem of folders written before); ErrNotExist when there is none.
  base::Result<std::shared_ptr<const net::Certificate>> LoadCert();
  // Replaces the stored pair in one rename; the old one stays in place when
  // writing the new one fails.
  base::Status SaveCert(const std::string& chainPEM, const std::string& keyPEM);

  // The stored back-off; a missing file is none.
  base::Result<Backoff> LoadBackoff();
  base::Status SaveBackoff(const Backoff& b);
  base::Status ClearBackoff();

  [[nodiscard]] const std::string& accountDir() const { return accountDir_; }
  [[nodiscard]] const std::string& domainDir() const { return domainDir_; }

 private:
  std::string accountDir_;
  std::string domainDir_;
};

// The folder name for an authority: its directory address reduced to
// lower-case letters, digits, dots and hyphens ("127.0.0.1-14000-dir").
[[nodiscard]] std::string authorityDirName(std::string_view directoryURL);

// Writes data to path through a temporary file in the same folder (made
// with mode), synced, then renamed over path.
base::Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);
// The file's contents, refusing files above limit bytes.
base::Result<std::string> readSmallFile(const std::string& path, size_t limit = 1 << 20);

}  // namespace tarnwick::tlsmgr
