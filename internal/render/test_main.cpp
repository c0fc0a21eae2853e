// The render tests' main: this binary is also the engine the tests start,
// and the stand-in server of the orphaned-engine test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "internal/render/render.h"

namespace {

// Starts a renderer, says its engine's pid on stdout and renders the
// document at path until it is killed.
int runOrphanParent(const char* path) {
  using namespace tarnwick;
  auto r = render::Renderer::New(base::Context::Background());
  if (!r) return 1;
  std::printf("%d\n", (*r)->EnginePid());
  std::fflush(stdout);
  render::Fit fit;
  fit.WidthMM = 210;
  fit.HeightMM = 297;
  fit.DPI = 150;
  (void)(*r)->PagesFit(path, fit, [](int, const raster::ImageView&) { return base::Ok(); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::render::MaybeRunEngine(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "__orphan-parent") == 0) return runOrphanParent(argv[2]);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
