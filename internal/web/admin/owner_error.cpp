// The owner's words for a stored error text, from what the text says
// happened (printers::ReadError).
#include "internal/web/admin/owner_error.h"

namespace tarnwick::web::admin {

namespace {

std::string_view causeKey(printers::ErrorCause c) {
  switch (c) {
    case printers::ErrorCause::kAborted:
      return "aborted";
    case printers::ErrorCause::kCanceledAt:
      return "canceled_at";
    case printers::ErrorCause::kBusy:
      return "busy";
    case printers::ErrorCause::kFormat:
      return "format";
    case printers::ErrorCause::kRefused:
      return "refused";
    case printers::ErrorCause::kNoAnswer:
      return "no_answer";
    case printers::ErrorCause::kNoHost:
      return "no_host";
    case printers::ErrorCause::kTLS:
      return "tls";
    case printers::ErrorCause::kIPPError:
      return "ipp_error";
    case printers::ErrorCause::kNotIPP:
      return "not_ipp";
    case printers::ErrorCause::kAuthority:
      return "authority";
    case printers::ErrorCause::kChallenge:
      return "challenge";
    default:
      return "";
  }
}

}  // namespace

std::string isolateRun(std::string_view value) {
  std::string out = "\u2068";
  for (size_t i = 0; i < value.size(); i++) {
    // U+2066..U+2069 are E2 81 A6..A9 in UTF-8.
    if (i + 2 < value.size() && value[i] == '\xE2' && value[i + 1] == '\x81' &&
        value[i + 2] >= '\xA6' && value[i + 2] <= '\xA9') {
      i += 2;
      continue;
    }
    out += value[i];
  }
  return out + "\u2069";
}

printers::ErrorReading readCertError(std::string_view error) {
  printers::ErrorReading r;
  // The authority's reports come first: they may quote the network's words
  // of its own attempt to reach this server ("no such host", "connection
  // refused"), which are not about this server's way to the authority.
  constexpr std::string_view kProblem = "urn:ietf:params:acme:error:";
  if (error.contains("tlsmgr: acme: authorization for ")) {
    r.Cause = printers::ErrorCause::kChallenge;
    return r;
  }
  if (error.contains("tlsmgr: acme: ") && error.contains(kProblem)) {
    r.Cause = printers::ErrorCause::kAuthority;
    return r;
  }
  r = printers::ReadError(error);
  switch (r.Cause) {
    case printers::ErrorCause::kNoHost:
    case printers::ErrorCause::kRefused:
    case printers::ErrorCause::kNoAnswer:
      return r;
    case printers::ErrorCause::kTLS:
      // Not the certificate being ordered ("the issued certificate ..."):
      // the secure connection to the authority.
      if (error.contains("tls: ") || error.contains("x509: ")) return r;
      return printers::ErrorReading{};
    default:
      return printers::ErrorReading{};
  }
}

std::string ownerWords(const Texts& t, std::string_view lang, std::string_view error,
                       const errorAbout& about) {
  const printers::ErrorReading r =
      about.From == errorFrom::kCert ? readCertError(error) : printers::ReadError(error);
  switch (r.Cause) {
    case printers::ErrorCause::kNone:
    case printers::ErrorCause::kCanceled:
      return "";
    case printers::ErrorCause::kPartial:
      return Sprintf(t.T(lang, "err.partial"), {r.Copies, r.Of});
    case printers::ErrorCause::kRawDriver:
      return t.T(lang, "err.raw_driver");
    default:
      break;
  }
  // A job of a printer deleted since has no name to say: its error text
  // alone is shown, as before.
  if (about.From == errorFrom::kPrinter && about.Name.empty()) return "";
  std::string_view from = about.From == errorFrom::kOdoo      ? "odoo"
                          : about.From == errorFrom::kUpdates ? "updates"
                          : about.From == errorFrom::kCert    ? "cert"
                                                              : "printer";
  std::string key = "why." + std::string(from) + "." + std::string(causeKey(r.Cause));
  // The Odoo and update servers only meet the network's failures; anything
  // else they answer is said by the error text alone.
  const Catalog* table = t.Table("en");
  if (table == nullptr || !table->contains(key)) return "";
  // An unknown name is said as the error names it; the owner typed it.
  std::string host = isolateRun(r.Host.empty() ? about.Name : r.Host);
  std::string text = t.T(lang, key);
  // A job's own words name it; without a job the words about the printer
  // alone are used: at the address typed (the add form), or by its name
  // (its page), where the job's words serve unless they name the job.
  if (about.Job == 0) {
    bool jobWords = table->at(key).find("%[2]") != std::string::npos;
    if (about.Named && table->contains(key + "_named"))
      text = t.T(lang, key + "_named");
    else if ((!about.Named || jobWords) && table->contains(key + "_nojob"))
      text = t.T(lang, key + "_nojob");
    else if (jobWords)
      return "";
  }
  return Sprintf(text, {isolateRun(about.Name), about.Job, host});
}

std::string conditionWords(const Texts& t, std::string_view lang, std::string_view error) {
  const printers::ErrorReading r = printers::ReadError(error);
  std::string_view key = causeKey(r.Cause);
  if (key.empty()) return "";
  return t.T(lang, "cond." + std::string(key));
}

}  // namespace tarnwick::web::admin
