// The names of paper sizes that have one, read from their PWG self-describing
// media names (class_size-name_dimensions): na_legal_8.5x14in is Legal,
// na_number-10_4.125x9.5in is envelope #10, iso_dl_110x220mm is envelope DL.
#include <array>
#include <utility>

#include "internal/base/text.h"
#include "internal/web/admin/printer_view.h"

namespace tarnwick::web::admin {

namespace {

struct named {
  std::string_view Stem;  // class and size name, as in the PWG name
  std::string_view Label;
  bool Envelope;
};

// The sizes named by the trade whose size name alone does not read as it
// is called. ISO and JIS sizes (iso_a5, jis_b5) and #N envelopes are named by
// rule below.
constexpr std::array kNamed = {
    named{"na_legal", "Legal", false},
    named{"na_executive", "Executive", false},
    named{"na_ledger", "Ledger", false},
    named{"na_invoice", "Statement", false},
    named{"na_govt-letter", "Government Letter", false},
    named{"na_govt-legal", "Government Legal", false},
    named{"na_foolscap", "Foolscap", false},
    named{"na_oficio", "Oficio", false},
    named{"na_super-a", "Super A", false},
    named{"na_super-b", "Super B", false},
    named{"na_arch-a", "Arch A", false},
    named{"na_arch-b", "Arch B", false},
    named{"na_monarch", "Monarch", true},
    named{"na_personal", "Personal", true},
    named{"na_a2", "A2", true},
    named{"na_c5", "C5 (US)", true},
    named{"om_folio", "Folio", false},
    named{"om_folio-sp", "Folio", false},
    named{"om_invite", "Invite", true},
    named{"om_italian", "Italian", true},
    named{"om_postfix", "Postfix", true},
    named{"om_dai-pa-kai", "Dai-pa-kai", false},
    named{"iso_dl", "DL", true},
    named{"iso_c6c5", "C6/C5", true},
    named{"jpn_hagaki", "Hagaki", false},
    named{"jpn_oufuku", "Oufuku Hagaki", false},
    named{"jpn_chou2", "Chou #2", true},
    named{"jpn_chou3", "Chou #3", true},
    named{"jpn_chou4", "Chou #4", true},
    named{"jpn_kaku2", "Kaku #2", true},
    named{"jpn_kaku3", "Kaku #3", true},
    named{"jpn_you4", "You #4", true},
};

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<namedSize> mediaNamed(std::string_view pwg) {
  // The stem is what comes before the dimensions, the last part.
  const size_t last = pwg.rfind('_');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::string_view stem = pwg.substr(0, last);
  for (const auto& n : kNamed)
    if (n.Stem == stem) return namedSize{std::string(n.Label), n.Envelope};
  const size_t cut = stem.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view cls = stem.substr(0, cut), size = stem.substr(cut + 1);
  // iso_a5, iso_b4, iso_c5 (envelopes), iso_ra3, iso_sra3; jis_b5.
  if (cls == "iso" || cls == "jis") {
    for (std::string_view series : {"a", "b", "c", "ra", "sra"}) {
      if (!size.starts_with(series) || !digits(size.substr(series.size()))) continue;
      if (cls == "jis" && series != "b") return std::nullopt;
      std::string label = base::ToUpper(size);
      if (cls == "jis") label = "JIS " + label;
      return namedSize{std::move(label), series == "c"};
    }
    return std::nullopt;
  }
  // na_number-10: envelope #10.
  if (cls == "na" && size.starts_with("number-") && digits(size.substr(7)))
    return namedSize{"#" + std::string(size.substr(7)), true};
  return std::nullopt;
}

}  // namespace tarnwick::web::admin
