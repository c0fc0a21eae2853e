// Runs a peer program for a test and collects its output. For tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::net::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed at the time limit
  std::string out;    // standard output and standard error together
};

// Whether prog is found on PATH.
inline bool HaveProgram(const std::string& prog) {
  std::string cmd = "command -v " + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs argv with input on its standard input; kills it (by its pid) after
// the time limit. Output is read as it comes so that the child never blocks.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ProcessResult res;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return res;
  }
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  if (in[1] >= 0) fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + limit;
  bool outOpen = true;
  while (outOpen && std::chrono::steady_clock::now() < end) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int n = poll(p, in[1] >= 0 ? 2 : 1, 50);
    if (n <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t got = read(out[0], buf, sizeof buf);
      if (got > 0)
        res.out.append(buf, static_cast<size_t>(got));
      else if (got == 0)
        outOpen = false;
    }
    if (in[1] >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      res.exitCode = -1;
      break;
    }
    usleep(10000);
  }
  return res;
}

// A peer a test needs is missing: fail in CI, skip elsewhere.
#define TW_REQUIRE_PROGRAM(prog)                                                      \
  do {                                                                                \
    if (!::tarnwick::net::testing::HaveProgram(prog)) {                               \
      const char* ci = std::getenv("CI");                                             \
      if (ci && std::string(ci) == "true") FAIL() << "test peer " prog " is missing"; \
      GTEST_SKIP() << "test peer " prog " is missing";                                \
    }                                                                                 \
  } while (0)

}  // namespace tarnwick::net::testing
