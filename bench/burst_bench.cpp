// bench-convert-burst: resident memory across a burst of print jobs.
//
// The queue converts each job on a thread of its own, and jobs of several
// printers run at once. Every job here is a Prepare (a one-page PDF or a
// photo JPEG to A4 PWG raster at 300 dpi, colour) on a fresh thread, with
// `threads` jobs at once. Counters: resident memory (VmRSS) before
// the burst and after it (every thread joined), the growth, the bytes the
// allocator still holds in use after it, and this process's CPU time per
// job (the render engine's is not counted).
//
//   bench-convert-burst [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/renderer_bench_main.h"
#include "internal/convert/convert.h"
#include "internal/convert/test_data.h"
#include "internal/render/render.h"

namespace tarnwick::convert {
namespace {

namespace td = testing;

struct Setup {
  std::string dir;
  std::string pdf;
  std::string jpeg;
  std::shared_ptr<render::Renderer> renderer;
};

Setup* g = nullptr;

double rssMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// CPU time of this process (every thread; the render engine is another
// process), in milliseconds.
double cpuMS() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

model::Caps printer() {
  model::Caps c;
  c.Formats = {"image/pwg-raster"};
  c.Media = {{"iso_a4_210x297mm", 210, 297}};
  c.DefaultMedia = "iso_a4_210x297mm";
  c.Color = true;
  c.Resolutions = {300};
  return c;
}

bool job(const std::string& path) {
  auto out = Prepare(base::Context::Background(), *g->renderer, path, "", printer(), {});
  if (!out) {
    std::fprintf(stderr, "bench-convert-burst: %s\n", out.error().Text().c_str());
    return false;
  }
  unlink(out->Path.c_str());
  return true;
}

// Args: jobs in the burst, jobs at once.
void BM_Burst(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // One job of each kind first, so that what every process keeps anyway
  // (code pages, the first arena, the renderer's engine link) is counted in
  // before.
  if (!job(g->pdf) || !job(g->jpeg)) {
    state.SkipWithError("a job failed");
    return;
  }
  double before = 0, after = 0, inUse = 0, cpu = 0;
  for (auto _ : state) {
    before = rssMB();
    const double cpu0 = cpuMS();
    // A new thread for every job, started as soon as fewer than `threads`
    // jobs run, as a queue with several busy printers does.
    std::mutex mu;  // guards running and ok
    std::condition_variable cv;
    int running = 0;
    bool ok = true;
    std::vector<std::thread> all;
    all.reserve(static_cast<size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return running < threads; });
        ++running;
      }
      const std::string& path = i % 2 == 0 ? g->pdf : g->jpeg;
      all.emplace_back([&, &path = path] {
        const bool good = job(path);
        std::lock_guard l(mu);
        --running;
        ok = ok && good;
        cv.notify_all();
      });
    }
    for (auto& th : all) th.join();
    if (!ok) {
      state.SkipWithError("a job failed");
      return;
    }
    cpu = (cpuMS() - cpu0) / jobs;
    after = rssMB();
    inUse = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
  }
  state.counters["rss_before_MB"] = before;
  state.counters["rss_after_MB"] = after;
  state.counters["rss_growth_MB"] = after - before;
  state.counters["malloc_in_use_MB"] = inUse;
  state.counters["cpu_ms_per_job"] = cpu;
}
BENCHMARK(BM_Burst)
    ->Args({64, 8})
    ->Args({256, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

bool setUp(Setup& s) {
  s.dir = td::MakeTempDir();
  s.pdf = s.dir + "/text.pdf";
  td::WriteFile(s.pdf, td::HandPDF({{595.28, 841.89,
                                     "BT /F1 24 Tf 72 720 Td (A burst of jobs) Tj ET "
                                     "0 0 1 rg 72 72 200 300 re f"}}));
  s.jpeg = s.dir + "/photo.jpg";
  td::WriteFile(s.jpeg, td::MakeJPEG(2000, 1500, false));
  return bench::StartRenderer(s, "bench-convert-burst");
}

}  // namespace
}  // namespace tarnwick::convert

int main(int argc, char** argv) {
  return tarnwick::bench::RendererBenchMain(argc, argv, tarnwick::convert::g,
                                            tarnwick::convert::setUp);
}
