// Helpers for tests that use real peers: temporary folders, child processes
// stopped by their pid, private network namespaces, and the DNS-SD daemon
// and IPP printer (ippeveprinter) that stand in for a network printer.
// For tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::testutil {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tw");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file at path, or "" when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::string& path);
// How often needle occurs in text (overlapping matches count).
[[nodiscard]] int CountOf(const std::string& text, const std::string& needle);

// Whether prog is found on PATH.
[[nodiscard]] bool HaveProgram(const std::string& prog);
// Whether the tests run in CI (CI=true): a missing peer then fails the test.
[[nodiscard]] bool InCI();

struct ProcessResult {
  int exitCode = -1;  // -1 when it was killed at the time limit or by a signal
  std::string out;    // standard output and standard error together
};

// Runs argv to its end with input on its standard input and returns its
// output; kills it by its pid after the limit.
[[nodiscard]] ProcessResult RunProcess(const std::vector<std::string>& argv,
                                       const std::string& input = "",
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));
// The same with nothing on its standard input; out is its standard output
// alone (standard error is dropped), for output that the test parses.
[[nodiscard]] ProcessResult RunProcessStdout(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// A child process running in the background. Its output goes to logPath
// (or /dev/null). The destructor stops it: SIGTERM, then SIGKILL after 3 s.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& logPath = "",
          const std::vector<std::string>& extraEnv = {});
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool Running();
  // Sends sig; then waits up to limit for the exit. Returns the exit status
  // as waitpid gives it, or -1 when it is still running.
  int Signal(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL; returns the waitpid status.
  int Stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Moves this process into a new network namespace with only its own
// loopback (up, multicast on) and a private mount namespace. Call first
// thing in a test (each test case runs as its own process under ctest), or
// in main() before any thread starts. Returns false (with the reason on
// stderr) when the system refuses.
bool EnterPrivateNetwork();
// Whether EnterPrivateNetwork has run in this process.
[[nodiscard]] bool InPrivateNetwork();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int FreePort();
// A blocking TCP socket from src (an address of 127.0.0.0/8) to
// 127.0.0.1:port, or -1. The caller closes it.
[[nodiscard]] int ConnectFrom(const std::string& src, int port);

// Writes a D-Bus system bus configuration to confPath: it listens on the
// socket socketPath and lets every local client own and call anything (the
// bus a test's own avahi-daemon registers on).
void WriteBusConfig(const std::string& confPath, const std::string& socketPath);

// A D-Bus system bus and avahi-daemon limited to the loopback interface,
// which ippeveprinter needs even with registration off. Only inside a
// private network namespace (it refuses otherwise).
class DNSSD {
 public:
  explicit DNSSD(const std::string& dir);
  ~DNSSD();
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool ok_ = false;
  std::string error_;
  Process bus_;
  Process avahi_;
};

// ippeveprinter on 127.0.0.1:port, keeping the documents it receives in
// spoolDir. formats is its -f list.
class EvePrinter {
 public:
  EvePrinter(const std::string& spoolDir, int port,
             const std::string& formats = "application/pdf,image/pwg-raster,image/urf,image/jpeg",
             const std::string& name = "Eve", const std::vector<std::string>& extraArgs = {});
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string uri() const;
  // The documents received so far (full paths), oldest first; a print
  // command's output files are not among them.
  [[nodiscard]] std::vector<std::string> Documents() const;
  // Waits until at least n documents are there.
  bool WaitForDocuments(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::string spool_;
  int port_;
  bool ok_ = false;
  Process proc_;
};

// Writes dir/slow.sh, a command for EvePrinter's "-c" that takes the given
// seconds over each document: a printer that takes that long a job and
// answers server-error-busy to the next one meanwhile. Returns its path, or
// "" when it cannot be written.
[[nodiscard]] std::string WriteSlowPrintCommand(const std::string& dir, int seconds);
// The same with the shell lines given (such as "sleep 1\nexit 1", a printer
// that aborts each job after a second).
[[nodiscard]] std::string WritePrintCommand(const std::string& dir, const std::string& lines);

// The number of threads of process pid, from /proc; -1 when it cannot be read.
[[nodiscard]] int ThreadsOf(int pid);

}  // namespace tarnwick::testutil

// A peer a test needs is missing: fail in CI, skip elsewhere.
#define TW_REQUIRE_PROGRAM(prog)                                                      \
  do {                                                                                \
    if (!::tarnwick::testutil::HaveProgram(prog)) {                                   \
      if (::tarnwick::testutil::InCI()) FAIL() << "test peer " << (prog) << " is missing"; \
      GTEST_SKIP() << "test peer " << (prog) << " is missing";                        \
    }                                                                                 \
  } while (0)

// Runs the rest of the test inside a private network namespace.
#define TW_PRIVATE_NETWORK()                                                         \
  do {                                                                               \
    if (!::tarnwick::testutil::EnterPrivateNetwork()) {                              \
      if (::tarnwick::testutil::InCI()) FAIL() << "cannot make a network namespace"; \
      GTEST_SKIP() << "cannot make a network namespace (needs root)";                \
    }                                                                                \
  } while (0)
