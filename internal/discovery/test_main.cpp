// The tests of this package run in a network namespace of their own, entered
// before any thread starts, so that every probe, datagram and browse they
// make stays inside it. The system bus is pointed at a path that does not
// exist, so no test reaches a daemon of the machine; a test that wants an
// mDNS daemon starts its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "internal/testutil/testutil.h"

int main(int argc, char** argv) {
  if (!tarnwick::testutil::EnterPrivateNetwork())
    std::fprintf(stderr, "discovery_test: no private network; tests that need one are skipped\n");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
