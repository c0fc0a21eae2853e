/*
 * Works out which address to ask for a server's health, and asks it. HealthAddr turns an admin
 * listen address into one that can be dialled and hands it to ValidHealthAddr, which accepts only
 * IP literals of this machine and otherwise falls back to kDefaultHealthAddr. Both rest on
 * parseIP, which brings different spellings of an address to one form, so that comparing texts or
 * bytes is enough. The probe from HealthCheck does not validate its address; a caller has to pass
 * it through ValidHealthAddr first.
 */
#include "internal/update/health.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "internal/http/client.h"
#include "internal/http/status.h"
#include "internal/net/addr.h"

namespace tarnwick::update {

namespace {

constexpr int64_t kBodyLimit = 4096;

// Decodes the first JSON value of body as the health answer. Like a stream
// decoder, it ignores what follows a complete value; a value cut off at the
// limit does not decode.
base::Result<std::pair<std::string, std::string>> decodeAnswer(const std::string& body) {
  nlohmann::json j;
  // Extraction from a stream stops after one value, whereas json::parse would refuse trailing
  // text. Malformed or empty input throws, and the exception becomes an ordinary error here.
  std::istringstream in(body);
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
  std::string status, version;
  // A bare null decodes to an empty status and version, which HealthCheck then refuses because the
  // status is not "ok".
  if (j.is_null()) return std::pair{status, version};
  if (!j.is_object())
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into a health answer", j.type_name())));
  // A missing or null field leaves out empty and is no error; a value of another type is one.
  auto field = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string())
      return base::Fail(base::NewError(fmt::format(
          "json: cannot unmarshal {} into the health answer's field {}", it->type_name(), key)));
    out = it->get<std::string>();
    return base::Ok();
  };
  TW_RETURN_IF_ERROR(field("status", status));
  TW_RETURN_IF_ERROR(field("version", version));
  return std::pair{status, version};
}

// An IP literal in canonical text (IPv4-mapped IPv6 as IPv4), with its
// family, or nothing when text is no literal (a zone is refused too).
struct IP {
  int family = 0;
  // Network byte order. For AF_INET only the first 4 bytes count; after a mapped address was
  // shortened, the rest still holds old bytes and must not be compared.
  unsigned char b[16]{};
  std::string text;
};

std::optional<IP> parseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.b) == 1) {
    ip.family = AF_INET;
  } else if (::inet_pton(AF_INET6, s.c_str(), ip.b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b, mapped, 12) == 0) {
      std::memmove(ip.b, ip.b + 12, 4);
      ip.family = AF_INET;
    } else {
      ip.family = AF_INET6;
    }
  } else {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(ip.family, ip.b, buf, sizeof buf);
  ip.text = buf;
  return ip;
}

bool isLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.b[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, one, 16) == 0;
}

bool localAddress(std::string_view text) {
  auto want = parseIP(text);
  if (!want) return false;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, the address counts as not local, so the caller falls
  // back to the default.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                  sizeof buf);
    } else {
      continue;
    }
    // The interface's address goes through parseIP like the wanted one, so both texts are in the
    // same canonical form.
    auto got = parseIP(buf);
    found = got && got->text == want->text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::function<bool(std::string_view ip)> isLocalAddress = localAddress;

std::string ValidHealthAddr(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return kDefaultHealthAddr;
  const auto& [host, port] = *hp;
  // Five digits at most keep n at or below 99999, so the sum cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return kDefaultHealthAddr;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return kDefaultHealthAddr;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return kDefaultHealthAddr;
  if (host.find('%') != std::string::npos) return kDefaultHealthAddr;
  auto ip = parseIP(host);
  if (!ip) return kDefaultHealthAddr;
  if (!isLoopback(*ip) && !isLocalAddress(ip->text)) return kDefaultHealthAddr;
  return net::JoinHostPort(ip->text, port);
}

std::string HealthAddr(std::string_view adminAddr) {
  auto hp = net::SplitHostPort(adminAddr);
  if (!hp) return kDefaultHealthAddr;
  std::string host = hp->first;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (auto ip = parseIP(host); ip) {
    static const unsigned char zero[16] = {};
    if (std::memcmp(ip->b, zero, ip->family == AF_INET ? 4 : 16) == 0) host = "127.0.0.1";
  }
  return ValidHealthAddr(net::JoinHostPort(host, hp->second));
}

HealthProbe HealthCheck() {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(3);
  opts.redirects = http::RedirectMode::kNone;
  http::Client client(opts);
  return [client](const base::Context& ctx, std::string_view addr) -> base::Result<std::string> {
    // Transport errors are passed on unwrapped, so that callers can still test them for a timeout,
    // a refusal or a cancellation.
    TW_ASSIGN_OR_RETURN(http::Response resp,
                        client.Get(ctx, fmt::format("http://{}/healthz", addr)));
    // The response closes its body on every way out.
    if (resp.statusCode != http::kStatusOK)
      return base::Fail(base::NewError(fmt::format("/healthz: {}", resp.status)));
    // A longer body is cut here, so an object that does not end within the limit fails to decode.
    auto body = resp.ReadBody(kBodyLimit);
    if (!body) return base::Failf("/healthz: {}", body.error());
    auto answer = decodeAnswer(*body);
    if (!answer) return base::Failf("/healthz: {}", answer.error());
    if (answer->first != "ok")
      return base::Fail(base::NewError("/healthz: status " + answer->first));
    // Empty when a healthy server gave no version; a caller that compares versions must expect
    // that.
    return answer->second;
  };
}

}  // namespace tarnwick::update
