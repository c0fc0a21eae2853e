// bench-sheet: the first sheet and the whole job, `tarnwick serve` set
// against cupsd, side by side in one run.
//
//   bench-sheet --compare [ROUNDS]
//
// Each system drives a printer of its own of the same kind: ippeveprinter
// taking only PWG raster ("-f image/pwg-raster"), keeping each document it
// receives. cupsd has an IPP Everywhere queue to its printer at its 300 dpi
// choice (cupsPrintQuality=Draft); serve has one IPP printer taking PWG
// raster at 300 dpi. Jobs are sent with ipptool (libcups), ROUNDS (5)
// rounds of every document, the two systems in turn. Each printer's link
// is shaped to 100 Mbit/s with tc htb; each system runs in a cgroup v2
// folder of its own, which gives its CPU (every process it starts: cupsd's
// filters and backend, serve's engine) and its resident memory. Printed:
// the medians of each row for each document, serve / cupsd.
//
//   first byte   the document's first write at the printer, from the start
//                of ipptool
//   last byte    the printer has all of it (its command has run)
//   wire         bytes sent to the printer's port (tc's class counter)
//   spool        the peak of the files under the system's spool folder
//   CPU          the system's cgroup usage_usec over the job
//   RSS          the peak of the resident memory of the cgroup's processes,
//                each counted by its proportional share (Pss)
//
//   bench-sheet --cancel [ROUNDS]
//
// The phone's cancel, serve against cupsd on the printers of --compare:
// each system is sent a 200-page text job, cancelled (Cancel-Job, as a
// phone sends it) once its printer has 20 pages of it. Printed: the pages
// that reached the printer after the cancel (its kept document, read as
// PWG raster while it grows), and how the printer's job ended.
//
//   bench-sheet --shop [ROUNDS]
//
// The shop's case, serve alone: three printers of that kind, one on a slow
// link (2 Mbit/s, a printer that reads at its own pace) and two on links of
// 100 Mbit/s. Each fast printer is sent a 40-page text job alone, ROUNDS
// (5) times; then all three are sent a 40-page job at the same moment (the
// slow one a job of photos, which it still reads when the others end),
// ROUNDS times. Printed: each fast printer's job time (ipptool's start to
// the printer's last byte), medians alone and beside the slow printer.
//
//   bench-sheet --crowd [ROUNDS]
//
// Five phones at once, serve against cupsd in one run: each system has five
// printers of that kind (links of 100 Mbit/s), and five 40-page text jobs
// are sent at the same moment to one printer, to three (two, two and one
// jobs) and to five, ROUNDS (3) times, the systems in turn; then the 10-page
// photo job alone. Printed, as medians and serve / cupsd: the time from the
// start to the last sheet at the printers, the system's CPU for the crowd,
// serve's render engine's CPU beside that of the crowd to one printer, and
// the peak Pss of every process of the system during the photo job, and
// serve's Pss at rest before and after it.
//
// It runs as root in a private network namespace of its own, with the
// D-Bus and Avahi daemons ippeveprinter needs. Every process it starts is
// stopped by its id and its cgroups are removed at the end. Build it in a
// Release tree for figures that mean anything.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/convert/test_data.h"
#include "internal/devices/service.h"
#include "internal/model/printer.h"
#include "internal/model/test_printer.h"
#include "internal/base/io.h"
#include "internal/printers/ipp.h"
#include "internal/raster/reader.h"
#include "internal/store/store.h"
#include "internal/testutil/cupsd.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::bench {
namespace {

namespace tu = ::tarnwick::testutil;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServePort = 8443;  // serve's public port
constexpr auto kJobLimit = std::chrono::seconds(180);
const char* const kCgroupRoot = "/sys/fs/cgroup/unified";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool spill(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f);
}

// A cgroup v2 folder for one system; removed with the object, once every
// process in it is gone.
class Cgroup {
 public:
  explicit Cgroup(std::string name) : path_(std::string(kCgroupRoot) + "/" + std::move(name)) {
    (void)::rmdir(path_.c_str());
    ok_ = ::mkdir(path_.c_str(), 0755) == 0;
  }
  ~Cgroup() {
    for (int i = 0; i < 100 && !pids().empty(); i++) {
      for (pid_t p : pids()) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)::rmdir(path_.c_str());
  }
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  bool add(pid_t pid) const { return spill(path_ + "/cgroup.procs", std::to_string(pid)); }
  [[nodiscard]] std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(slurp(path_ + "/cgroup.procs"));
    for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
    return out;
  }
  // CPU time of every process that has been in the folder, microseconds.
  [[nodiscard]] int64_t cpuMicros() const {
    std::istringstream in(slurp(path_ + "/cpu.stat"));
    std::string key;
    int64_t v = -1;
    while (in >> key >> v)
      if (key == "usage_usec") return v;
    return -1;
  }
  // Resident memory of the processes now in the folder, bytes: each one's
  // proportional share (Pss), so that memory two of them share (serve and
  // its engine hand pages over in shared memory; every process maps the
  // same libraries) counts once, not once per process.
  [[nodiscard]] int64_t rss() const {
    int64_t total = 0;
    for (pid_t p : pids()) {
      std::istringstream in(slurp("/proc/" + std::to_string(p) + "/smaps_rollup"));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) total += std::atoll(line.c_str() + 4) * 1024;
      }
    }
    return total;
  }

 private:
  std::string path_;
  bool ok_ = false;
};

// Bytes of the regular files under dir.
int64_t treeBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      auto n = it->file_size(e2);
      if (!e2) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// tc's byte counter of the class classid on lo ("1:10").
int64_t wireBytes(const std::string& classid) {
  auto r = tu::RunProcess({"tc", "-s", "class", "show", "dev", "lo", "classid", classid});
  size_t at = r.out.find("Sent ");
  return at == std::string::npos ? -1 : std::atoll(r.out.c_str() + at + 5);
}

bool run(const std::vector<std::string>& argv) {
  auto r = tu::RunProcess(argv);
  if (r.exitCode != 0) {
    std::string all;
    for (const auto& a : argv) all += a + " ";
    std::fprintf(stderr, "bench-sheet: %s: %s\n", all.c_str(), r.out.c_str());
  }
  return r.exitCode == 0;
}

// The printer of one system: ippeveprinter taking only PWG raster, whose
// command notes when each document has all arrived.
struct Printer {
  int port = 0;
  std::string dir, marks;
  tu::Process proc;

  bool start(const std::string& base, const std::string& name) {
    port = tu::FreePort();
    dir = base + "/docs";
    marks = base + "/marks";
    fs::create_directories(dir);
    std::string script = base + "/done.sh";
    if (!spill(script, "#!/bin/sh\necho \"$(date +%s%N) $1\" >> " + marks + "\n")) return false;
    ::chmod(script.c_str(), 0755);
    proc =
        tu::Process({"ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(port),
                     "-f", "image/pwg-raster", "-s", "10,10", "-k", "-d", dir, "-c", script, name},
                    base + "/ippeveprinter.log");
    return proc.pid() > 0 && tu::WaitForPort(port);
  }
  [[nodiscard]] std::string uri() const {
    return "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
  }
  [[nodiscard]] size_t marked() const {
    std::istringstream in(slurp(marks));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n++;
    return n;
  }
  // The time (ns since the epoch) the last marked document had all arrived.
  [[nodiscard]] int64_t lastMark() const {
    std::istringstream in(slurp(marks));
    int64_t t = -1;
    for (std::string l; std::getline(in, l);) t = std::atoll(l.c_str());
    return t;
  }
};

// One system under test.
struct System {
  std::string name;
  std::string uri;  // where ipptool sends
  std::string spool;
  std::string classid;
  Printer* printer = nullptr;
  Cgroup* cg = nullptr;
};

struct Sample {
  double first = -1, last = -1;            // seconds
  double wire = -1, spool = -1, rss = -1;  // bytes
  double cpu = -1;                         // seconds
};

// Sends pdf to s with ipptool and watches the printer, the spool and the
// cgroup until the printer has all of it.
std::optional<Sample> printOnce(const System& s, const std::string& pdf) {
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(s.printer->dir)) before.insert(e.path().string());
  size_t marks = s.printer->marked();
  int64_t wire0 = wireBytes(s.classid);
  int64_t cpu0 = s.cg->cpuMicros();
  int64_t spool0 = treeBytes(s.spool);
  int64_t t0 = nowNanos();

  std::atomic<bool> stop{false};
  int64_t firstAt = -1, peakSpool = 0, peakRSS = 0;
  std::thread watch([&] {
    while (!stop.load()) {
      if (firstAt < 0) {
        for (const auto& e : fs::directory_iterator(s.printer->dir)) {
          std::error_code ec;
          if (!before.contains(e.path().string()) && e.is_regular_file(ec) && e.file_size(ec) > 0 &&
              !ec) {
            firstAt = nowNanos();
            break;
          }
        }
      }
      peakSpool = std::max(peakSpool, treeBytes(s.spool) - spool0);
      peakRSS = std::max(peakRSS, s.cg->rss());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = tu::RunProcess(
      {"ipptool", "-T", "60", "-f", pdf, s.uri, "/usr/share/cups/ipptool/print-job.test"}, "",
      std::chrono::seconds(120));
  bool ok = r.exitCode == 0;
  if (!ok) std::fprintf(stderr, "bench-sheet: ipptool to %s: %s\n", s.name.c_str(), r.out.c_str());
  auto until = Clock::now() + kJobLimit;
  while (ok && s.printer->marked() <= marks && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ok = ok && s.printer->marked() > marks;
  if (!ok && r.exitCode == 0)
    std::fprintf(stderr, "bench-sheet: %s: no document\n", s.name.c_str());
  // What the system does after the last byte (its bookkeeping) is its job's
  // too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  watch.join();
  if (!ok || firstAt < 0) return std::nullopt;
  Sample out;
  out.first = static_cast<double>(firstAt - t0) / 1e9;
  out.last = static_cast<double>(s.printer->lastMark() - t0) / 1e9;
  out.wire = static_cast<double>(wireBytes(s.classid) - wire0);
  out.spool = static_cast<double>(peakSpool);
  out.cpu = static_cast<double>(s.cg->cpuMicros() - cpu0) / 1e6;
  out.rss = static_cast<double>(peakRSS);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// A store in data with the IPP printers (name, uri) as they describe
// themselves, at 300 dpi, and a phone enrolled for them; the phone's key,
// or "" on a failure (reported).
std::string enrollFor(const std::string& data,
                      const std::vector<std::pair<std::string, std::string>>& list) {
  fs::create_directories(data);
  auto st = store::Open(data + "/tarnwick.db");
  if (!st) {
    std::fprintf(stderr, "bench-sheet: store: %s\n", st.error().Text().c_str());
    return "";
  }
  std::vector<int64_t> ids;
  for (const auto& [name, printerURI] : list) {
    model::Printer p = model::TestIPPPrinter(name, printerURI);
    p.Name = name;
    // What the printer says it takes, as adding it in the admin pages asks
    // (its paper sizes and default above all: cupsd's queue prints on the
    // printer's default paper too), at the 300 dpi both systems are held to.
    auto caps = printers::Probe(base::Context::Background(), printerURI);
    if (!caps) {
      std::fprintf(stderr, "bench-sheet: probe: %s\n", caps.error().Text().c_str());
      return "";
    }
    p.Caps = *caps;
    p.Caps.Resolutions = std::vector<int64_t>{300};
    auto id = (*st)->UpsertPrinter(p);
    if (!id) {
      std::fprintf(stderr, "bench-sheet: printer: %s\n", id.error().Text().c_str());
      return "";
    }
    ids.push_back(*id);
  }
  auto e = devices::Service{st->get(), nullptr}.Enroll("Anna's iPhone", ids);
  if (!e) {
    std::fprintf(stderr, "bench-sheet: enroll: %s\n", e.error().Text().c_str());
    return "";
  }
  return e->key;
}

// A store in data with the IPP printer at printerURI, at 300 dpi, and one
// enrolled phone; the phone's key, or "" on a failure (reported).
std::string enroll(const std::string& data, const std::string& printerURI) {
  return enrollFor(data, {{"office", printerURI}});
}

// serve on data, started from a shell that first enters cg, once its public
// port answers; a process without a pid when it did not start (reported).
tu::Process startServe(const Cgroup& cg, const std::string& data, const std::string& log) {
  tu::Process serve({"/bin/sh", "-c", "echo $$ > " + cg.path() + "/cgroup.procs && exec \"$@\"",
                     "sh", TW_TARNWICK_EXE, "serve", "--data", data, "--admin-addr",
                     "127.0.0.1:" + std::to_string(tu::FreePort()), "--http-addr",
                     "127.0.0.1:" + std::to_string(tu::FreePort())},
                    log);
  if (serve.pid() <= 0 || !tu::WaitForPort(kServePort, std::chrono::seconds(120))) {
    std::fprintf(stderr, "bench-sheet: serve did not start (log in %s)\n", log.c_str());
    (void)serve.Stop();
    return tu::Process();
  }
  return serve;
}

// A printer link of 100 Mbit/s for each port, a fast lane for the rest.
bool shapeLinks(int port1, int port2) {
  if (!run({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "30"}))
    return false;
  if (!run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:30", "htb", "rate",
            "20gbit", "ceil", "20gbit"}))
    return false;
  int i = 0;
  for (int port : {port1, port2}) {
    std::string cls = "1:" + std::to_string(10 * ++i);
    if (!run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", cls, "htb", "rate",
              "100mbit", "ceil", "100mbit", "burst", "256k"}) ||
        !run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
              "u32", "match", "ip", "dport", std::to_string(port), "0xffff", "flowid", cls}))
      return false;
  }
  return true;
}

// Whether cupsd came up and is in cg; its filters (run as lp) write
// temporary files. Reported when it is not.
bool cupsdIn(const tu::Cupsd& cupsd, const Cgroup& cg) {
  bool set = ::chmod((cupsd.dir + "/tmp").c_str(), 01777) == 0;
  if (!cupsd.ok || !set || !cg.add(cupsd.proc.pid())) {
    std::fprintf(stderr, "bench-sheet: cupsd did not start: %s\n", cupsd.errorLog().c_str());
    return false;
  }
  return true;
}

// An IPP Everywhere queue of cupsd to the printer at uri, at its 300 dpi
// choice (cupsPrintQuality=Draft), ready for PDF; false when it is not
// (reported).
bool everywhereQueue(const tu::Cupsd& cupsd, const std::string& queue, const std::string& uri) {
  bool made = false;
  for (int i = 0; i < 5 && !made; i++) {
    made = cupsd.run({"lpadmin", "-p", queue, "-E", "-v", uri, "-m", "everywhere"}).exitCode == 0;
    if (!made) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!made || cupsd.run({"lpadmin", "-p", queue, "-o", "cupsPrintQuality=Draft"}).exitCode != 0 ||
      !cupsd.waitSettled(queue, {"application/pdf"})) {
    std::fprintf(stderr, "bench-sheet: the cupsd queue %s is not ready: %s\n", queue.c_str(),
                 cupsd.errorLog().c_str());
    return false;
  }
  return true;
}

// Whether the programs of a run beside cupsd are here; the run then goes on
// in a private network namespace.
bool readyBesideCupsd() {
  for (const char* prog : {"ipptool", "ippeveprinter", "avahi-daemon", "dbus-daemon", "cupsd",
                           "lpadmin", "tc", "gs"}) {
    if (!tu::HaveProgram(prog)) {
      std::fprintf(stderr, "bench-sheet: %s is missing\n", prog);
      return false;
    }
  }
  return tu::EnterPrivateNetwork();
}

// A home under h that cupsd's filters can use.
void homeIn(const tu::TempDir& h) {
  tu::OpenToCupsFilters(h.path());
  std::string home = h.Join("home");
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
}

// One printer for each system, under h.
bool startPrinters(const tu::TempDir& h, Printer& pServe, Printer& pCups) {
  for (auto [p, n] : {std::pair{&pServe, "serve"}, std::pair{&pCups, "cups"}}) {
    fs::create_directories(h.Join(std::string("eve-") + n));
    if (!p->start(h.Join(std::string("eve-") + n), std::string("Eve-") + n)) {
      std::fprintf(stderr, "bench-sheet: ippeveprinter for %s did not start\n", n);
      return false;
    }
  }
  return true;
}

int compare(int rounds) {
  if (!readyBesideCupsd()) return 1;
  tu::TempDir h("bench-sheet");
  homeIn(h);

  // The documents.
  std::vector<std::pair<std::string, std::string>> docs;
  for (int pages : {40, 200}) {
    std::string path = h.Join("text-" + std::to_string(pages) + ".pdf");
    if (!convert::testing::PSToPDF(convert::testing::TextPS(pages), path)) {
      std::fprintf(stderr, "bench-sheet: gs could not make %s\n", path.c_str());
      return 1;
    }
    docs.emplace_back(std::to_string(pages) + "-page text PDF", path);
  }
  std::string photo = h.Join("photo-10.pdf");
  if (!spill(photo, convert::testing::PhotoPDF(10, 2400, 1800))) return 1;
  docs.emplace_back("10-page photo PDF", photo);

  tu::DNSSD dnssd(h.Join("dnssd"));
  if (!dnssd.ok()) {
    std::fprintf(stderr, "bench-sheet: DNS-SD: %s\n", dnssd.error().c_str());
    return 1;
  }
  Printer pServe, pCups;
  if (!startPrinters(h, pServe, pCups) || !shapeLinks(pServe.port, pCups.port)) return 1;

  Cgroup cgServe("bench-sheet-serve"), cgCups("bench-sheet-cups");
  if (!cgServe.ok() || !cgCups.ok()) {
    std::fprintf(stderr, "bench-sheet: cannot make cgroups under %s\n", kCgroupRoot);
    return 1;
  }

  // serve, started from a shell that first enters its cgroup.
  std::string key = enroll(h.Join("serve/data"), pServe.uri());
  if (key.empty()) return 1;
  tu::Process serve = startServe(cgServe, h.Join("serve/data"), h.Join("serve/serve.log"));
  if (serve.pid() <= 0) return 1;

  // cupsd, moved into its cgroup at once: every filter and backend it
  // starts later is born there.
  tu::Cupsd cupsd(h.Join("cupsd"));
  // It keeps the debug log of the test set-up: the wait for its queue
  // reads it.
  if (!cupsdIn(cupsd, cgCups)) return 1;
  if (!everywhereQueue(cupsd, "Q", pCups.uri())) return 1;

  System sys[2] = {
      {"serve", "ipps://127.0.0.1:" + std::to_string(kServePort) + "/p/" + key + "/office",
       h.Join("serve/data/spool"), "1:10", &pServe, &cgServe},
      {"cupsd", "ipp://" + cupsd.server() + "/printers/Q", cupsd.dir + "/spool", "1:20", &pCups,
       &cgCups},
  };

  std::printf(
      "%d rounds, serve and cupsd in turn, printer links at 100 Mbit/s "
      "(medians)\n",
      rounds);
  std::fflush(stdout);
  // samples[doc][system] per round
  std::vector<std::array<std::vector<Sample>, 2>> samples(docs.size());
  for (int round = 0; round < rounds; round++) {
    for (size_t d = 0; d < docs.size(); d++) {
      for (int i = 0; i < 2; i++) {
        // Odd rounds start with the other system.
        int k = (round % 2 == 0) ? i : 1 - i;
        auto one = printOnce(sys[k], docs[d].second);
        if (!one) {
          if (k == 1) std::fprintf(stderr, "cupsd's log:\n%s\n", cupsd.errorLog().c_str());
          return 1;
        }
        samples[d][static_cast<size_t>(k)].push_back(*one);
      }
    }
    std::fprintf(stderr, "bench-sheet: round %d done\n", round + 1);
  }

  struct Row {
    const char* name;
    double Sample::*field;
    double scale;
    const char* unit;
  };
  const Row rows[] = {
      {"first byte at the printer", &Sample::first, 1, "s"},
      {"last byte, 100 Mbit/s link", &Sample::last, 1, "s"},
      {"bytes on the wire", &Sample::wire, 1e-6, "MB"},
      {"peak disk in the spool", &Sample::spool, 1e-6, "MB"},
      {"server CPU per job", &Sample::cpu, 1, "s"},
      {"peak RSS, all server processes", &Sample::rss, 1e-6, "MB"},
  };
  std::printf("\n| serve / cupsd |");
  for (const auto& d : docs) std::printf(" %s |", d.first.c_str());
  std::printf("\n|---|");
  for (size_t d = 0; d < docs.size(); d++) std::printf("---|");
  std::printf("\n");
  for (const Row& row : rows) {
    std::printf("| %s |", row.name);
    for (size_t d = 0; d < docs.size(); d++) {
      double v[2];
      for (size_t k = 0; k < 2; k++) {
        std::vector<double> xs;
        for (const Sample& s : samples[d][k]) xs.push_back(s.*(row.field) * row.scale);
        v[k] = median(xs);
      }
      std::printf(" %.2f / %.2f %s = %.2fx |", v[0], v[1], row.unit, v[1] > 0 ? v[0] / v[1] : -1);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  (void)serve.Stop();
  (void)cupsd.proc.Stop();
  (void)pServe.proc.Stop();
  (void)pCups.proc.Stop();
  (void)run({"tc", "qdisc", "del", "dev", "lo", "root"});
  return 0;
}

// Sends pdf to uri with ipptool and waits until printer has all of it; the
// seconds from the start, or -1.
double jobTime(const std::string& uri, const Printer& printer, const std::string& pdf) {
  const size_t marks = printer.marked();
  const int64_t t0 = nowNanos();
  auto r = tu::RunProcess(
      {"ipptool", "-T", "60", "-f", pdf, uri, "/usr/share/cups/ipptool/print-job.test"}, "",
      std::chrono::seconds(120));
  if (r.exitCode != 0) {
    std::fprintf(stderr, "bench-sheet: ipptool to %s: %s\n", uri.c_str(), r.out.c_str());
    return -1;
  }
  auto until = Clock::now() + kJobLimit;
  while (printer.marked() <= marks && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (printer.marked() <= marks) return -1;
  return static_cast<double>(printer.lastMark() - t0) / 1e9;
}

int shop(int rounds) {
  for (const char* prog : {"ipptool", "ippeveprinter", "avahi-daemon", "dbus-daemon", "tc", "gs"}) {
    if (!tu::HaveProgram(prog)) {
      std::fprintf(stderr, "bench-sheet: %s is missing\n", prog);
      return 1;
    }
  }
  if (!tu::EnterPrivateNetwork()) return 1;
  tu::TempDir h("bench-sheet-shop");
  std::string text = h.Join("text-40.pdf");
  if (!convert::testing::PSToPDF(convert::testing::TextPS(40), text)) {
    std::fprintf(stderr, "bench-sheet: gs could not make %s\n", text.c_str());
    return 1;
  }
  std::string photos = h.Join("photo-40.pdf");
  if (!spill(photos, convert::testing::PhotoPDF(40, 1240, 1754))) return 1;

  tu::DNSSD dnssd(h.Join("dnssd"));
  if (!dnssd.ok()) {
    std::fprintf(stderr, "bench-sheet: DNS-SD: %s\n", dnssd.error().c_str());
    return 1;
  }
  // 0: the slow one.
  Printer printers[3];
  const char* names[3] = {"slow", "fast1", "fast2"};
  for (int i = 0; i < 3; i++) {
    fs::create_directories(h.Join(std::string("eve-") + names[i]));
    if (!printers[i].start(h.Join(std::string("eve-") + names[i]),
                           std::string("Eve-") + names[i])) {
      std::fprintf(stderr, "bench-sheet: ippeveprinter %s did not start\n", names[i]);
      return 1;
    }
  }
  if (!run({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "99"}) ||
      !run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:99", "htb", "rate",
            "20gbit", "ceil", "20gbit"}))
    return 1;
  for (int i = 0; i < 3; i++) {
    std::string cls = "1:" + std::to_string(10 + i);
    const char* rate = i == 0 ? "2mbit" : "100mbit";
    if (!run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", cls, "htb", "rate",
              rate, "ceil", rate, "burst", "64k"}) ||
        !run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
              "u32", "match", "ip", "dport", std::to_string(printers[i].port), "0xffff", "flowid",
              cls}))
      return 1;
  }

  // The store: the three printers as they describe themselves, at 300 dpi,
  // and a phone enrolled for them.
  const std::string data = h.Join("serve/data");
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < 3; i++) list.emplace_back(names[i], printers[i].uri());
  const std::string key = enrollFor(data, list);
  if (key.empty()) return 1;
  tu::Process serve({TW_TARNWICK_EXE, "serve", "--data", data, "--admin-addr",
                     "127.0.0.1:" + std::to_string(tu::FreePort()), "--http-addr",
                     "127.0.0.1:" + std::to_string(tu::FreePort())},
                    h.Join("serve/serve.log"));
  if (serve.pid() <= 0 || !tu::WaitForPort(kServePort, std::chrono::seconds(120))) {
    std::fprintf(stderr, "bench-sheet: serve did not start (log in %s)\n",
                 h.Join("serve/serve.log").c_str());
    return 1;
  }
  auto uri = [&](int i) {
    return "ipps://127.0.0.1:" + std::to_string(kServePort) + "/p/" + key + "/" + names[i];
  };

  std::vector<double> alone[3], beside[3];
  for (int round = 0; round < rounds; round++) {
    for (int i = 1; i < 3; i++) {
      double t = jobTime(uri(i), printers[i], text);
      if (t < 0) return 1;
      alone[i].push_back(t);
    }
  }
  const int64_t slowWire0 = wireBytes("1:10");
  for (int round = 0; round < rounds; round++) {
    // The slow printer's job (the first round's goes on through the
    // others; later ones wait behind it) and the fast printers' at once.
    std::thread slowJob([&] {
      (void)tu::RunProcess(
          {"ipptool", "-T", "60", "-f", photos, uri(0), "/usr/share/cups/ipptool/print-job.test"},
          "", std::chrono::seconds(120));
    });
    double got[3] = {-1, -1, -1};
    std::thread fast[2];
    for (int i = 1; i < 3; i++)
      fast[i - 1] = std::thread([&, i] { got[i] = jobTime(uri(i), printers[i], text); });
    for (auto& t : fast) t.join();
    slowJob.join();
    for (int i = 1; i < 3; i++) {
      if (got[i] < 0) return 1;
      beside[i].push_back(got[i]);
    }
    std::fprintf(stderr, "bench-sheet: round %d done\n", round + 1);
  }
  const double slowRead = static_cast<double>(wireBytes("1:10") - slowWire0) / 1e6;

  std::printf(
      "%d rounds; the slow printer's link at 2 Mbit/s, the others' at 100 Mbit/s "
      "(medians)\n\n",
      rounds);
  std::printf("| 40-page text job | alone | beside the slow printer | beside / alone |\n");
  std::printf("|---|---|---|---|\n");
  for (int i = 1; i < 3; i++) {
    const double a = median(alone[i]), b = median(beside[i]);
    std::printf("| %s | %.2f s | %.2f s | %.2fx |\n", names[i], a, b, a > 0 ? b / a : -1);
  }
  std::printf("\nthe slow printer read %.1f MB meanwhile, %zu of its %d jobs whole\n", slowRead,
              printers[0].marked(), rounds);
  std::fflush(stdout);
  (void)serve.Stop();
  for (auto& p : printers) (void)p.proc.Stop();
  (void)run({"tc", "qdisc", "del", "dev", "lo", "root"});
  return 0;
}


// The CPU time (seconds) of serve's render engine processes in cg.
double engineCPU(const Cgroup& cg) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t p : cg.pids()) {
    const std::string dir = "/proc/" + std::to_string(p);
    if (slurp(dir + "/cmdline").find("__render-engine") == std::string::npos) continue;
    const std::string stat = slurp(dir + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long long ticks = 0;
    // utime and stime are the 12th and 13th fields after the name.
    for (int i = 1; i <= 13 && in >> field; i++)
      if (i >= 12) ticks += std::atoll(field.c_str());
    total += static_cast<double>(ticks) / tick;
  }
  return total;
}

struct CrowdSample {
  double last = -1;    // seconds to the last sheet of the last job
  double cpu = -1;     // the system's CPU, seconds
  double engine = -1;  // serve's engine's CPU, seconds
};

// Sends jobs[i] (a printer's index) of pdf at once, each through its own
// ipptool, and waits until every printer has every document it was sent.
std::optional<CrowdSample> crowdOnce(const std::vector<std::string>& uris,
                                     std::vector<Printer>& printers, const std::vector<int>& jobs,
                                     const std::string& pdf, const Cgroup& cg) {
  std::vector<size_t> want(printers.size());
  for (size_t p = 0; p < printers.size(); p++) want[p] = printers[p].marked();
  for (int j : jobs) want[static_cast<size_t>(j)]++;
  const int64_t cpu0 = cg.cpuMicros();
  const double engine0 = engineCPU(cg);
  const int64_t t0 = nowNanos();
  std::vector<std::thread> phones;
  std::atomic<int> failed{0};
  for (int j : jobs)
    phones.emplace_back([&, j] {
      auto r = tu::RunProcess({"ipptool", "-T", "60", "-f", pdf, uris[static_cast<size_t>(j)],
                               "/usr/share/cups/ipptool/print-job.test"},
                              "", std::chrono::seconds(300));
      if (r.exitCode != 0) {
        std::fprintf(stderr, "bench-sheet: ipptool: %s\n", r.out.c_str());
        ++failed;
      }
    });
  for (auto& t : phones) t.join();
  auto until = Clock::now() + 2 * kJobLimit;
  auto done = [&] {
    for (size_t p = 0; p < printers.size(); p++)
      if (printers[p].marked() < want[p]) return false;
    return true;
  };
  while (failed == 0 && !done() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (failed != 0 || !done()) {
    std::fprintf(stderr, "bench-sheet: the crowd's documents did not all arrive\n");
    return std::nullopt;
  }
  CrowdSample out;
  int64_t last = t0;
  for (size_t p = 0; p < printers.size(); p++)
    if (want[p] > 0) last = std::max(last, printers[p].lastMark());
  out.last = static_cast<double>(last - t0) / 1e9;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  out.cpu = static_cast<double>(cg.cpuMicros() - cpu0) / 1e6;
  out.engine = engineCPU(cg) - engine0;
  return out;
}

int crowd(int rounds) {
  constexpr int kPrinters = 5;
  constexpr int kPhones = 5;
  if (!readyBesideCupsd()) return 1;
  tu::TempDir h("bench-sheet-crowd");
  tu::OpenToCupsFilters(h.path());
  std::string home = h.Join("home");
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  const std::string text = h.Join("text-40.pdf");
  if (!convert::testing::PSToPDF(convert::testing::TextPS(40), text)) {
    std::fprintf(stderr, "bench-sheet: gs could not make %s\n", text.c_str());
    return 1;
  }
  const std::string photo = h.Join("photo-10.pdf");
  if (!spill(photo, convert::testing::PhotoPDF(10, 2400, 1800))) return 1;

  tu::DNSSD dnssd(h.Join("dnssd"));
  if (!dnssd.ok()) {
    std::fprintf(stderr, "bench-sheet: DNS-SD: %s\n", dnssd.error().c_str());
    return 1;
  }
  // printers[0] serve's, printers[1] cupsd's.
  std::vector<Printer> printers[2] = {std::vector<Printer>(kPrinters),
                                      std::vector<Printer>(kPrinters)};
  const char* sysNames[2] = {"serve", "cups"};
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < kPrinters; i++) {
      const std::string base = h.Join(fmt::format("eve-{}-{}", sysNames[k], i));
      fs::create_directories(base);
      if (!printers[k][static_cast<size_t>(i)].start(base,
                                                     fmt::format("Eve-{}-{}", sysNames[k], i))) {
        std::fprintf(stderr, "bench-sheet: ippeveprinter %s did not start\n", base.c_str());
        return 1;
      }
    }
  if (!run({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "99"}) ||
      !run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:99", "htb", "rate",
            "20gbit", "ceil", "20gbit"}))
    return 1;
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < kPrinters; i++) {
      const std::string cls = fmt::format("1:{}", 10 + 10 * k + i);
      if (!run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", cls, "htb", "rate",
                "100mbit", "ceil", "100mbit", "burst", "256k"}) ||
          !run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
                "u32", "match", "ip", "dport",
                std::to_string(printers[k][static_cast<size_t>(i)].port), "0xffff", "flowid",
                cls}))
        return 1;
    }

  Cgroup cgServe("bench-sheet-crowd-serve"), cgCups("bench-sheet-crowd-cups");
  if (!cgServe.ok() || !cgCups.ok()) {
    std::fprintf(stderr, "bench-sheet: cannot make cgroups under %s\n", kCgroupRoot);
    return 1;
  }

  // serve's store: its five printers at 300 dpi and a phone for them.
  const std::string data = h.Join("serve/data");
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < kPrinters; i++)
    list.emplace_back(fmt::format("p{}", i), printers[0][static_cast<size_t>(i)].uri());
  const std::string key = enrollFor(data, list);
  if (key.empty()) return 1;
  tu::Process serve = startServe(cgServe, data, h.Join("serve/serve.log"));
  if (serve.pid() <= 0) return 1;

  tu::Cupsd cupsd(h.Join("cupsd"));
  if (!cupsdIn(cupsd, cgCups)) return 1;
  for (int i = 0; i < kPrinters; i++)
    if (!everywhereQueue(cupsd, fmt::format("Q{}", i), printers[1][static_cast<size_t>(i)].uri()))
      return 1;
  std::vector<std::string> uris[2];
  for (int i = 0; i < kPrinters; i++) {
    uris[0].push_back(fmt::format("ipps://127.0.0.1:{}/p/{}/p{}", kServePort, key, i));
    uris[1].push_back(fmt::format("ipp://{}/printers/Q{}", cupsd.server(), i));
  }
  const Cgroup* cgs[2] = {&cgServe, &cgCups};

  // Five phones' jobs spread over the first n printers.
  const int spreads[] = {1, 3, 5};
  std::map<int, std::array<std::vector<CrowdSample>, 2>> samples;
  std::array<std::vector<Sample>, 2> photos;
  std::vector<double> restBefore, restAfter;  // serve's Pss at rest, MB
  for (int round = 0; round < rounds; round++) {
    for (int n : spreads) {
      std::vector<int> jobs;
      for (int j = 0; j < kPhones; j++) jobs.push_back(j % n);
      for (int i = 0; i < 2; i++) {
        const int k = (round % 2 == 0) ? i : 1 - i;
        auto one = crowdOnce(uris[k], printers[k], jobs, text, *cgs[k]);
        if (!one) {
          if (k == 1) std::fprintf(stderr, "cupsd's log:\n%s\n", cupsd.errorLog().c_str());
          return 1;
        }
        samples[n][static_cast<size_t>(k)].push_back(*one);
      }
    }
    for (int i = 0; i < 2; i++) {
      const int k = (round % 2 == 0) ? i : 1 - i;
      System sys{sysNames[k], uris[k][0],
                 k == 0 ? h.Join("serve/data/spool") : cupsd.dir + "/spool",
                 k == 0 ? "1:10" : "1:20", &printers[k][0], const_cast<Cgroup*>(cgs[k])};
      // serve's size at rest around the photo job: once its memory went
      // back after the jobs before (the release follows a quiet 5 s).
      auto atRest = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(7));
        return static_cast<double>(cgs[0]->rss()) / 1e6;
      };
      if (k == 0) restBefore.push_back(atRest());
      auto one = printOnce(sys, photo);
      if (!one) return 1;
      photos[static_cast<size_t>(k)].push_back(*one);
      if (k == 0) restAfter.push_back(atRest());
    }
    std::fprintf(stderr, "bench-sheet: round %d done\n", round + 1);
  }

  auto med = [](const std::vector<CrowdSample>& v, double CrowdSample::*f) {
    std::vector<double> xs;
    for (const auto& s : v) xs.push_back(s.*f);
    return median(xs);
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : -1; };
  std::printf(
      "%d rounds, serve and cupsd in turn, five 40-page text jobs at once, printer links at 100 "
      "Mbit/s (medians)\n\n",
      rounds);
  std::printf("| five phones to | last sheet, serve / cupsd | CPU, serve / cupsd | serve's engine CPU |\n");
  std::printf("|---|---|---|---|\n");
  const double engineOne = med(samples[1][0], &CrowdSample::engine);
  for (int n : spreads) {
    const double ls = med(samples[n][0], &CrowdSample::last),
                 lc = med(samples[n][1], &CrowdSample::last);
    const double cs = med(samples[n][0], &CrowdSample::cpu),
                 cc = med(samples[n][1], &CrowdSample::cpu);
    const double e = med(samples[n][0], &CrowdSample::engine);
    std::printf("| %d printer%s | %.2f / %.2f s = %.2fx | %.2f / %.2f s = %.2fx | %.2f s = %.2fx one printer's |\n", n,
                n == 1 ? "" : "s", ls, lc, ratio(ls, lc), cs, cc, ratio(cs, cc), e,
                ratio(e, engineOne));
  }
  std::vector<double> pss[2];
  for (size_t k = 0; k < 2; k++)
    for (const Sample& s : photos[k]) pss[k].push_back(s.rss / 1e6);
  const double ps = median(pss[0]), pc = median(pss[1]);
  std::printf("\n10-page photo job: peak Pss of all server processes %.1f / %.1f MB = %.2fx\n", ps,
              pc, ratio(ps, pc));
  std::printf("serve at rest (Pss, with its engine) before / after the photo job: %.1f / %.1f MB\n",
              median(restBefore), median(restAfter));
  std::fflush(stdout);
  (void)serve.Stop();
  (void)cupsd.proc.Stop();
  for (auto& list : printers)
    for (auto& p : list) (void)p.proc.Stop();
  (void)run({"tc", "qdisc", "del", "dev", "lo", "root"});
  return 0;
}

// The whole pages of a PWG raster document so far (one still arriving
// ends part way through a page).
int pagesIn(const std::string& path) {
  auto f = base::io::File::OpenRead(path);
  if (!f) return 0;
  int n = 0;
  (void)raster::ReadPages(*f, [&](const raster::PageHeader&, raster::Image&) {
    n++;
    return base::Ok();
  });
  return n;
}

// The document that arrived at printer since before (its files then).
std::string newDocument(const Printer& printer, const std::set<std::string>& before) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(printer.dir, ec)) {
    const std::string p = e.path().string();
    if (!before.contains(p) && !p.ends_with(".prn")) return p;
  }
  return "";
}

struct CancelSample {
  int atCancel = -1, after = -1;
  std::string state;  // the printer's job-state and reasons
};

// Sends pdf to s, cancels the job once its printer has 20 pages, and waits
// until the printer's document stops growing.
std::optional<CancelSample> cancelOnce(const System& s, const std::string& pdf,
                                       const std::string& cancelTest) {
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(s.printer->dir)) before.insert(e.path().string());
  auto r = tu::RunProcess(
      {"ipptool", "-tv", "-T", "60", "-f", pdf, s.uri, "/usr/share/cups/ipptool/print-job.test"},
      "", std::chrono::seconds(120));
  const size_t at = r.out.find("job-id (integer) = ");
  if (r.exitCode != 0 || at == std::string::npos) {
    std::fprintf(stderr, "bench-sheet: ipptool to %s: %s\n", s.name.c_str(), r.out.c_str());
    return std::nullopt;
  }
  const std::string job = std::to_string(std::atoll(r.out.c_str() + at + 19));
  std::string doc;
  CancelSample out;
  const auto until = Clock::now() + kJobLimit;
  while (Clock::now() < until) {
    if (doc.empty()) doc = newDocument(*s.printer, before);
    if (!doc.empty() && (out.atCancel = pagesIn(doc)) >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (out.atCancel < 20) {
    std::fprintf(stderr, "bench-sheet: %s: the printer never had 20 pages\n", s.name.c_str());
    return std::nullopt;
  }
  auto c = tu::RunProcess({"ipptool", "-tv", "-T", "20", "-d", "job=" + job, s.uri, cancelTest}, "",
                          std::chrono::seconds(60));
  if (c.exitCode != 0)
    std::fprintf(stderr, "bench-sheet: %s: Cancel-Job: %s\n", s.name.c_str(), c.out.c_str());
  // Until it has grown no more for 3 s; the most it held (a printer may
  // remove the document of a job it aborted).
  std::error_code ec;
  int64_t size = -1;
  int most = out.atCancel;
  auto still = Clock::now();
  while (Clock::now() - still < std::chrono::seconds(3) && Clock::now() < until) {
    const auto now = static_cast<int64_t>(fs::file_size(doc, ec));
    if (now != size) {
      size = now;
      still = Clock::now();
      most = std::max(most, pagesIn(doc));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.after = most - out.atCancel;
  // The printer's job, numbered as its document is named.
  const int64_t id = std::atoll(fs::path(doc).filename().c_str());
  printers::IPPClient ipp;
  printers::PrinterJob there;
  for (int i = 0; i < 200; i++) {
    if (auto got = ipp.AskJob(base::Context::Background(), s.printer->uri(), id)) there = *got;
    if (there.State >= 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static const char* const kStates[] = {"pending",  "held",    "processing", "stopped",
                                        "canceled", "aborted", "completed"};
  out.state = there.State >= 3 && there.State <= 9 ? kStates[there.State - 3] : "unknown";
  for (const auto& reason : there.Reasons) out.state += " " + reason;
  return out;
}

int cancelCase(int rounds) {
  if (!readyBesideCupsd()) return 1;
  tu::TempDir h("bench-sheet-cancel");
  homeIn(h);
  const std::string pdf = h.Join("text-200.pdf");
  if (!convert::testing::PSToPDF(convert::testing::TextPS(200), pdf)) {
    std::fprintf(stderr, "bench-sheet: gs could not make %s\n", pdf.c_str());
    return 1;
  }
  const std::string cancelTest = h.Join("cancel.test");
  if (!spill(cancelTest,
             "{\n NAME \"Cancel-Job\"\n OPERATION Cancel-Job\n GROUP operation-attributes-tag\n"
             " ATTR charset attributes-charset utf-8\n"
             " ATTR naturalLanguage attributes-natural-language en\n"
             " ATTR uri printer-uri $uri\n ATTR integer job-id $job\n"
             " ATTR name requesting-user-name $user\n STATUS successful-ok\n}\n"))
    return 1;

  tu::DNSSD dnssd(h.Join("dnssd"));
  if (!dnssd.ok()) {
    std::fprintf(stderr, "bench-sheet: DNS-SD: %s\n", dnssd.error().c_str());
    return 1;
  }
  Printer pServe, pCups;
  if (!startPrinters(h, pServe, pCups) || !shapeLinks(pServe.port, pCups.port)) return 1;
  Cgroup cgServe("bench-sheet-cancel-serve"), cgCups("bench-sheet-cancel-cups");
  if (!cgServe.ok() || !cgCups.ok()) {
    std::fprintf(stderr, "bench-sheet: cannot make cgroups under %s\n", kCgroupRoot);
    return 1;
  }
  std::string key = enroll(h.Join("serve/data"), pServe.uri());
  if (key.empty()) return 1;
  tu::Process serve = startServe(cgServe, h.Join("serve/data"), h.Join("serve/serve.log"));
  if (serve.pid() <= 0) return 1;
  tu::Cupsd cupsd(h.Join("cupsd"));
  if (!cupsdIn(cupsd, cgCups) || !everywhereQueue(cupsd, "Q", pCups.uri())) return 1;
  System sys[2] = {
      {"serve", "ipps://127.0.0.1:" + std::to_string(kServePort) + "/p/" + key + "/office",
       h.Join("serve/data/spool"), "1:10", &pServe, &cgServe},
      {"cupsd", "ipp://" + cupsd.server() + "/printers/Q", cupsd.dir + "/spool", "1:20", &pCups,
       &cgCups},
  };
  std::vector<CancelSample> samples[2];
  for (int round = 0; round < rounds; round++) {
    for (int i = 0; i < 2; i++) {
      const int k = (round % 2 == 0) ? i : 1 - i;
      auto one = cancelOnce(sys[k], pdf, cancelTest);
      if (!one) return 1;
      samples[k].push_back(*one);
    }
    std::fprintf(stderr, "bench-sheet: round %d done\n", round + 1);
  }
  std::printf(
      "%d rounds, a 200-page text job cancelled once its printer has 20 pages, printer links "
      "at 100 Mbit/s\n\n| system | pages after the cancel: median (least-most) | the printer's "
      "job |\n|---|---|---|\n",
      rounds);
  for (int k = 0; k < 2; k++) {
    std::vector<double> after;
    std::set<std::string> states;
    for (const auto& c : samples[k]) {
      after.push_back(c.after);
      states.insert(c.state);
    }
    std::string ended;
    for (const auto& st : states) ended += (ended.empty() ? "" : "; ") + st;
    std::printf("| %s | %.0f (%.0f-%.0f) | %s |\n", sys[k].name.c_str(), median(after),
                *std::min_element(after.begin(), after.end()),
                *std::max_element(after.begin(), after.end()), ended.c_str());
  }
  std::fflush(stdout);
  (void)serve.Stop();
  (void)cupsd.proc.Stop();
  (void)pServe.proc.Stop();
  (void)pCups.proc.Stop();
  (void)run({"tc", "qdisc", "del", "dev", "lo", "root"});
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--crowd") == 0) {
    int rounds = argc >= 3 ? std::atoi(argv[2]) : 3;
    return tarnwick::bench::crowd(rounds > 0 ? rounds : 3);
  }
  if (argc >= 2 &&
      (std::strcmp(argv[1], "--compare") == 0 || std::strcmp(argv[1], "--shop") == 0)) {
    int rounds = argc >= 3 ? std::atoi(argv[2]) : 5;
    if (rounds <= 0) rounds = 5;
    return std::strcmp(argv[1], "--shop") == 0 ? tarnwick::bench::shop(rounds)
                                               : tarnwick::bench::compare(rounds);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--cancel") == 0) {
    const int rounds = argc >= 3 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 5;
    return tarnwick::bench::cancelCase(rounds);
  }
  std::fprintf(stderr,
               "usage: bench-sheet --compare [ROUNDS] | --shop [ROUNDS] | --crowd [ROUNDS] | "
               "--cancel [ROUNDS]\n");
  return 2;
}
