// Printers on USB reached by IPP over USB. The ipp-usb bridge of this machine
// offers each connected USB printer's IPP service on a loopback port from
// 60000 to 60015; which printer gets which port can change when printers are
// plugged in or the machine restarts, so a printer is stored with its IPP
// identity and found again by it before every use.
//
// IPP identities, strongest first:
//   urn:uuid:<lower-case UUID>     from printer-uuid                 strong
//   sn:<serial>                    SN of the device id, unescaped     strong
//   ieee1284:<mfg>;<mdl>           MFG and MDL of the device id       weak
//   mm:<make-and-model>            printer-make-and-model             weak
// mfg, mdl and make-and-model are escaped as URL query text: A-Z a-z 0-9
// - . _ ~ stay, a space becomes "+", every other byte %XX (upper-case hex).
//
// Every function here runs on the calling thread and may be called from any
// number of threads at once; ResolveUSBIPP and the backend share nothing but
// the IPP client.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/printers/backend.h"
#include "internal/printers/busy.h"
#include "internal/printers/ipp.h"

namespace tarnwick::printers {

// The loopback ports of IPP over USB, ascending.
inline constexpr std::array<int, 16> ippUSBPorts = {60000, 60001, 60002, 60003, 60004, 60005,
                                                    60006, 60007, 60008, 60009, 60010, 60011,
                                                    60012, 60013, 60014, 60015};

// The identity of a printer found through IPP over USB; empty when the
// printer gives nothing to build one from.
[[nodiscard]] std::string IPPIdent(const Info& info);
// Whether a stored IPP identity is acceptable (at most 1024 bytes, one of the
// four forms).
[[nodiscard]] bool ValidIPPIdent(std::string_view ident);
// Whether an identity cannot tell two printers of the same model apart.
[[nodiscard]] bool WeakIPPIdent(std::string_view ident);
// Whether port is one of ippUSBPorts.
[[nodiscard]] bool IsIPPUSBPort(int64_t port);

// Whether the printer that answered with info is the one ident names.
[[nodiscard]] bool identMatches(std::string_view ident, const Info& info);

// The address where the printer of this identity answers now: the stored
// URI, or the same URI on another of ippUSBPorts. Each candidate is asked
// with Identify under a limit of 5 seconds. A strong identity returns the
// first match; a weak one must match exactly one candidate. Errors:
//   "printers: this USB printer has no stored identity; add it again from “Printers found”"
//   "printers: N identical USB printers without serial numbers match <ident>: unplug all but one of
//   them" "printers: the USB printer <ident> is not connected (not found on ipp-usb)"
// the URI parser's error, or the context's error when it ends between probes.
// Asks through IPPClient::Default().
[[nodiscard]] base::Result<std::string> ResolveUSBIPP(const base::Context& ctx,
                                                      const std::string& storedURI,
                                                      const std::string& ident);
// ResolveUSBIPP through the given client.
[[nodiscard]] base::Result<std::string> resolveUSBIPP(IPPClient& client, const base::Context& ctx,
                                                      const std::string& storedURI,
                                                      const std::string& ident);

// The backend of printers of kind usb-ipp: resolves the printer's address
// again, then prints to it as an ipp printer. Ready resolves it once for
// the backend's life and then asks the state there.
class usbIPPBackend final : public Backend, public StateReporter {
 public:
  usbIPPBackend(std::string uri, std::string ident, IPPClient* client = nullptr)
      : uri_(std::move(uri)), ident_(std::move(ident)), client_(client) {}
  [[nodiscard]] base::Status Print(const base::Context& ctx, const Doc& doc) override;
  [[nodiscard]] bool Streams() const override { return true; }
  // Asks the printer at its address now, as an ipp printer is asked.
  [[nodiscard]] base::Result<Resumed> Resume(const base::Context& ctx,
                                             const KeptJob& kept) override;
  [[nodiscard]] base::Status Withdraw(const base::Context& ctx, int64_t id) override;
  [[nodiscard]] base::Status WithdrawKept(const base::Context& ctx, const KeptJob& kept) override;
  [[nodiscard]] base::Result<bool> Ready(const base::Context& ctx) override;
  [[nodiscard]] base::Result<Condition> StateOf(const base::Context& ctx) override;

 private:
  std::string uri_;
  std::string ident_;
  IPPClient* client_;
  std::string readyAt_;  // the address Ready resolved, empty before
};

}  // namespace tarnwick::printers
