/*
 * Browses through an Avahi client on a poll loop of its own and gathers answers until the context
 * ends. Each new announcement starts a resolver, and the resolvers' answers are merged into one
 * record per instance in the shared Browse state. The Avahi callbacks run on the calling thread,
 * so that state needs no lock; only the wake-up at the context's end takes one. Services are
 * handed over after the loop, so a browse that failed delivers none.
 */
#include "internal/platform/dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace tarnwick::platform {

namespace {

// Resolutions of one instance are gathered under its name, type and domain:
// the daemon reports it once per interface and address family.
struct Instance {
  DNSSDService svc;
  // The families are kept apart until the end, so that IPv4 comes first whatever order the answers
  // arrive in.
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};

struct Browse {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::vector<AvahiServiceResolver*> resolvers;
  // Maps name, type and domain to a position in found; a position stays valid when the vector
  // grows, where a pointer would not.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  std::vector<Instance> found;
  base::Error failure;         // set when the daemon fails us mid-browse
  size_t maxInstances = 4096;  // a flood of announcements cannot grow memory without end

  // The order matters: freeing the client also frees the browsers and resolvers made on it, so
  // they must go before it, and the client needs the poll object until it is gone itself.
  ~Browse() {
    for (auto* r : resolvers)
      if (r) avahi_service_resolver_free(r);
    if (browser) avahi_service_browser_free(browser);
    if (client) avahi_client_free(client);
    if (poll) avahi_simple_poll_free(poll);
  }
};

std::string addressText(const AvahiAddress* a, AvahiIfIndex iface) {
  char buf[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(buf, sizeof buf, a);
  std::string s = buf;
  // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so fe80
  // to febf pass and fec0 does not.
  if (a->proto == AVAHI_PROTO_INET6 && a->data.ipv6.address[0] == 0xfe &&
      (a->data.ipv6.address[1] & 0xc0) == 0x80) {
    // A link-local address is only dialable with its interface.
    char name[IF_NAMESIZE] = {};
    if (iface >= 0 && if_indextoname(static_cast<unsigned>(iface), name) != nullptr) {
      s += "%";
      s += name;
    } else {
      // An interface without a name, perhaps just removed, gives its number as the zone, as in
      // "fe80::1%3".
      s += "%" + std::to_string(iface);
    }
  }
  return s;
}

void onResolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent ev,
                const char* name, const char* type, const char* domain, const char* host,
                const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                void* user) {
  auto* b = static_cast<Browse*>(user);
  // A resolver that fails is passed over without ending the browse; the same instance may still
  // resolve on another interface or family.
  if (ev != AVAHI_RESOLVER_FOUND || name == nullptr || type == nullptr || domain == nullptr ||
      a == nullptr)
    return;
  (void)r;
  auto key = std::make_tuple(std::string(name), std::string(type), std::string(domain));
  auto it = b->index.find(key);
  if (it == b->index.end()) {
    // The cap stops new instances only; those already known go on collecting addresses.
    if (b->found.size() >= b->maxInstances) return;
    // The position is taken before the record is appended, so it is the one push_back fills below.
    it = b->index.emplace(key, b->found.size()).first;
    // Host, port and TXT strings come from the first answer; later answers for the same instance
    // add addresses only.
    Instance in;
    in.svc.Instance = name;
    in.svc.Host = host ? host : "";
    if (!in.svc.Host.empty() && in.svc.Host.back() != '.') in.svc.Host += '.';
    in.svc.Port = port;
    for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
      // Copied by length, because a TXT string may hold zero bytes.
      in.svc.Text.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                               avahi_string_list_get_size(l));
    }
    b->found.push_back(std::move(in));
  }
  Instance& in = b->found[it->second];
  std::string ip = addressText(a, iface);
  auto& list = a->proto == AVAHI_PROTO_INET ? in.v4 : in.v6;
  // The same address seen on two interfaces is kept once, but link-local ones differ by zone and
  // both stay. Each family holds at most 16.
  if (std::find(list.begin(), list.end(), ip) == list.end() && list.size() < 16) list.push_back(ip);
}

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent ev,
              const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
              void* user) {
  auto* b = static_cast<Browse*>(user);
  switch (ev) {
    case AVAHI_BROWSER_NEW: {
      // Resolvers stay in the list until the browse ends, so this bounds all that one browse ever
      // starts.
      if (b->resolvers.size() >= b->maxInstances) return;
      // The family serves both for the query and for the address wanted, so an instance announced
      // over IPv4 and IPv6 gets two resolvers, whose answers meet again in onResolved.
      auto* r = avahi_service_resolver_new(b->client, iface, proto, name, type, domain, proto,
                                           static_cast<AvahiLookupFlags>(0), onResolved, b);
      if (r) b->resolvers.push_back(r);
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      b->failure = base::Errorf("platform: browse DNS-SD: {}",
                                avahi_strerror(avahi_client_errno(b->client)));
      avahi_simple_poll_quit(b->poll);
      break;
    default:
      break;
  }
}

void onClient(AvahiClient* c, AvahiClientState state, void* user) {
  auto* b = static_cast<Browse*>(user);
  if (state == AVAHI_CLIENT_FAILURE) {
    // Avahi may call this from inside avahi_client_new, before b->client is set, so the error is
    // read through c.
    b->failure = base::Errorf("platform: mDNS daemon: {}", avahi_strerror(avahi_client_errno(c)));
    if (b->poll) avahi_simple_poll_quit(b->poll);
  }
}

}  // namespace

base::Status BrowseDNSSD(const base::Context& ctx, const std::string& type,
                         const std::string& domain,
                         const std::function<void(DNSSDService)>& onService) {
  auto b = std::make_unique<Browse>();
  b->poll = avahi_simple_poll_new();
  if (!b->poll) return base::Fail(base::NewError("platform: browse DNS-SD: out of memory"));
  int err = 0;
  b->client = avahi_client_new(avahi_simple_poll_get(b->poll), static_cast<AvahiClientFlags>(0),
                               onClient, b.get(), &err);
  if (!b->client) {
    // An unreachable system bus counts as no daemon too, since Avahi can only be asked over it.
    if (err == AVAHI_ERR_NO_DAEMON || err == AVAHI_ERR_DBUS_ERROR)
      return base::Fail(base::Errorf("{}: {}", ErrNoDNSSDDaemon, avahi_strerror(err)));
    return base::Failf("platform: mDNS daemon: {}", avahi_strerror(err));
  }
  b->browser = avahi_service_browser_new(b->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         type.c_str(), domain.c_str(),
                                         static_cast<AvahiLookupFlags>(0), onBrowse, b.get());
  if (!b->browser)
    return base::Failf("platform: browse DNS-SD {}: {}", type,
                       avahi_strerror(avahi_client_errno(b->client)));

  // The end of ctx wakes the poll loop; the wake-up is safe from any thread.
  std::mutex mu;  // guards poll against the wake-up after the loop ended
  bool looping = true;
  AvahiSimplePoll* poll = b->poll;
  auto stop = base::AfterFunc(ctx, [&] {
    std::lock_guard<std::mutex> lock(mu);
    if (looping) avahi_simple_poll_wakeup(poll);
  });
  while (!ctx.Done() && !b->failure) {
    // A bounded sleep as well, so a lost wake-up costs at most this long.
    if (avahi_simple_poll_iterate(b->poll, 200) != 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    looping = false;
  }
  (void)stop();
  if (b->failure) return base::Fail(b->failure);
  for (auto& in : b->found) {
    in.svc.IPs = std::move(in.v4);
    in.svc.IPs.insert(in.svc.IPs.end(), in.v6.begin(), in.v6.end());
    onService(std::move(in.svc));
  }
  return {};
}

}  // namespace tarnwick::platform
