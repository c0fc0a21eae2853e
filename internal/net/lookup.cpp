#include "internal/net/lookup.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

namespace tarnwick::net {

namespace {

using namespace std::chrono_literals;

// How often a waiting lookup looks at its context: the asynchronous
// resolver wakes its waiters only when a lookup completes.
constexpr auto kCheckEvery = 20ms;

// One asynchronous lookup: the control block and everything it points to,
// which must stay in place until the resolver is done with it.
struct pendingLookup {
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb cb{};

  ~pendingLookup() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

// Lookups whose callers stopped waiting, kept until the resolver has
// finished them. Guarded by abandonedMu.
std::mutex abandonedMu;
std::vector<std::unique_ptr<pendingLookup>> abandoned;

void reapAbandoned() {
  std::vector<std::unique_ptr<pendingLookup>> done;
  {
    std::lock_guard lock(abandonedMu);
    for (auto it = abandoned.begin(); it != abandoned.end();) {
      // The resolver writes the result before it stops touching the block.
      if (gai_error(&(*it)->cb) != EAI_INPROGRESS) {
        done.push_back(std::move(*it));
        it = abandoned.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void abandon(std::unique_ptr<pendingLookup> l) {
  // Not yet started: it is taken off the resolver's queue and can go now.
  if (gai_cancel(&l->cb) != EAI_NOTCANCELED) return;
  std::lock_guard lock(abandonedMu);
  abandoned.push_back(std::move(l));
}

}  // namespace

LookupResult LookupAddrInfo(const base::Context& ctx, const std::string& host,
                            const std::string& port, const addrinfo& hints) {
  LookupResult out;
  if (base::Error err = ctx.Err()) {
    out.ctxErr = err;
    return out;
  }
  // Addresses written as numbers need no resolver.
  {
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &numeric, &res) == 0) {
      out.list.reset(res);
      return out;
    }
    if (host.empty()) {
      // A passive or local lookup without a name never asks a server.
      out.rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
      out.errnum = errno;
      out.list.reset(res);
      return out;
    }
  }

  reapAbandoned();
  auto l = std::make_unique<pendingLookup>();
  l->name = host;
  l->service = port;
  l->hints = hints;
  l->cb.ar_name = l->name.c_str();
  l->cb.ar_service = l->service.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    out.rc = rc;
    out.errnum = errno;
    return out;
  }
  for (;;) {
    int rc = gai_error(&l->cb);
    if (rc != EAI_INPROGRESS) {
      out.rc = rc;
      out.errnum = errno;
      if (rc == 0) {
        out.list.reset(l->cb.ar_result);
        l->cb.ar_result = nullptr;
      }
      return out;
    }
    if (base::Error err = ctx.Err()) {
      out.ctxErr = err;
      abandon(std::move(l));
      return out;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckEvery);
    if (auto left = ctx.Remaining())
      wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(*left),
                        std::chrono::nanoseconds(1ms), wait);
    timespec ts{0, static_cast<long>(wait.count())};
    (void)gai_suspend(list, 1, &ts);
  }
}

}  // namespace tarnwick::net
