// bench-convert: PDF to PWG raster at 300 dpi through Prepare, beside
// Ghostscript's pwgraster device and MuPDF's mutool on the same files.
//
// Documents: a 30-page text PDF (Ghostscript from PostScript), a 5-page
// photo PDF (one full-page 300 dpi JPEG a page) and a 5-page PDF of smaller
// photos (2400 x 1800 pixels stretched over the page, enlarged up to
// twice). Counters per conversion: pages/s, peak resident memory in MB (for
// Prepare the parent's and the render engine's, each reset before the
// conversion; for the tools the process's own), and out_MB, the size of the
// raster written.
//
// BM_ConvertVsRender sets each conversion beside the renderer alone (the same
// engine and sheet, a page callback that does nothing), alternating the two
// in every round: conv_ms and render_ms are the medians of the rounds, ratio
// is conv_ms / render_ms, cores is the CPU time of both processes over the
// conversion's wall time, and parent_cpu_ms and engine_cpu_ms are each
// process's CPU time in the conversion (the encoder's and the renderer's);
// render_engine_cpu_ms is the engine's CPU time when it renders alone.
//
//   bench-convert [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/renderer_bench_main.h"
#include "internal/convert/convert.h"
#include "internal/convert/test_data.h"
#include "internal/render/render.h"

namespace tarnwick::convert {
namespace {

namespace td = testing;

struct Doc {
  std::string name;
  std::string path;
  int pages = 0;
};

struct Setup {
  std::string dir;
  std::vector<Doc> docs;
  std::shared_ptr<render::Renderer> renderer;
};

Setup* g = nullptr;

// VmHWM of a process in MB, after which it is reset to the current size.
double peakMB(int pid) {
  std::ifstream f(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void resetPeak(int pid) {
  std::ofstream f(pid == 0 ? "/proc/self/clear_refs"
                           : "/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

model::Caps printer(bool color) {
  model::Caps c;
  c.Formats = {"image/pwg-raster"};
  c.Media = {{"iso_a4_210x297mm", 210, 297}};
  c.DefaultMedia = "iso_a4_210x297mm";
  c.Color = color;
  c.Resolutions = {300};
  return c;
}

// The size of a file in MB, 0 when it cannot be read.
double fileMB(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0;
}

void BM_Prepare(benchmark::State& state) {
  const Doc& doc = g->docs[static_cast<size_t>(state.range(0))];
  const bool color = state.range(1) != 0;
  state.SetLabel(doc.name + (color ? " rgb" : " gray"));
  double parent = 0, engine = 0, outMB = 0;
  for (auto _ : state) {
    resetPeak(0);
    if (int pid = g->renderer->EnginePid()) resetPeak(pid);
    auto out = Prepare(base::Context::Background(), *g->renderer, doc.path, "application/pdf",
                       printer(color), {});
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    parent = std::max(parent, peakMB(0));
    if (int pid = g->renderer->EnginePid()) engine = std::max(engine, peakMB(pid));
    outMB = fileMB(out->Path);
    unlink(out->Path.c_str());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(doc.pages),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["parent_MB"] = parent;
  state.counters["engine_MB"] = engine;
  state.counters["out_MB"] = outMB;
}

// Runs argv and returns its peak resident memory in MB, or -1 on failure.
double runTool(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Tool(benchmark::State& state, const std::string& tool) {
  const Doc& doc = g->docs[static_cast<size_t>(state.range(0))];
  const bool color = state.range(1) != 0;
  state.SetLabel(doc.name + (color ? " rgb" : " gray"));
  if (!td::HaveProgram(tool)) {
    state.SkipWithError((tool + " is not installed").c_str());
    return;
  }
  const std::string out = g->dir + "/tool.pwg";
  std::vector<std::string> argv;
  if (tool == "gs") {
    argv = {"gs",
            "-q",
            "-dSAFER",
            "-dBATCH",
            "-dNOPAUSE",
            "-sDEVICE=pwgraster",
            "-r300",
            color ? "-dcupsColorSpace=19" : "-dcupsColorSpace=18",
            "-dcupsBitsPerColor=8",
            "-sOutputFile=" + out,
            doc.path};
  } else {
    argv = {"mutool", "draw", "-q",    "-F", "pwg", "-r", "300", "-c", color ? "rgb" : "gray",
            "-o",     out,    doc.path};
  }
  double peak = 0;
  for (auto _ : state) {
    double mb = runTool(argv);
    if (mb < 0) {
      state.SkipWithError((tool + " failed").c_str());
      return;
    }
    peak = std::max(peak, mb);
  }
  state.counters["out_MB"] = fileMB(out);
  unlink(out.c_str());
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(doc.pages),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = peak;
}

void docArgs(benchmark::internal::Benchmark* b) {
  for (int doc : {0, 1, 4})
    for (int color : {1, 0}) b->Args({doc, color});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
}

BENCHMARK(BM_Prepare)->Apply(docArgs);

// CPU time in ms of this process (every thread) and of process pid.
double selfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double processCPU(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start after ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after ')'.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1e3 / ticks;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ConvertVsRender(benchmark::State& state) {
  const Doc& doc = g->docs[static_cast<size_t>(state.range(0))];
  const bool color = state.range(1) != 0;
  state.SetLabel(doc.name + (color ? " rgb" : " gray"));
  render::Fit fit;
  fit.WidthMM = 210;
  fit.HeightMM = 297;
  fit.DPI = 300;
  fit.Gray = !color;
  std::vector<double> conv, rend, cores, parentCPU, engineCPU, renderCPU;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int pid = g->renderer->EnginePid();
    const double self0 = selfCPU(), engine0 = pid ? processCPU(pid) : 0;
    auto out = Prepare(base::Context::Background(), *g->renderer, doc.path, "application/pdf",
                       printer(color), {});
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    const double wall = msSince(t0);
    conv.push_back(wall);
    if (pid == g->renderer->EnginePid()) {
      const double self = selfCPU() - self0, engine = processCPU(pid) - engine0;
      parentCPU.push_back(self);
      engineCPU.push_back(engine);
      cores.push_back((self + engine) / wall);
    }
    unlink(out->Path.c_str());
    state.SetIterationTime(wall / 1e3);

    t0 = std::chrono::steady_clock::now();
    pid = g->renderer->EnginePid();
    const double alone0 = pid ? processCPU(pid) : 0;
    auto st = g->renderer->PagesFit(base::Context::Background(), doc.path, fit,
                                    [](int, const raster::ImageView&) { return base::Ok(); });
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    rend.push_back(msSince(t0));
    if (pid == g->renderer->EnginePid()) renderCPU.push_back(processCPU(pid) - alone0);
  }
  const double c = median(conv), r = median(rend);
  state.counters["conv_ms"] = c;
  state.counters["render_ms"] = r;
  state.counters["ratio"] = r > 0 ? c / r : 0;
  state.counters["cores"] = median(cores);
  state.counters["parent_cpu_ms"] = median(parentCPU);
  state.counters["engine_cpu_ms"] = median(engineCPU);
  state.counters["render_engine_cpu_ms"] = median(renderCPU);
}
BENCHMARK(BM_ConvertVsRender)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int doc : {0, 1, 4})
        for (int color : {1, 0}) b->Args({doc, color});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// Documents that are not PDF: a 12 Mpx landscape photo placed (turned) on A4,
// and 600 dpi PWG raster text rescaled to 300 dpi.
void BM_PrepareOther(benchmark::State& state) {
  const Doc& doc = g->docs[static_cast<size_t>(state.range(0))];
  state.SetLabel(doc.name);
  double parent = 0;
  for (auto _ : state) {
    resetPeak(0);
    auto out = Prepare(base::Context::Background(), *g->renderer, doc.path, "", printer(true), {});
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    parent = std::max(parent, peakMB(0));
    unlink(out->Path.c_str());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(doc.pages),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["parent_MB"] = parent;
}
BENCHMARK(BM_PrepareOther)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, gs, std::string("gs"))->Apply(docArgs);
BENCHMARK_CAPTURE(BM_Tool, mutool, std::string("mutool"))->Apply(docArgs);

bool setUp(Setup& s) {
  s.dir = td::MakeTempDir();
  const std::string text = s.dir + "/text30.pdf";
  if (!td::PSToPDF(td::TextPS(30), text)) {
    std::fprintf(stderr, "bench-convert: Ghostscript could not make the text PDF\n");
    return false;
  }
  const std::string photo = s.dir + "/photo5.pdf";
  td::WriteFile(photo, td::PhotoPDF(5, 2480, 3508));
  const std::string enlarged = s.dir + "/photo5-enlarged.pdf";
  td::WriteFile(enlarged, td::PhotoPDF(5, 2400, 1800));
  const std::string jpeg = s.dir + "/photo.jpg";
  td::WriteFile(jpeg, td::MakeJPEG(4000, 3000, false));
  const std::string pwg600 = s.dir + "/text600.pwg";
  if (!td::PSToRaster(td::TextPS(5), pwg600, false, 600, 600, false)) {
    std::fprintf(stderr, "bench-convert: Ghostscript could not make the raster\n");
    return false;
  }
  s.docs = {{"text 30p", text, 30},
            {"photo 5p", photo, 5},
            {"jpeg 4000x3000", jpeg, 1},
            {"pwg 600dpi text 5p", pwg600, 5},
            {"photo 5p enlarged", enlarged, 5}};
  return bench::StartRenderer(s, "bench-convert");
}

}  // namespace
}  // namespace tarnwick::convert

int main(int argc, char** argv) {
  return tarnwick::bench::RendererBenchMain(argc, argv, tarnwick::convert::g,
                                            tarnwick::convert::setUp);
}
