// Internal to the package (and its tests): the steps of the IPP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ippwire/ippwire.h"
#include "internal/model/printer.h"
#include "internal/printers/backend.h"
#include "internal/printers/busy.h"
#include "internal/printers/ipp.h"

namespace tarnwick::printers {

// The backend of printers of kind ipp: one Print-Job per attempt; Ready asks
// the printer's state.
class ippBackend final : public Backend, public StateReporter {
 public:
  // client: nullptr for IPPClient::Default().
  explicit ippBackend(std::string uri, IPPClient* client = nullptr)
      : uri_(std::move(uri)), client_(client) {}
  [[nodiscard]] base::Status Print(const base::Context& ctx, const Doc& doc) override;
  [[nodiscard]] base::Result<Resumed> Resume(const base::Context& ctx, int64_t id) override;
  [[nodiscard]] base::Status Withdraw(const base::Context& ctx, int64_t id) override;
  [[nodiscard]] base::Result<bool> Ready(const base::Context& ctx) override;
  [[nodiscard]] const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
  IPPClient* client_;
};

// A request of IPP 2.0 with a random odd request id and the operation
// attributes charset, language, printer-uri (uri as given), user name, then
// extra in order.
[[nodiscard]] base::Result<ippwire::Message> newRequest(uint16_t op, std::string_view uri,
                                                        std::vector<ippwire::Attribute> extra);
// The http (ipp) or https (ipps) address of uri, ":631" added when it names
// no port.
[[nodiscard]] base::Result<std::string> httpURL(std::string_view uri);
// The first integer or enum value of the first attribute named name in
// group; 0 when there is none.
[[nodiscard]] int32_t intValue(const ippwire::Message& answer, uint8_t group,
                               std::string_view name);
// An attribute with one value of tag per text.
[[nodiscard]] ippwire::Attribute strAttr(std::string name, uint8_t tag,
                                         const std::vector<std::string>& texts);
// The text values of the first attribute named name in a printer-attributes
// group; values of other kinds are skipped.
[[nodiscard]] std::vector<std::string> stringValues(const ippwire::Message& answer,
                                                    std::string_view name);
[[nodiscard]] model::Caps capsFrom(const ippwire::Message& answer);
[[nodiscard]] std::string sheetBack(const ippwire::Message& answer);
[[nodiscard]] std::vector<int64_t> resolutions(const ippwire::Message& answer);
// The name of an IPP error status (0x0400-0x0412, 0x0500-0x0509), else "".
[[nodiscard]] std::string_view ippStatusName(uint16_t code);
// s cut to at most n bytes at the start of a UTF-8 character.
[[nodiscard]] std::string_view cutUTF8(std::string_view s, size_t n);

// The job name sent for a title (cut to 255 bytes, "Tarnwick job" when empty).
[[nodiscard]] std::string jobName(std::string_view title);
// The Print-Job request for doc.
[[nodiscard]] base::Result<ippwire::Message> printRequest(std::string_view uri, const Doc& doc);

}  // namespace tarnwick::printers
