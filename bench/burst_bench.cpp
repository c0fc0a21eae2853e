// bench-convert-burst: resident memory across a burst of print jobs.
//
// The queue converts each job on a thread of its own, and jobs of several
// printers run at once. Every job here is a Prepare (a three-page text PDF, a
// one-page photo PDF or a photo JPEG to A4 PWG raster at 300 dpi, colour) on a fresh thread, with
// `threads` jobs at once, each marked in flight with the server's Releaser.
// Counters: resident memory (VmRSS) before the burst and after it (every
// thread joined), the growth, the bytes the allocator still holds in use
// after it, and this process's CPU time per job (the render engine's is not
// counted). Then, as the server gives memory back once conversions stop:
// the resident memory of this process and its engine together before the
// burst (tree_before_MB) and 30 s after the last job (tree_idle_MB), their
// ratio (goal: at most 1.5), and how long a job takes right after that
// (next_job_ms) beside one that follows another at once (warm_job_ms).
//
//   bench-convert-burst [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/renderer_bench_main.h"
#include "internal/convert/convert.h"
#include "internal/convert/release.h"
#include "internal/convert/test_data.h"
#include "internal/render/render.h"

namespace tarnwick::convert {
namespace {

namespace td = testing;

struct Setup {
  std::string dir;
  std::string pdf;
  std::string photo;
  std::string jpeg;
  std::shared_ptr<render::Renderer> renderer;
  std::unique_ptr<Releaser> release;
  std::function<void()> releaseNow;  // what the Releaser runs
};

Setup* g = nullptr;

double rssMB(int pid = 0) {
  std::ifstream f(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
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

// The resident memory of this process and its engine.
double treeMB() {
  const int engine = g->renderer->EnginePid();
  return rssMB() + (engine > 0 ? rssMB(engine) : 0);
}

bool job(const std::string& path) {
  auto hold = g->release->Begin();
  auto out = Prepare(base::Context::Background(), *g->renderer, path, "", printer(), {});
  if (!out) {
    std::fprintf(stderr, "bench-convert-burst: %s\n", out.error().Text().c_str());
    return false;
  }
  unlink(out->Path.c_str());
  return true;
}

double timedJob(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  bool ok = job(path);
  return ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count()
            : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Args: jobs in the burst, jobs at once.
void BM_Burst(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // One job of each kind first, so that what every process keeps anyway
  // (code pages, the first arena, the renderer's engine link) is counted in
  // before.
  if (!job(g->pdf) || !job(g->jpeg) || !job(g->photo)) {
    state.SkipWithError("a job failed");
    return;
  }
  // Past any release the first jobs set off.
  std::this_thread::sleep_for(kReleaseQuiet + std::chrono::seconds(1));
  double before = 0, after = 0, inUse = 0, cpu = 0, treeBefore = 0;
  for (auto _ : state) {
    treeBefore = treeMB();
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
      const std::string& path = i % 3 == 0 ? g->pdf : i % 3 == 1 ? g->jpeg : g->photo;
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
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double treeIdle = treeMB();
  const double next = timedJob(g->pdf);
  const double warm = timedJob(g->pdf);
  state.counters["tree_before_MB"] = treeBefore;
  state.counters["tree_idle_MB"] = treeIdle;
  state.counters["tree_idle_ratio"] = treeBefore > 0 ? treeIdle / treeBefore : 0;
  state.counters["next_job_ms"] = next;
  state.counters["warm_job_ms"] = warm;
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

// What the release costs the job after it, with more rounds than the burst's
// single next job gives (the machine's load swings): in every round a job of
// each kind, the release, a second's pause, then the text job timed
// (next_job_ms) and again right after (warm_job_ms); medians, and the
// resident memory of both processes after the release (tree_released_MB).
void BM_NextJobAfterRelease(benchmark::State& state) {
  std::vector<double> next, warm, tree;
  for (auto _ : state) {
    for (int r = 0; r < 9; ++r) {
      if (!job(g->pdf) || !job(g->photo) || !job(g->jpeg)) {
        state.SkipWithError("a job failed");
        return;
      }
      g->releaseNow();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      tree.push_back(treeMB());
      next.push_back(timedJob(g->pdf));
      warm.push_back(timedJob(g->pdf));
    }
  }
  state.counters["next_job_ms"] = median(next);
  state.counters["warm_job_ms"] = median(warm);
  state.counters["tree_released_MB"] = median(tree);
}
BENCHMARK(BM_NextJobAfterRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

bool setUp(Setup& s) {
  s.dir = td::MakeTempDir();
  s.pdf = s.dir + "/text.pdf";
  if (!td::PSToPDF(td::TextPS(3), s.pdf)) {
    std::fprintf(stderr, "bench-convert-burst: Ghostscript could not make the text PDF\n");
    return false;
  }
  s.photo = s.dir + "/photo.pdf";
  td::WriteFile(s.photo, td::PhotoPDF(1, 2480, 3508));
  s.jpeg = s.dir + "/photo.jpg";
  td::WriteFile(s.jpeg, td::MakeJPEG(2000, 1500, false));
  if (!bench::StartRenderer(s, "bench-convert-burst")) return false;
  // What the server's release does (internal/app/run.cpp).
  s.releaseNow = [r = s.renderer] {
    r->Trim();
    TrimProcess();
  };
  s.release = std::make_unique<Releaser>(s.releaseNow, kReleaseQuiet);
  return true;
}

}  // namespace
}  // namespace tarnwick::convert

int main(int argc, char** argv) {
  return tarnwick::bench::RendererBenchMain(argc, argv, tarnwick::convert::g,
                                            tarnwick::convert::setUp);
}
