#include "internal/printers/kept_forms.h"

#include <cstdint>

#include "internal/model/printer.h"
#include "internal/printers/backend.h"
#include "internal/printers/ipp_internal.h"

namespace tarnwick::printers {

namespace {

// The mark's first part when it is a word of its own ("cut"), else empty;
// false when any later part before the uuid is a word (no "=").
bool markWords(std::string_view mark, std::string_view& head) {
  head = {};
  bool first = true;
  while (!mark.empty()) {
    // The uuid comes last and may hold any character.
    if (mark.starts_with("uuid=")) return true;
    const size_t semi = mark.find(';');
    const std::string_view part = mark.substr(0, semi);
    if (part.find('=') == std::string_view::npos) {
      if (!first) return false;
      head = part;
    }
    first = false;
    if (semi == std::string_view::npos) break;
    mark.remove_prefix(semi + 1);
  }
  return true;
}

}  // namespace

bool KnownKept(std::string_view kind, int64_t id, std::string_view mark) {
  if (id == 0) return true;
  if (kind == model::kKindSystem) return id > 0 && mark.empty();
  if (kind != model::kKindIPP && kind != model::kKindUSBIPP) return false;
  std::string_view head;
  if (!markWords(mark, head)) return false;
  if (id == kUnansweredJob) return head == kUnansweredMark;
  if (id < 0 || id > INT32_MAX) return false;
  return head.empty() || head == kCutMark || head == kSendingMark;
}

bool PartSentKept(std::string_view mark) { return sendingMark(mark) || unansweredPart(mark); }

bool EarlierReadsKept(std::string_view kind, int64_t id, std::string_view mark) {
  if (!KnownKept(kind, id, mark)) return false;
  if (id == 0 || kind == model::kKindSystem) return true;
  std::string_view head;
  (void)markWords(mark, head);
  if (id == kUnansweredJob) return unansweredTook(mark) && unansweredUser(mark) == kUser;
  return head != kSendingMark;
}

}  // namespace tarnwick::printers
