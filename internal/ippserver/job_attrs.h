// Job attributes, IPP job states and the selection of attributes by a
// request's requested-attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/ippserver/service.h"
#include "internal/ippwire/message.h"
#include "internal/model/job.h"

namespace tarnwick::ippserver {

// An IPP job-state (3 pending, 5 processing, 7 canceled, 8 aborted,
// 9 completed) and its one job-state-reasons keyword.
struct IPPJobState {
  int32_t State = 3;
  std::string_view Reason;  // a static text
};

// The IPP state of a stored job's state and error text (compared byte for
// byte): done 9, failed with "canceled" 7, other failed 8, printing 5,
// everything else 3.
[[nodiscard]] IPPJobState ippJobState(std::string_view state, std::string_view error);

// printerURI + "/" + the id in decimal (all 64 bits).
[[nodiscard]] std::string jobURI(std::string_view printerURI, int64_t id);

// The attributes of one job, 16 to 21 of them in a fixed order. userName is
// the requesting device's name ("tarnwick" when empty); now is the request's
// time; lang ("en", "ar" or "tr", see messageLang) is the language of the
// job-state-message (job_message.h); printer is what its printer says of
// itself now, for a job that waits for it (nullptr: nothing known). Pure;
// never fails.
[[nodiscard]] std::vector<ippwire::Attribute> jobAttrs(std::string_view printerURI,
                                                       std::string_view userName, base::Time now,
                                                       const model::Job& job,
                                                       std::string_view lang = "en",
                                                       const PrinterCondition* printer = nullptr);

// Whether name belongs to the job-template group (the endings -default,
// -supported, -ready, -database, and the job template attribute names).
[[nodiscard]] bool isTemplate(std::string_view name);

// The attributes selected by requested (the text values of
// requested-attributes in request order; nullopt when the request had no
// such attribute, which selects everything). "all", "job-description" and
// "printer-description" select everything; "job-template" adds every
// isTemplate name; other names are matched exactly. The result keeps the
// attributes' own order; unknown names are passed over.
[[nodiscard]] std::vector<ippwire::Attribute> filter(
    std::vector<ippwire::Attribute> attrs,
    const std::optional<std::vector<std::string>>& requested);

}  // namespace tarnwick::ippserver
