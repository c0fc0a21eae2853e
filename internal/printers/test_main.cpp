// The tests of this package run in a network namespace of their own, entered
// before any thread starts, so that the printers they start (ippeveprinter
// with its DNS-SD daemon, scripted servers, the IPP-over-USB ports) and every
// address they dial stay inside it.
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/render/render.h"
#include "internal/testutil/testutil.h"

int main(int argc, char** argv) {
  // The PDF tests start this executable again as the render engine.
  tarnwick::render::MaybeRunEngine(argc, argv);
  if (!tarnwick::testutil::EnterPrivateNetwork())
    std::fprintf(stderr, "printers_test: no private network; tests that need one are skipped\n");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
