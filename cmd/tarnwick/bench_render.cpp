/*
 * Times the renderer on one PDF, measuring its start-up and the rendering separately with a steady
 * clock. The callback drops the page images and only counts them; the count then divides the time
 * of the whole PagesFit call. Both timings are printed only once rendering has succeeded with at
 * least one page.
 */
#include "cmd/tarnwick/bench_render.h"

#include <chrono>

#include "internal/base/scope.h"
#include "internal/render/render.h"

namespace tarnwick::cmd {

using render::Fit;
using render::Renderer;

int BenchRender(const std::vector<std::string>& args, base::io::Writer& out,
                base::io::Writer& err) {
  if (args.size() != 1) {
    (void)err.Write("usage: tarnwick bench-render <file.pdf>\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };

  auto started = Clock::now();
  auto r = Renderer::New(base::Context::Background());
  auto startup = Clock::now() - started;
  if (!r) {
    (void)err.Write(fmt::format("tarnwick: renderer: {}\n", r.error().Text()));
    return 1;
  }
  std::shared_ptr<Renderer> renderer = *r;
  // Declared after renderer, so on every return below it runs while the pointer it captures by
  // reference still exists.
  base::ScopeExit closer([&renderer] { (void)renderer->Close(); });

  Fit a4;
  a4.WidthMM = 210;
  a4.HeightMM = 297;
  a4.DPI = 300;
  int64_t pages = 0;
  auto renderStart = Clock::now();
  auto st = renderer->PagesFit(base::Context::Background(), args[0], a4,
                               [&](int, const raster::ImageView&) {
                                 ++pages;
                                 return base::Ok();
                               });
  auto took = Clock::now() - renderStart;
  if (!st) {
    (void)err.Write(fmt::format("tarnwick: render: {}\n", st.error().Text()));
    return 1;
  }
  // Also guards the division below, which works in whole milliseconds: 3 pages in 1000 ms give 333
  // ms/page.
  if (pages == 0) {
    (void)err.Write("tarnwick: render: no pages\n");
    return 1;
  }
  (void)err.Write(fmt::format("renderer startup: {} ms\n", ms(startup)));
  (void)out.Write(fmt::format("{} pages, {} ms/page\n", pages, ms(took) / pages));
  return 0;
}

}  // namespace tarnwick::cmd
