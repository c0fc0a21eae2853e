// The renderer's side of the engine process: start, requests, stop.
//
// Not thread-safe: the Renderer calls an Engine only while it holds its slot.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/render/engine_protocol.h"
#include "internal/render/render.h"

namespace tarnwick::render {

// Shared memory that holds one sheet: written by the engine, read here.
class Sheet {
 public:
  Sheet() = default;
  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;
  ~Sheet() { Release(); }

  // Makes the memory at least bytes long (new memory when it is shorter),
  // the first made bytes of it at once, the rest as they are written.
  base::Status Reserve(size_t bytes, size_t made);
  void Release();
  [[nodiscard]] int fd() const { return fd_; }
  // The memory's name for the engine: a new one for every new memory, never
  // used twice in this process; 0 while there is none.
  [[nodiscard]] uint64_t id() const { return id_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] const uint8_t* data() const { return data_; }

 private:
  int fd_ = -1;
  uint64_t id_ = 0;
  size_t size_ = 0;
  const uint8_t* data_ = nullptr;
};

class Engine {
 public:
  // Starts the engine process and waits, at most until ctx ends or
  // opts.callTimeout passes, for it to set MuPDF up. Errors:
  // "render: start pdfium: ..." when the process does not come up,
  // "render: pdfium instance: ..." when MuPDF could not be set up.
  [[nodiscard]] static base::Result<std::unique_ptr<Engine>> Start(const base::Context& ctx,
                                                                   const Options& opts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Kills the process if it still runs.
  ~Engine();

  // Sends one request (with fd beside it when fd >= 0) and waits for the
  // reply. An error means the engine is lost (it died, broke the protocol or
  // did not answer within the time limit); it has then been killed and reaped.
  [[nodiscard]] base::Result<engine::Reply> Call(const engine::Request& req, int fd = -1);

  // Call in two halves, so that the caller works while the engine does:
  // Send hands the request over and returns at once, Await takes its reply.
  // The time limit runs from Send, so time spent between the two counts
  // only when the engine has not answered by the end of it. One request is
  // outstanding at most: a Send or Call while one is drains its reply
  // first. Errors as for Call.
  [[nodiscard]] base::Status Send(const engine::Request& req, int fd = -1);
  [[nodiscard]] base::Result<engine::Reply> Await();

  // Asks the engine to quit, kills it when it does not within a grace
  // period, and reaps it. An error says how it ended when that was not a
  // clean exit.
  base::Status Stop();

  // Whether the process has ended (it is reaped then).
  [[nodiscard]] bool Exited();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  Engine(pid_t pid, int sock, base::Duration timeout) : pid_(pid), sock_(sock), timeout_(timeout) {}
  base::Error lost(const std::string& what);
  void kill();
  std::string reapedText() const;

  pid_t pid_;
  int sock_;
  base::Duration timeout_;
  bool reaped_ = false;
  int waitStatus_ = 0;
  bool awaiting_ = false;      // a request's reply is still to be taken
  base::MonoTime deadline_{};  // of the outstanding request
};

}  // namespace tarnwick::render
