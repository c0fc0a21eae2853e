// The render tests' main: this binary is also the engine the tests start,
// and the stand-in server of the orphaned-engine test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/render/render.h"

namespace {

// Starts a renderer, says its engine's pid on stdout and renders the
// document at path until it is killed. With hold, as the server does: the
// renderer is started on a thread that ends before the page starts, and a
// child process keeps a copy of every descriptor (the renderer's end of the
// engine's socket too) for a minute; its pid follows the engine's.
int runOrphanParent(const char* path, bool hold) {
  using namespace tarnwick;
  base::Result<std::shared_ptr<render::Renderer>> r = base::Fail(base::NewError("not started"));
  std::thread([&] { r = render::Renderer::New(base::Context::Background()); }).join();
  if (!r) return 1;
  std::printf("%d", (*r)->EnginePid());
  if (hold) {
    pid_t child = ::fork();
    if (child == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    std::printf(" %d", child);
  }
  std::printf("\n");
  std::fflush(stdout);
  render::Fit fit;
  fit.WidthMM = 210;
  fit.HeightMM = 297;
  fit.DPI = 150;
  (void)(*r)->PagesFit(base::Context::Background(), path, fit,
                       [](int, const raster::ImageView&) { return base::Ok(); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::render::MaybeRunEngine(argc, argv);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "__orphan-parent") == 0)
    return runOrphanParent(argv[2], argc == 4 && std::strcmp(argv[3], "hold") == 0);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
