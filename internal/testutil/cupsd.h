// A cupsd of the test's own: its own folders, configuration and port on
// 127.0.0.1, started in the foreground and stopped with the object. Meant
// for tests that already run inside a private network.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace tarnwick::testutil {

// Lets the filters that cupsd runs as lp read and enter path.
void OpenToCupsFilters(const std::string& path);

struct Cupsd {
  std::string dir;
  int port = 0;
  Process proc;
  // Whether cupsd started and listens.
  bool ok = false;

  // Lays out dir (created if missing) and starts cupsd on a free port. The
  // folder, its parent and everything in it are opened to the filters.
  explicit Cupsd(const std::string& d);

  // Stops cupsd (by its pid) and starts it again on the same folders and
  // port, as after a restart of the service: it finds its queues and the
  // jobs it had not finished. Whether it listens again.
  bool Restart();

  // "127.0.0.1:<port>", for -h and for the CUPS API.
  [[nodiscard]] std::string server() const;
  // The last 6000 bytes of cupsd's error log.
  [[nodiscard]] std::string errorLog() const;
  // Runs a CUPS command against this cupsd ("lpadmin", "-p", ...), 90 s at most.
  [[nodiscard]] ProcessResult run(std::vector<std::string> argv) const;
  // Waits until queue has finished its set-up after lpadmin made or changed
  // it: its driver is loaded (it has a make and model), it is idle and
  // accepting jobs, and it can convert each of formats: they are among its
  // document-format-supported, and cupsd has logged the queue available,
  // which it does once the driver it makes from an IPP Everywhere printer
  // is in place (it lists the formats before that). cupsd answers lpadmin
  // before all that, and a job it takes in between is aborted as one it
  // "cannot print" ("Unable to convert file 0 to printable format"); every
  // test that prints through a queue waits here first, naming the formats
  // it sends to a queue that converts. False after limit.
  [[nodiscard]] bool waitSettled(const std::string& queue,
                                 const std::vector<std::string>& formats = {},
                                 std::chrono::seconds limit = std::chrono::seconds(60)) const;
};

}  // namespace tarnwick::testutil
