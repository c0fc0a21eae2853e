// bench-ippserver: Get-Printer-Attributes requests per second, answered by
// the print service on the real HTTP server over kept-alive TLS connections
// on loopback, with a real store behind it; and the same request handled in
// process, without HTTP or TLS, for comparison.
//
//   bench-ippserver --benchmark_counters_tabular=true
//
// With --compare [N [ROUNDS [CLIENTS]]] it instead sets the whole `tarnwick
// serve` process beside ippeveprinter, run the same way in the same run: N
// (1500) Get-Printer-Attributes requests for "all" and "media-col-database"
// over one kept-alive TLS connection, ROUNDS (5) times, the two servers in
// turn. The figure that counts is the first line: ipptool as the client
// (one suite of N tests), and the CPU ticks (utime + stime from
// /proc/PID/stat: every thread, ended ones included) of each server's
// process added up over all rounds, with the ratio of each round and
// ipptool's wall time beside it.
//
// ipptool is a slow client (milliseconds of its own CPU per request, and
// it sends each body as a record of its own after the head), so each
// request meets a server that has gone to sleep: this is what a phone's
// print stack does too. A client that sends back to back keeps the server
// awake and its caches warm, and gives a ratio about twice as good that
// no real client sees. CLIENTS (a comma list; "all" for every one) adds
// such rows for study: "libcups" (a libcups client that keeps its
// connection and sends back to back), "paced" (libcups as ipptool and
// phones post: "Expect: 100-continue", then the body, 3 ms apart) and
// "service" (the print service on the HTTP server inside this process, as
// a third server beside the two). Those rows also give the server's CPU
// per request from its CPU clock (the median of the rounds), the kernel's
// share of it and the client's own CPU.
//
// It runs in a private network namespace of its own (root), with the D-Bus
// and Avahi daemons ippeveprinter needs; `tarnwick serve` has a store of
// one printer and one enrolled phone.
//
// Build it in a Release tree for figures that mean anything.
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/devices/service.h"
#include "internal/ippserver/test_service.h"
#include "internal/model/printer.h"
#include "internal/model/test_printer.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT

// One world and one server for the whole run.
struct Bench {
  LogCapture quiet;  // the service logs nothing on this road; keep stderr clean anyway
  World w;
  std::unique_ptr<TLSServer> srv;
  http::Handler h;
  std::string path, request;

  Bench() {
    h = New(w.deps(0, "127.0.0.1", 8443));
    srv = std::make_unique<TLSServer>(h);
    path = "/p/" + w.key + "/office";
    request = Req(ippwire::kGetPrinterAttributes).Bytes();
  }
  static Bench& Get() {
    static Bench b;
    return b;
  }
};

void BM_GetPrinterAttributesOverTLS(benchmark::State& state) {
  Bench& b = Bench::Get();
  auto c = Client::Dial(b.srv->addr());
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    auto a = c->Do("POST", b.path, b.request);
    if (!a || a->code != 200) {
      state.SkipWithError("request failed");
      return;
    }
    bytes += static_cast<int64_t>(a->body.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// One kept-alive connection per thread; the rate is the sum over threads.
BENCHMARK(BM_GetPrinterAttributesOverTLS)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

void BM_GetPrinterAttributesInProcess(benchmark::State& state) {
  Bench& b = Bench::Get();
  for (auto _ : state) {
    Answer a = CallHandler(b.h, "POST", b.path, b.request);
    if (a.code != 200) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(a.body.data());
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetPrinterAttributesInProcess)->UseRealTime();

// ---- --compare: the service against ippeveprinter, by the server's CPU ----

namespace tu = ::tarnwick::testutil;

// The CPU time (user + system, every thread, ended ones included) that the
// process has used so far, in nanoseconds; 0 for the bench itself.
int64_t cpuNanos(pid_t pid) {
  clockid_t clk = CLOCK_PROCESS_CPUTIME_ID;
  if (pid != 0 && clock_getcpuclockid(pid, &clk) != 0) return -1;
  timespec ts{};
  if (clock_gettime(clk, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One Get-Printer-Attributes for "all" and "media-col-database".
ipp_t* newRequest(const std::string& uri) {
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  static const char* const kNames[] = {"all", "media-col-database"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kNames);
  return req;
}

// --cups-client URI N [PAUSE_MS]: N requests on one TLS connection through
// libcups. Without a pause they are posted back to back without "Expect:
// 100-continue"; with one, as ipptool posts them (cupsSendRequest: the
// head with "Expect: 100-continue", then the body, then the wait for the
// answer), PAUSE_MS milliseconds apart. Prints the size of the last
// answer's attributes.
int cupsClient(const std::string& uri, int n, int pauseMs) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    std::fprintf(stderr, "cups-client: bad uri %s\n", uri.c_str());
    return 2;
  }
  http_t* http =
      httpConnect2(host, port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_ALWAYS, 1, 30000, nullptr);
  if (http == nullptr) {
    std::fprintf(stderr, "cups-client: connect %s: %s\n", uri.c_str(), cupsLastErrorString());
    return 1;
  }
  size_t size = 0;
  for (int i = 0; i < n && pauseMs > 0; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    ipp_t* req = newRequest(uri);
    http_status_t status = cupsSendRequest(http, req, resource, ippLength(req));
    ipp_t* resp = nullptr;
    if (status == HTTP_STATUS_CONTINUE || status == HTTP_STATUS_OK)
      resp = cupsGetResponse(http, resource);
    ippDelete(req);
    bool ok = resp != nullptr && ippGetStatusCode(resp) < 0x0100;
    if (resp) size = ippLength(resp);
    ippDelete(resp);
    if (!ok) {
      std::fprintf(stderr, "cups-client: paced request %d to %s failed: %s\n", i, uri.c_str(),
                   cupsLastErrorString());
      httpClose(http);
      return 1;
    }
  }
  for (int i = 0; i < n && pauseMs <= 0; i++) {
    ipp_t* req = newRequest(uri);
    httpClearFields(http);
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    httpSetLength(http, ippLength(req));
    bool ok = httpPost(http, resource) == 0;
    ipp_state_t st = IPP_STATE_IDLE;
    while (ok && (st = ippWrite(http, req)) != IPP_STATE_DATA) ok = st != IPP_STATE_ERROR;
    ippDelete(req);
    http_status_t status = HTTP_STATUS_ERROR;
    if (ok) {
      while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
      }
    }
    ok = ok && status == HTTP_STATUS_OK;
    ipp_t* resp = ippNew();
    while (ok && (st = ippRead(http, resp)) != IPP_STATE_DATA) ok = st != IPP_STATE_ERROR;
    ok = ok && ippGetStatusCode(resp) < 0x0100;
    size = ippLength(resp);
    ippDelete(resp);
    if (!ok) {
      std::fprintf(stderr, "cups-client: request %d to %s failed (HTTP %d)\n", i, uri.c_str(),
                   static_cast<int>(status));
      httpClose(http);
      return 1;
    }
    httpFlush(http);
  }
  httpClose(http);
  std::printf("%zu\n", size);
  return 0;
}

// An ipptool suite of n Get-Printer-Attributes tests, sent on one client.
std::string writeSuite(const std::string& dir, int n) {
  std::string path = dir + "/gpa-" + std::to_string(n) + ".test";
  std::ofstream f(path);
  for (int i = 0; i < n; i++) {
    f << "{ NAME \"gpa " << i << "\" OPERATION Get-Printer-Attributes\n"
      << "  GROUP operation-attributes-tag\n"
      << "  ATTR charset attributes-charset utf-8\n"
      << "  ATTR naturalLanguage attributes-natural-language en\n"
      << "  ATTR uri printer-uri $uri\n"
      << "  ATTR keyword requested-attributes all,media-col-database\n"
      << "  STATUS successful-ok }\n";
  }
  return path;
}

// utime and stime of the process from /proc/PID/stat, in clock ticks.
std::pair<int64_t, int64_t> procTimes(pid_t pid) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/stat")
                           : "/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t end = all.rfind(')');
  if (end == std::string::npos) return {-1, -1};
  std::istringstream rest(all.substr(end + 2));
  std::string field;
  int64_t ut = -1, st = -1;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) ut = std::stoll(field);
    if (i == 15) st = std::stoll(field);
  }
  return {ut, st};
}

// The client row that paces its requests as ipptool does, and its pause.
constexpr const char* kPaced = "paced";
constexpr int kPaceMs = 3;

struct Target {
  std::string name;
  std::string uri;
  pid_t pid;  // 0: served by this process
};

struct Run {
  double cpuPerRequest = -1;  // nanoseconds
  double wall = -1;           // milliseconds for all requests
  double systemShare = -1;    // of utime + stime, the part in the kernel
  int64_t ticks = -1;         // utime + stime from /proc/PID/stat over the run
  double clientCPU = -1;      // the client's own CPU per request, nanoseconds
};

// The CPU time of this process's waited-for children so far, nanoseconds.
int64_t childrenNanos() {
  rusage ru{};
  if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return -1;
  auto ns = [](const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_usec) * 1000;
  };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// One client run of n requests against t, with the server's CPU time.
Run runClient(const std::string& client, const Target& t, int n, const std::string& dir) {
  std::vector<std::string> argv;
  if (client == "ipptool") {
    argv = {"ipptool", "-T", "30", t.uri, writeSuite(dir, n)};
  } else {
    argv = {"/proc/self/exe", "--cups-client", t.uri, std::to_string(n),
            client == kPaced ? std::to_string(kPaceMs) : "0"};
  }
  // /proc/self/exe names the child itself once it runs: the same program.
  char self[4096] = {};
  if (client != "ipptool") {
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len > 0) argv[0] = std::string(self, static_cast<size_t>(len));
  }
  auto ticks = procTimes(t.pid);
  int64_t children = childrenNanos();
  int64_t before = cpuNanos(t.pid);
  auto start = std::chrono::steady_clock::now();
  tu::ProcessResult res = tu::RunProcess(argv, "", std::chrono::minutes(5));
  auto wall = std::chrono::steady_clock::now() - start;
  int64_t after = cpuNanos(t.pid);
  auto ticksAfter = procTimes(t.pid);
  Run r;
  if (res.exitCode != 0 || before < 0 || after < 0) {
    std::fprintf(stderr, "%s against %s failed (exit %d):\n%s\n", client.c_str(), t.name.c_str(),
                 res.exitCode,
                 res.out.substr(res.out.size() > 2000 ? res.out.size() - 2000 : 0).c_str());
    return r;
  }
  r.cpuPerRequest = static_cast<double>(after - before) / n;
  r.wall = std::chrono::duration<double, std::milli>(wall).count();
  int64_t ut = ticksAfter.first - ticks.first, st = ticksAfter.second - ticks.second;
  if (ut + st > 0) r.systemShare = static_cast<double>(st) / static_cast<double>(ut + st);
  r.ticks = ut + st;
  r.clientCPU = static_cast<double>(childrenNanos() - children) / n;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The public port `tarnwick serve` listens on.
constexpr int kServePort = 8443;

// Writes a store in data with one IPP printer "office" at printerURI and
// one enrolled phone; the phone's key, or "" on a failure (reported).
std::string enrollPhone(const std::string& data, const std::string& printerURI) {
  std::filesystem::create_directories(data);
  auto st = store::Open(data + "/tarnwick.db");
  if (!st) {
    std::fprintf(stderr, "bench-ippserver: store: %s\n", st.error().Text().c_str());
    return "";
  }
  model::Printer p = model::TestIPPPrinter("office", printerURI);
  if (auto id = (*st)->UpsertPrinter(p); !id) {
    std::fprintf(stderr, "bench-ippserver: printer: %s\n", id.error().Text().c_str());
    return "";
  }
  devices::Service devs{st->get(), nullptr};
  auto e = devs.Enroll("Anna's iPhone", {});
  if (!e) {
    std::fprintf(stderr, "bench-ippserver: enroll: %s\n", e.error().Text().c_str());
    return "";
  }
  return e->key;
}

// `tarnwick serve` on kServePort with data in dir; its process, not
// running on a failure (reported).
// BENCH_IPPSERVER_SERVE_UNDER (words split at spaces) is put before the
// command, to run serve under a profiler ("valgrind --tool=callgrind").
tu::Process startServe(const std::string& dir) {
  std::vector<std::string> argv;
  if (const char* under = std::getenv("BENCH_IPPSERVER_SERVE_UNDER"); under != nullptr)
    for (const std::string& w : base::Split(under, " "))
      if (!w.empty()) argv.push_back(w);
  for (std::string a :
       {std::string(TW_TARNWICK_EXE), std::string("serve"), std::string("--data"), dir + "/data",
        std::string("--admin-addr"), "127.0.0.1:" + std::to_string(tu::FreePort()),
        std::string("--http-addr"), "127.0.0.1:" + std::to_string(tu::FreePort())})
    argv.push_back(std::move(a));
  tu::Process p(argv, dir + "/serve.log");
  if (p.pid() <= 0 || !tu::WaitForPort(kServePort, std::chrono::seconds(120))) {
    std::fprintf(stderr, "bench-ippserver: serve did not start (log in %s/serve.log)\n",
                 dir.c_str());
    return tu::Process();
  }
  return p;
}

// The clients --compare knows, in the order it runs them.
const std::vector<std::string> kClients = {"ipptool", "libcups", kPaced};

// What CLIENTS asks for: the client rows, and whether the service in this
// process is a third server. Empty on a name it does not know.
std::optional<std::pair<std::vector<std::string>, bool>> parseClients(std::string_view list) {
  if (list == "all") return std::pair{kClients, true};
  std::vector<std::string> out;
  bool service = false;
  for (const std::string& name : base::Split(list, ",")) {
    if (name == "service") {
      service = true;
    } else if (std::find(kClients.begin(), kClients.end(), name) != kClients.end()) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    } else {
      return std::nullopt;
    }
  }
  // Rows keep the fixed order whatever the list's.
  std::vector<std::string> ordered;
  for (const std::string& c : kClients)
    if (std::find(out.begin(), out.end(), c) != out.end()) ordered.push_back(c);
  if (ordered.empty()) ordered.push_back("ipptool");
  return std::pair{ordered, service};
}

int compare(int n, int rounds, const std::vector<std::string>& clients, bool withService) {
  if (!tu::EnterPrivateNetwork()) return 1;
  for (const char* prog : {"ipptool", "ippeveprinter", "avahi-daemon", "dbus-daemon"}) {
    if (!tu::HaveProgram(prog)) {
      std::fprintf(stderr, "bench-ippserver: %s is missing\n", prog);
      return 1;
    }
  }
  tu::TempDir h("bench-ipp");
  // ippeveprinter keeps the TLS credentials it makes under $HOME.
  std::string home = h.Join("home");
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  tu::DNSSD dnssd(h.Join("dnssd"));
  if (!dnssd.ok()) {
    std::fprintf(stderr, "bench-ippserver: DNS-SD: %s\n", dnssd.error().c_str());
    return 1;
  }
  // Started here rather than as a testutil::EvePrinter: its process id is needed.
  const int evePort = tu::FreePort();
  std::filesystem::create_directories(h.Join("eve"));
  tu::Process eve(
      {"ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(evePort), "-d",
       h.Join("eve"), "-f", "application/pdf,image/pwg-raster,image/urf,image/jpeg", "Eve"},
      h.Join("ippeveprinter.log"));
  if (eve.pid() <= 0 || !tu::WaitForPort(evePort)) {
    std::fprintf(stderr, "bench-ippserver: ippeveprinter did not start\n");
    return 1;
  }
  const std::string eveURI = "ipps://127.0.0.1:" + std::to_string(evePort) + "/ipp/print";
  std::string serveKey = enrollPhone(h.Join("serve/data"), eveURI);
  if (serveKey.empty()) return 1;
  tu::Process serve = startServe(h.Join("serve"));
  if (serve.pid() <= 0) return 1;

  // The service in this process, only when asked for.
  LogCapture quiet;
  std::unique_ptr<World> w;
  std::unique_ptr<TLSServer> srv;
  // serve first; the last target is the peer every other one is set against.
  std::vector<Target> targets = {
      {"serve", "ipps://127.0.0.1:" + std::to_string(kServePort) + "/p/" + serveKey + "/office",
       serve.pid()},
  };
  if (withService) {
    w = std::make_unique<World>();
    World* wp = w.get();
    srv =
        std::make_unique<TLSServer>([wp](int port) { return New(wp->deps(0, "127.0.0.1", port)); });
    targets.push_back(
        {"service", "ipps://127.0.0.1:" + std::to_string(srv->port()) + "/p/" + w->key + "/office",
         0});
    // The same requests in process (no HTTP, no TLS), for the service's share.
    Req r(ippwire::kGetPrinterAttributes);
    r.Op(kwA("requested-attributes", {"all", "media-col-database"}));
    std::string body = r.Bytes();
    std::string path = "/p/" + w->key + "/office";
    http::Handler hd = New(w->deps(0, "127.0.0.1", srv->port()));
    std::vector<double> per;
    for (int round = 0; round < rounds; round++) {
      int64_t before = cpuNanos(0);
      for (int i = 0; i < n; i++) {
        if (CallHandler(hd, "POST", path, body).code != 200) return 1;
      }
      per.push_back(static_cast<double>(cpuNanos(0) - before) / n);
    }
    std::printf("in process (the service's handler, no HTTP/TLS): %.0f ns CPU per request\n",
                median(per));
  }
  targets.push_back({"ippeveprinter", eveURI, eve.pid()});

  std::printf(
      "%d Get-Printer-Attributes (all, media-col-database) on one kept-alive TLS "
      "connection, %d rounds, the servers in turn\n",
      n, rounds);
  const double tick = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double total = static_cast<double>(n) * rounds;
  for (const std::string& client : clients) {
    // Rounds take the servers in turn, so that a change in the machine's
    // load during the run weighs on both alike.
    const size_t nt = targets.size(), peer = nt - 1, sv = 0;
    std::vector<std::vector<double>> c(nt), wl(nt), sys(nt), cl(nt);
    std::vector<std::vector<int64_t>> ticks(nt);
    for (const Target& t : targets) (void)runClient(client, t, 20, h.path());  // warm up
    for (int round = 0; round < rounds; round++) {
      for (size_t i = 0; i < nt; i++) {
        Run r = runClient(client, targets[i], n, h.path());
        if (r.cpuPerRequest < 0) return 1;
        c[i].push_back(r.cpuPerRequest);
        wl[i].push_back(r.wall / n);
        sys[i].push_back(r.systemShare);
        cl[i].push_back(r.clientCPU);
        ticks[i].push_back(r.ticks);
      }
    }
    // The whole process from /proc over every round: serve against
    // ippeveprinter (both are processes of their own).
    auto sum = [](const std::vector<int64_t>& v) {
      int64_t s = 0;
      for (int64_t t : v) s += t;
      return s;
    };
    const int64_t serveTicks = sum(ticks[sv]), peerTicks = sum(ticks[peer]);
    double wallServe = 0, wallPeer = 0;
    for (double v : wl[sv]) wallServe += v;
    for (double v : wl[peer]) wallPeer += v;
    std::printf(
        "%s, whole process: serve %" PRId64 " ticks, ippeveprinter %" PRId64
        " ticks (%.0f and %.0f ns per request): %.2fx less CPU (serve/ippeveprinter %.2f); %s "
        "wall time %.2fx of its time against ippeveprinter\n",
        client.c_str(), serveTicks, peerTicks, static_cast<double>(serveTicks) * tick / total,
        static_cast<double>(peerTicks) * tick / total,
        serveTicks > 0 ? static_cast<double>(peerTicks) / static_cast<double>(serveTicks) : -1.0,
        peerTicks > 0 ? static_cast<double>(serveTicks) / static_cast<double>(peerTicks) : -1.0,
        client.c_str(), wallPeer > 0 ? wallServe / wallPeer : -1.0);
    std::printf("%s, each round's serve/ippeveprinter ticks:", client.c_str());
    for (int round = 0; round < rounds; round++) {
      auto r = static_cast<size_t>(round);
      std::printf(" %" PRId64 "/%" PRId64, ticks[sv][r], ticks[peer][r]);
      if (ticks[peer][r] > 0)
        std::printf(" (%.2f)",
                    static_cast<double>(ticks[sv][r]) / static_cast<double>(ticks[peer][r]));
    }
    std::printf("\n");
    std::printf("  %-14s %17s %12s %8s %17s\n", "server", "server CPU/req", "wall/req", "system",
                "client CPU/req");
    std::vector<double> cpu(nt);
    for (size_t i = 0; i < nt; i++) {
      cpu[i] = median(c[i]);
      std::printf("  %-14s %14.0f ns %9.3f ms %7.0f%% %14.0f ns\n", targets[i].name.c_str(), cpu[i],
                  median(wl[i]), 100 * median(sys[i]), median(cl[i]));
    }
    for (size_t i = 0; i < peer; i++) {
      std::printf("  %s / ippeveprinter CPU per request (CPU clock, median): %.2f\n",
                  targets[i].name.c_str(), cpu[i] / cpu[peer]);
    }
    std::fflush(stdout);
  }
  // What each answer weighs.
  for (const Target& t : targets) {
    auto res = tu::RunProcess({"/proc/self/exe", "--cups-client", t.uri, "1", "0"});
    std::printf("answer of %s: %s", t.name.c_str(), res.out.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick::ippserver

int main(int argc, char** argv) {
  using namespace tarnwick::ippserver;  // NOLINT
  if (argc >= 4 && std::strcmp(argv[1], "--cups-client") == 0)
    return cupsClient(argv[2], std::atoi(argv[3]), argc >= 5 ? std::atoi(argv[4]) : 0);
  if (argc >= 2 && std::strcmp(argv[1], "--compare") == 0) {
    int n = argc >= 3 ? std::atoi(argv[2]) : 1500;
    int rounds = argc >= 4 ? std::atoi(argv[3]) : 5;
    auto clients = parseClients(argc >= 5 ? argv[4] : "ipptool");
    if (!clients) {
      std::fprintf(stderr,
                   "bench-ippserver: CLIENTS is a comma list of ipptool, libcups, paced and "
                   "service, or all\n");
      return 2;
    }
    return compare(n > 0 ? n : 1500, rounds > 0 ? rounds : 5, clients->first, clients->second);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
