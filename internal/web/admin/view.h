// The record every page template receives, its banners, and the data
// records of the pages of this package.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/web/admin/i18n.h"
#include "internal/web/html/html.h"

namespace tarnwick::web::admin {

// A notice strip above a page.
struct banner {
  std::string Text;      // already translated
  std::string Dismiss;   // path of the hide action (POST), or empty
  bool Danger = false;   // alert style instead of warning style
  std::string Link;      // a path of ours the strip links to, or empty
  std::string LinkText;  // i18n key of the link's text
  // A technical text (a system's error) shown under Text, left to right,
  // or empty.
  std::string Detail;
};

struct langOpt {
  std::string Code;
  std::string Name;
};

struct view {
  std::string Lang;         // ar, en or tr
  std::string Dir = "ltr";  // rtl for ar
  std::string Title;        // i18n key of the page title
  std::string Nav;          // current navigation entry, or empty
  std::string CSRF;         // token every form of the page posts as "csrf"
  bool LoggedIn = false;
  std::string Error;        // translated
  std::string ErrorDetail;  // untranslated technical detail
  // The id of the form (its card) that Error belongs to: the page shows the
  // error inside that card instead of above the page. Empty: above the page.
  std::string ErrorForm;
  std::string ErrorField;  // the id of the field that Error is about, or empty
  std::string Notice;      // translated
  // The id of the form (its card, or a row of one) that Notice is about: the
  // page shows the notice there instead of at the top. Empty: at the top.
  std::string NoticeForm;
  std::vector<banner> Banners;
  std::vector<langOpt> Langs;
  std::any Data;  // the page's own record (each page names its type)
  const Texts* texts = nullptr;

  // The icon links of the page head.
  [[nodiscard]] html::Trusted Head() const;
  // key translated into Lang.
  [[nodiscard]] std::string T(std::string_view key) const;
};

// The site settings as one form.
struct siteForm {
  std::string Lang;
  std::string Host;
  std::string Port;
  std::string Email;
  bool Staging = false;
};

// The public side not serving on its port, beside the port field.
struct portDown {
  int Port = 0;
  std::string Error;
};

struct setupData {
  siteForm Site;
  std::string Username;
};

struct accessData {
  std::string Mode;       // direct or relay
  std::string RelayURL;   // https:// and the relay host name, or empty
  bool InUse = false;     // the relay refuses the name as taken
  std::string RelayHost;  // the relay_host setting
  bool TokenSet = false;  // whether relay_token holds a token (never the token)
  std::string WrongName;  // the name the relay assigned instead of RelayHost
};

struct settingsData {
  siteForm Site;
  bool CertKnown = false;
  base::Time NotAfter{};
  std::string Issuer;
  std::string CertError;
  base::Time CertNextTry{};  // the next attempt after CertError; zero: none known
  std::string ServerID;
  accessData Access;
  std::optional<portDown> Down;  // set while the public side is not serving
  // The updates card's record; empty while the site has no updater card.
  std::any Updates;
};

// "—" for the zero time, else "YYYY-MM-DD HH:MM" in local time.
[[nodiscard]] std::string fmtTime(base::Time t);

}  // namespace tarnwick::web::admin
