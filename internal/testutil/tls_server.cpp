/*
 * Runs a real openssl s_server as a child process for TLS client tests. Start makes a CA and a
 * server certificate by calling the openssl tool, then spawns the server with its output sent to
 * received.txt, which Received reads back. The child's pid and the write end of its stdin pipe are
 * kept from Start until Stop, which ends the child and closes the pipe.
 */
#include "internal/testutil/tls_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"

extern "C" char** environ;

namespace tarnwick::testutil {

bool TLSServer::Start(bool www) {
  auto p = [&](const char* name) { return (dir_ / name).string(); };
  auto run = [](const std::vector<std::string>& argv) { return RunProcess(argv).exitCode; };
  {
    std::FILE* f = std::fopen(p("ext.cnf").c_str(), "w");
    if (!f) return fail("cannot write ext.cnf");
    std::fputs("subjectAltName=DNS:printer.test\nbasicConstraints=CA:FALSE\n", f);
    std::fclose(f);
  }
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj",
           "/CN=Tarnwick Test CA"}) != 0)
    return fail("openssl req (CA) failed; is openssl installed?");
  if (run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=printer.test"}) != 0)
    return fail("openssl req (server) failed");
  if (run({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey",
           p("ca.key"), "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile",
           p("ext.cnf")}) != 0)
    return fail("openssl x509 failed");
  port_ = FreePort();
  std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                   "127.0.0.1:" + std::to_string(port_)};
  // Options go in as they are and file names become full paths, so "srv.pem" turns into
  // dir_/srv.pem.
  for (const char* a : {"-cert", "srv.pem", "-key", "srv.key"})
    argv.push_back(a[0] == '-' ? std::string(a) : p(a));
  if (www) argv.push_back("-www");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is a pipe that stays open: s_server ends its session when stdin ends.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
  stdinWrite_ = in[1];
  // The copy on descriptor 0 survives the exec because dup2 drops O_CLOEXEC; the write end keeps
  // the flag, so the child does not inherit it.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  const std::string out = p("received.txt");
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    // Stop() signals any positive pid_, so no leftover value may stay here after a failed spawn.
    pid_ = -1;
    return fail("cannot start openssl s_server");
  }
  if (!WaitForPort(port_, std::chrono::seconds(5)))
    return fail("openssl s_server did not start listening");
  return true;
}

void TLSServer::Stop() {
  // Resetting both members makes a repeated call harmless, as when the destructor follows an
  // explicit Stop().
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdinWrite_ >= 0) {
    ::close(stdinWrite_);
    stdinWrite_ = -1;
  }
}

std::string TLSServer::Received() const {
  return base::io::ReadFile((dir_ / "received.txt").string()).value_or("");
}

}  // namespace tarnwick::testutil
