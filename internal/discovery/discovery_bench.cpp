// bench-discovery: one discovery scan of a /24 with few live hosts, in a
// private network namespace joined to a peer namespace by a veth pair. The
// peer has an IPP printer (ippeveprinter), a raw printer (socat) and a node
// exporter on 9100; every other address of 10.77.0.0/24 is silent, so the
// scan's time is set by its probe limits (400 ms a connect, 64 at once).
// No mDNS daemon runs, so that source ends at once. Run as root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "internal/discovery/test_netns.h"
#include "internal/discovery/watcher.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::discovery {
namespace {

void BM_ScanSlash24(benchmark::State& state) {
  testutil::TempDir dir("twdiscbench");
  std::string p = dir.Join("peer");
  std::filesystem::create_directories(p + "/spool");
  testnet::Peer peer(
      p, {"10.77.0.2", "10.77.0.3", "10.77.0.4"},
      {"ippeveprinter -r off -n peer-office -p 631 -d " + p + "/spool -f application/pdf Bench",
       "socat -u TCP-LISTEN:9100,bind=10.77.0.3,reuseaddr,fork OPEN:/dev/null",
       "prometheus-node-exporter --web.listen-address=10.77.0.4:9100"},
      true,
      {"ip -6 addr add fd77::2/64 dev twp nodad",
       "printf '127.0.0.1 localhost\\n10.77.0.2 peer-office\\nfd77::2 peer-office\\n' >" + p +
           "/etc-hosts",
       "mount --bind " + p + "/etc-hosts /etc/hosts"});
  if (!peer.ok()) {
    state.SkipWithError("peer namespace did not come up");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  size_t found = 0;
  for (auto _ : state) {
    auto got = Run(base::Context::Background(), Options{});
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    found = got->size();
  }
  state.counters["printers"] = static_cast<double>(found);
  state.counters["deadline_s"] = 50;
}
BENCHMARK(BM_ScanSlash24)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tarnwick::discovery

int main(int argc, char** argv) {
  if (!tarnwick::testutil::EnterPrivateNetwork()) {
    std::fprintf(stderr, "bench-discovery: needs a private network namespace (run as root)\n");
    return 1;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-bench-bus", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
