// The serve command: runs the server until it is stopped.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/tarnwick/logging.h"
#include "cmd/tarnwick/rlimit.h"
#include "cmd/tarnwick/run.h"
#include "cmd/tarnwick/signals.h"
#include "internal/app/app.h"
#include "internal/base/context.h"
#include "internal/base/flag.h"
#include "internal/base/log.h"
#include "internal/net/tls.h"
#include "internal/service/run.h"
#include "internal/update/client.h"

namespace tarnwick::cmd {

namespace {

// Each idle client costs descriptors; the usual soft limit runs out long
// before the connection limits do.
void raiseFileLimit() {
  if (auto lim = RaiseOpenFileLimit()) {
    base::log::Debug("tarnwick: open file limit",
                     {{"before", lim->before}, {"soft", lim->soft}, {"hard", lim->hard}});
  } else {
    base::log::Warn("tarnwick: open file limit not raised", {{"err", lim.error()}});
  }
}

// A thread of each connection allocates in an arena of its own, up to eight
// a core, and the allocator keeps what a flood of connections left in each:
// a few arenas serve a print server's load and give memory back.
void boundArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

int serve(const std::vector<std::string>& args) {
  base::FlagSet fs("serve", base::log::Stderr());
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  std::string* adminAddr = fs.String("admin-addr", app::kDefaultAdminAddr, "LAN admin UI address");
  std::string* httpAddr =
      fs.String("http-addr", app::kDefaultHTTPAddr, "ACME HTTP-01 challenge address");
  std::string* relayAddr = fs.String("relay-addr", app::kDefaultRelayAddr,
                                     "Tarnwick relay tunnel endpoint (relay access mode)");
  std::string* updateURL =
      fs.String("update-url", update::kDefaultBaseURL, "Tarnwick release manifests (signed)");
  if (!fs.Parse(args)) return 2;

  app::Options opts;
  opts.AdminAddr = *adminAddr;
  opts.HTTPAddr = *httpAddr;
  opts.RelayAddr = *relayAddr;
  opts.UpdateURL = *updateURL;
  // For tests only: another ACME authority and the roots of its HTTPS.
  if (const char* dir = std::getenv("TARNWICK_ACME_DIRECTORY"); dir != nullptr && *dir != '\0')
    opts.ACMEDirectoryOverride = dir;
  if (const char* ca = std::getenv("TARNWICK_ACME_CA_FILE"); ca != nullptr && *ca != '\0') {
    std::ifstream in(ca);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
      setupLogging(base::log::Stderr());
      base::log::Error("tarnwick: serve failed",
                       {{"err", fmt::format("read TARNWICK_ACME_CA_FILE {}: cannot read it", ca)}});
      return 1;
    }
    opts.ACMERootsPEM = pem.str();
  }
  // For tests only: shorter bounds on request bodies that make no progress.
  if (const char* d = std::getenv("TARNWICK_TEST_BODY_STALL"); d != nullptr && *d != '\0') {
    if (auto v = base::ParseDuration(d)) opts.BodyStall = *v;
  }
  // For tests only: a test relay's domain and the roots of its TLS.
  if (const char* d = std::getenv("TARNWICK_RELAY_DOMAIN"); d != nullptr && *d != '\0')
    opts.RelayDomain = d;
  if (const char* ca = std::getenv("TARNWICK_RELAY_CA_FILE"); ca != nullptr && *ca != '\0') {
    std::ifstream in(ca);
    std::stringstream pem;
    pem << in.rdbuf();
    auto pool = std::make_shared<net::CertPool>();
    if (!in || pem.str().empty() || !pool->AppendPEM(pem.str())) {
      setupLogging(base::log::Stderr());
      base::log::Error(
          "tarnwick: serve failed",
          {{"err", fmt::format("read TARNWICK_RELAY_CA_FILE {}: no certificates", ca)}});
      return 1;
    }
    opts.RelayRoots = pool;
  }

  boundArenas();
  // A peer that goes away must fail the write to it, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (service::IsWindowsService()) {
    ServiceLog sl = serviceLog();
    setupLogging(*sl.writer);
    raiseFileLimit();
    base::Status st = service::RunWindowsService(
        [&](const base::Context& ctx) { return app::Run(ctx, *data, opts); });
    int code = 0;
    if (!st) {
      base::log::Error("tarnwick: serve failed", {{"err", st.error()}});
      code = 1;
    }
    sl.close();
    // A server still finishing after the stop bound must not hold the
    // process, and must not meet the destructors of what it still uses.
    std::_Exit(code);
  }

  setupLogging(base::log::Stderr());
  raiseFileLimit();
  base::Status st;
  {
    SignalContext sig;
    st = app::Run(sig.ctx(), *data, opts);
  }
  if (!st) {
    base::log::Error("tarnwick: serve failed", {{"err", st.error()}});
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::cmd
