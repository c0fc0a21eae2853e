/*
 * Builds an AirPrint configuration profile as XML and wraps such text in a signed CMS message. The
 * two steps are separate: IOS assembles nested dictionaries and renders them with plist::Write,
 * and Sign takes finished bytes without looking into them. Sign works in a fixed order: parse the
 * chain, open an unfinished message, check the chain's links, add the signer and the other
 * certificates, then finalize and encode. The only state kept between calls is the parsed
 * namespace UUID.
 */
#include "internal/web/enroll/profile.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/uuid.h"
#include "internal/net/openssl.h"
#include "internal/web/enroll/plist.h"

namespace tarnwick::web::enroll {

namespace {

using base::FormatUUID;
using base::NameUUID;
using base::ParseUUID;
using base::UUID;

constexpr std::string_view kOrganization = "Tarnwick";

const UUID& profileNamespace() {
  // Parsed once and then shared. The result is dereferenced unchecked, so kProfileNamespace must
  // stay a well-formed UUID.
  static const UUID ns = *ParseUUID(kProfileNamespace);
  return ns;
}

using X509Ptr = net::OpenSSLPtr<X509, X509_free>;
using CMSPtr = net::OpenSSLPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using BIOPtr = net::OpenSSLPtr<BIO, BIO_free_all>;

base::Error signError(std::string_view cause) {
  return base::NewError(fmt::format("profile: sign: {}", cause));
}

}  // namespace

std::string IOS(std::string_view serverID, int64_t deviceID, std::string_view deviceName,
                std::string_view host, int port, std::string_view deviceKey,
                const std::vector<model::Printer>& printers) {
  // Server "s1" and device 7 give "tarnwick.s1.7" for the profile and "tarnwick.s1.7.airprint" for
  // the payload inside it. The different names give the two levels different UUIDs.
  std::string id = fmt::format("tarnwick.{}.{}", serverID, deviceID);
  std::string payloadID = id + ".airprint";

  plist::Array entries;
  entries.reserve(printers.size());
  // Entries keep the order of printers; with no printers the list is written as an empty array.
  for (const model::Printer& p : printers) {
    entries.emplace_back(plist::Dict{
        {"IPAddress", std::string(host)},
        {"Port", port},
        {"ResourcePath", fmt::format("/p/{}/{}", deviceKey, p.Slug)},
        {"ForceTLS", true},
    });
  }

  std::string display = "Tarnwick";
  // A device named "Desk" shows as "Tarnwick – Desk". The name stays out of the identifiers, so
  // renaming a device does not change the profile's identity.
  if (!deviceName.empty()) display += fmt::format(" \u2013 {}", deviceName);

  plist::Dict payload{
      {"PayloadType", "com.apple.airprint"},
      {"PayloadVersion", 1},
      {"PayloadIdentifier", payloadID},
      {"PayloadUUID", FormatUUID(NameUUID(profileNamespace(), payloadID))},
      {"PayloadDisplayName", "AirPrint"},
      {"PayloadOrganization", std::string(kOrganization)},
      {"AirPrint", std::move(entries)},
  };
  // Built after the inner payload, which is moved into PayloadContent and must not be used
  // afterwards. That field is an array even for a single payload.
  plist::Dict configuration{
      {"PayloadType", "Configuration"},
      {"PayloadVersion", 1},
      {"PayloadDisplayName", display},
      {"PayloadOrganization", std::string(kOrganization)},
      {"PayloadIdentifier", id},
      {"PayloadUUID", FormatUUID(NameUUID(profileNamespace(), id))},
      {"PayloadContent", plist::Array{std::move(payload)}},
  };
  return plist::Write(std::move(configuration));
}

// The OpenSSL objects created here sit in owning pointers, so each early return frees what was
// built so far.
base::Result<std::string> Sign(std::string_view profile,
                               const std::shared_ptr<const net::Certificate>& cert) {
  std::vector<std::string> chainDER;
  if (cert) chainDER = cert->ChainDER();
  // key is borrowed and not freed here; the caller's shared_ptr keeps cert alive during the call.
  auto* key = cert ? static_cast<EVP_PKEY*>(cert->NativeKey()) : nullptr;
  if (chainDER.empty() || key == nullptr)
    return base::Fail(base::NewError("profile: signing certificate is empty"));

  std::vector<X509Ptr> chain;
  for (const std::string& der : chainDER) {
    // d2i_X509 moves p past what it parsed, so comparing p with the end of the buffer rejects
    // trailing bytes after a certificate.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
      return base::Fail(base::NewError(fmt::format("profile: parse certificate: {}",
                                                   net::OpenSSLError("malformed certificate"))));
    }
    chain.push_back(std::move(x));
  }

  // Binary content (no MIME line-ending translation) and no S/MIME
  // capabilities attribute: a profile is not mail.
  constexpr unsigned int kFlags = CMS_BINARY | CMS_NOSMIMECAP;
  // CMS_PARTIAL leaves the message open, so the signer and certificates can be added below;
  // CMS_final completes it.
  CMSPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags | CMS_PARTIAL));
  if (!cms)
    return base::Fail(
        base::NewError(fmt::format("profile: {}", net::OpenSSLError("start SignedData"))));

  // A chain that does not hang together would give a message no phone
  // verifies; refuse it here so that the caller serves the profile unsigned.
  for (size_t i = 0; i + 1 < chain.size(); i++) {
    // The parent's key is borrowed from its certificate and must not be freed. X509_verify checks
    // the signature alone, not dates or names, and can return a negative value on error, hence the
    // test against 1. A chain of one certificate skips the loop.
    EVP_PKEY* parent = X509_get0_pubkey(chain[i + 1].get());
    if (parent == nullptr || X509_verify(chain[i].get(), parent) != 1) {
      // Drops what the failed check left in the thread's OpenSSL error queue, so that a later call
      // does not report it. The message counts from one: i = 0 names certificates 1 and 2.
      ERR_clear_error();
      return base::Fail(signError(fmt::format(
          "certificate {} of the chain is not signed by certificate {}", i + 1, i + 2)));
    }
  }

  // The signer (issuer and serial of the leaf) with the content type, the
  // message digest and the signing time as signed attributes; adds the leaf
  // to the certificate set.
  if (CMS_add1_signer(cms.get(), chain[0].get(), key, EVP_sha256(), kFlags) == nullptr)
    return base::Fail(signError(net::OpenSSLError("add signer")));
  // Starts at 1 because the leaf is already in. The add1 call takes its own reference, so chain
  // still releases its own.
  for (size_t i = 1; i < chain.size(); i++)
    if (CMS_add1_cert(cms.get(), chain[i].get()) != 1)
      return base::Fail(signError(net::OpenSSLError("add certificate")));

  // The BIO reads profile in place without copying, so those bytes must stay valid until CMS_final
  // has digested and signed them.
  BIOPtr in(BIO_new_mem_buf(profile.data(), static_cast<int>(profile.size())));
  if (!in || CMS_final(cms.get(), in.get(), nullptr, kFlags) != 1)
    return base::Fail(signError(net::OpenSSLError("finish")));

  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1)
    return base::Fail(signError(net::OpenSSLError("encode")));
  // data points into memory that out owns, so it is copied before out is freed. The length is
  // passed because DER may contain zero bytes.
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace tarnwick::web::enroll
