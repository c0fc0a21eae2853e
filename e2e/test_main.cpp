// The end-to-end tests' main: this binary is also the PDF engine that the
// queue's conversion starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/render/render.h"

int main(int argc, char** argv) {
  tarnwick::render::MaybeRunEngine(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
