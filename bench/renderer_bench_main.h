// The start and end shared by the benchmarks whose binary is also the render
// engine: run as the engine when asked to, otherwise set up (the setup holds
// a temporary folder `dir` and a `renderer`), run the benchmarks, close the
// renderer and remove the folder.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/convert/test_data.h"
#include "internal/render/render.h"

namespace tarnwick::bench {

// Starts the renderer into setup.renderer; name prefixes the error line.
template <class Setup>
bool StartRenderer(Setup& setup, const char* name) {
  auto r = render::Renderer::New(base::Context::Background());
  if (!r) {
    std::fprintf(stderr, "%s: renderer: %s\n", name, r.error().Text().c_str());
    return false;
  }
  setup.renderer = std::move(*r);
  return true;
}

// The whole main: global is the benchmarks' pointer to the setup.
template <class Setup>
int RendererBenchMain(int argc, char** argv, Setup*& global, bool (*setUp)(Setup&)) {
  render::MaybeRunEngine(argc, argv);
  benchmark::Initialize(&argc, argv);
  Setup setup;
  global = &setup;
  if (!setUp(setup)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)setup.renderer->Close();
  convert::testing::RemoveTree(setup.dir);
  return 0;
}

}  // namespace tarnwick::bench
