// The steps of a discovery scan, shared by its files and their tests.
// Every function keeps no state between calls and may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/found.h"

namespace tarnwick::discovery {

// ---- connections (dial.cpp)
// The plain dialer: TCP through net::Dial; "udp" gives a Conn bound to one
// numeric peer (datagrams from anyone else are dropped).
[[nodiscard]] base::Result<std::unique_ptr<net::Conn>> plainDial(const base::Context& ctx,
                                                                 const std::string& network,
                                                                 const std::string& address);
// host ":" port, an IPv6 host in brackets.
[[nodiscard]] std::string joinHostPort(std::string_view host, int port);
// The system resolver (getaddrinfo_a), bounded by ctx.
[[nodiscard]] base::Result<std::vector<std::string>> systemLookup(const base::Context& ctx,
                                                                  const std::string& host);
// Whether s is an IPv6 link-local literal (fe80::/10), with or without zone.
[[nodiscard]] bool isLinkLocal6(std::string_view s);
// Whether s is an IPv6 link-local literal that names no zone: such an
// address cannot be dialled and never goes into a URI.
[[nodiscard]] bool isZonelessLinkLocal(std::string_view s);
// An IP literal (IPv4, IPv6, IPv6 with a zone).
[[nodiscard]] bool isIPLiteral(std::string_view s);
// The host part of a URI authority: an IPv6 literal in brackets with its zone
// written "%25zone" as URIs require.
[[nodiscard]] std::string uriHost(std::string_view host);

// ---- the machine's print queues (run.cpp)
// The entries of the queue source: queues on hidden ports are left out.
[[nodiscard]] std::vector<Found> systemFound(const std::vector<printers::SystemPrinter>& queues);

// ---- mDNS (mdns.cpp)
inline constexpr std::string_view kServiceTypes[] = {"_ipps._tcp", "_ipp._tcp",
                                                     "_pdl-datastream._tcp"};
// Logged once per process, at info level, when no mDNS daemon runs.
inline constexpr std::string_view kNoDaemonMsg =
    "discovery: no mDNS daemon runs; printers are not looked for over mDNS";
[[nodiscard]] std::atomic<bool>& noDaemonLogged();
// Set by each browse: no mDNS daemon answered (see MDNSOff).
[[nodiscard]] std::atomic<bool>& mdnsOff();
[[nodiscard]] std::pair<std::vector<Found>, base::Error> browseAll(const base::Context& ctx,
                                                                   const Options& opts);
[[nodiscard]] std::pair<std::vector<entry>, base::Error> zeroconfBrowse(const base::Context& ctx,
                                                                        const std::string& service,
                                                                        base::Duration wait);
[[nodiscard]] std::optional<Found> fromEntry(const entry& e);
[[nodiscard]] std::string txtValue(const std::vector<std::string>& txt, std::string_view key);
// The record with its host name replaced by an address; none when the name
// turns out to be on this machine (a loopback address) and the record is not
// an IPP-over-USB printer.
[[nodiscard]] std::optional<Found> resolveHost(const base::Context& ctx, const Options& opts,
                                               Found f);

// ---- subnet scan (scan.cpp)
[[nodiscard]] base::Result<std::vector<Prefix>> hostPrefixes();
[[nodiscard]] std::vector<std::string> scanTargets(const std::vector<Prefix>& prefixes);
[[nodiscard]] std::vector<Found> scanHosts(const base::Context& ctx,
                                           const std::vector<std::string>& targets,
                                           const Options& opts);
[[nodiscard]] std::vector<Found> identifyHost(const base::Context& ctx, const std::string& host,
                                              const std::vector<int>& open, const Options& opts);

// ---- identification (identify.cpp)
[[nodiscard]] std::optional<Found> identifyIPP(const base::Context& ctx, const std::string& host,
                                               int port, const std::string& conn,
                                               const std::string& source, const Options& opts);
[[nodiscard]] std::pair<std::string, std::string> splitMakeModel(std::string_view mm);
[[nodiscard]] std::optional<Found> identifyRaw(const base::Context& ctx, const std::string& host,
                                               int port, const Options& opts);
// The cleaned title of http://host:port/, or empty.
[[nodiscard]] std::string httpPageTitle(const base::Context& ctx, const std::string& host, int port,
                                        const Options& opts);
// The first <title> of an HTML text, references resolved and cleaned.
[[nodiscard]] std::string pageTitle(std::string_view html);
[[nodiscard]] std::string unescapeHTML(std::string_view s);
[[nodiscard]] std::string cleanText(std::string_view s);
[[nodiscard]] bool looksZebra(std::string_view s);
[[nodiscard]] bool isZebra(std::string_view make);
[[nodiscard]] bool looksNonPrinter(std::string_view s);
[[nodiscard]] std::string queryHI(const base::Context& ctx, const std::string& addr,
                                  const Options& opts);
[[nodiscard]] std::optional<std::string> parseHI(std::string_view reply);

// ---- SNMP (snmp.cpp)
inline const base::Error ErrBadBER = base::NewError("snmp: bad BER");
inline const base::Error ErrOtherRequest = base::NewError("snmp: answer to another request");
inline constexpr std::string_view kOIDSysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view kOIDDevDescr = "1.3.6.1.2.1.25.3.2.1.3.1";

struct TLV {
  uint8_t tag = 0;
  std::string_view content;
  std::string_view rest;
};
[[nodiscard]] base::Result<TLV> parseTLV(std::string_view in);
[[nodiscard]] std::string encodeOID(std::string_view oid);
[[nodiscard]] std::string decodeOID(std::string_view content);
[[nodiscard]] std::string encodeRequestID(uint32_t id);
[[nodiscard]] std::string snmpGetRequest(std::string_view community, uint32_t id,
                                         const std::vector<std::string>& oids);
[[nodiscard]] base::Result<std::map<std::string, std::string>> parseSNMPResponse(
    std::string_view datagram, uint32_t id);
// Device description, system description; both empty when the host is silent.
[[nodiscard]] std::pair<std::string, std::string> snmpDescr(const base::Context& ctx,
                                                            const std::string& host,
                                                            const Options& opts);

// ---- scan and merge (run.cpp)
[[nodiscard]] std::vector<Found> merge(std::vector<Found> fs);

}  // namespace tarnwick::discovery
