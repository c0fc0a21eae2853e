// bench-ippserver: Get-Printer-Attributes requests per second, answered by
// the print service on the real HTTP server over kept-alive TLS connections
// on loopback, with a real store behind it; and the same request handled in
// process, without HTTP or TLS, for comparison.
//
//   bench-ippserver --benchmark_counters_tabular=true
//
// Build it in a Release tree for figures that mean anything.
#include <benchmark/benchmark.h>

#include "internal/ippserver/service_test_util.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT

// One world and one server for the whole run.
struct Bench {
  ScopedLog quiet;  // the service logs nothing on this road; keep stderr clean anyway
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

}  // namespace
}  // namespace tarnwick::ippserver

BENCHMARK_MAIN();
