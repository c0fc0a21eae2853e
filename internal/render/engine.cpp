// Starting, calling and stopping the engine process.
#include "internal/render/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal/base/spawn.h"
#include "internal/base/time.h"

extern char** environ;

namespace tarnwick::render {
namespace {

using engine::Reply;
using engine::Request;

// How long a stopping engine may take to exit before it is killed.
constexpr auto kQuitGrace = std::chrono::seconds(2);

int msLeft(base::MonoTime deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Waits until fd is readable. 1: readable; 0: the time limit passed; -1: ctx
// ended first.
int waitReadable(int fd, const base::Context& ctx, base::Duration limit) {
  struct Wakeup {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wakeup() {
      if (fd >= 0) close(fd);
    }
  };
  // Shared with the context's callback, which may still run after we return.
  auto wake = std::make_shared<Wakeup>();
  auto unregister = base::AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    if (wake->fd >= 0) (void)!write(wake->fd, &one, sizeof one);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  int result = 0;
  for (;;) {
    if (ctx.Done()) {
      result = -1;
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int n = poll(fds, wake->fd >= 0 ? 2 : 1, std::min(msLeft(deadline), 100));
    if (n < 0 && errno != EINTR) {
      result = 1;  // let the read report it
      break;
    }
    if (n > 0 && fds[0].revents != 0) {
      result = 1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  unregister();
  return result;
}

// Waits for readability without a context; false when the time passed.
bool waitReadable(int fd, base::MonoTime deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report it
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool sendRequest(int sock, const Request& req, int fd) {
  iovec iov{const_cast<Request*>(&req), sizeof req};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    n = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof req);
}

// 1: a whole reply; 0: the engine closed its end; -1: anything else.
int readReply(int sock, Reply& rep) {
  ssize_t n;
  do {
    n = recv(sock, &rep, sizeof rep, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
  if (n != static_cast<ssize_t>(sizeof rep)) return -1;
  rep.message[sizeof rep.message - 1] = '\0';
  return 1;
}

// Starts engines from one thread that lasts as long as the process. An
// engine asks for a signal when its parent goes, and the kernel sends it
// when the thread that started it ends, not the process: the renderer's
// first start runs on a short-lived thread, later ones on whichever queue
// worker needed a fresh engine, and neither may take the engine with it.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner s;
    return s;
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  // Ends the thread once it has run what it was given; the engines it
  // started end with it, as the process does.
  ~Spawner() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Runs fn on the spawner's thread and returns what it returns. In a
  // forked child (which has no such thread), without the thread, or once
  // it is stopping, fn runs on the caller's thread.
  int Run(const std::function<int()>& fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_ || !thread_.joinable() || ::getpid() != owner_) {
      lock.unlock();
      return fn();
    }
    Job job{&fn};
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const std::function<int()>* fn;
    int result = 0;
    bool done = false;
  };

  Spawner() : owner_(::getpid()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread: engines start on their callers' threads (see Run).
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      int result = (*job->fn)();
      lock.lock();
      job->result = result;
      job->done = true;
      done_.notify_all();
    }
  }

  // Constant after construction.
  const pid_t owner_;
  std::thread thread_;

  std::mutex mu_;  // guards jobs_, stop_ and every Job's result and done
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* abbrev = sigabbrev_np(WTERMSIG(status));
    if (abbrev) return fmt::format("killed by SIG{}", abbrev);
    return fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

base::Status Sheet::Reserve(size_t bytes, size_t made) {
  if (data_ && size_ >= bytes) return base::Ok();
  Release();
  int fd = memfd_create("tarnwick-sheet", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return base::Fail(base::ErrnoError("memfd_create", "", errno));
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::ErrnoError("ftruncate", "", e));
  }
  // The engine may write the pixels but never change the size: a shrunk
  // mapping would fault in this process.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::ErrnoError("fcntl", "", e));
  }
  void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(fd);
    return base::Fail(base::ErrnoError("mmap", "", e));
  }
  // A fresh sheet filled a page fault at a time costs more than drawing the
  // page (tens of thousands of faults for a colour A4 sheet in the two
  // processes): its memory is made and mapped here in one go, and the
  // engine maps it likewise. Without the call (older kernels) the faults
  // happen as the pixels are written.
  (void)madvise(p, std::min(made, bytes), MADV_POPULATE_READ);
  static std::atomic<uint64_t> ids{0};
  fd_ = fd;
  id_ = ++ids;
  size_ = bytes;
  data_ = static_cast<const uint8_t*>(p);
  return base::Ok();
}

void Sheet::Release() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  if (fd_ >= 0) close(fd_);
  data_ = nullptr;
  fd_ = -1;
  id_ = 0;
  size_ = 0;
}

base::Result<std::unique_ptr<Engine>> Engine::Start(const base::Context& ctx, const Options& opts) {
  if (ctx.Done()) return base::Failf("render: start pdfium: {}", ctx.Err());
  const base::Duration timeout =
      opts.callTimeout > base::Duration::zero() ? opts.callTimeout : Options().callTimeout;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return base::Failf("render: start pdfium: {}", base::ErrnoError("socketpair", "", errno));
  int mine = sv[0];
  int theirs = sv[1];
  if (theirs == engine::kEngineFd) {
    // dup2 onto the same number would keep close-on-exec set.
    int moved = fcntl(theirs, F_DUPFD_CLOEXEC, engine::kEngineFd + 1);
    close(theirs);
    if (moved < 0) {
      int e = errno;
      close(mine);
      return base::Failf("render: start pdfium: {}", base::ErrnoError("fcntl", "", e));
    }
    theirs = moved;
  }

  std::string exe = opts.executable.empty() ? "/proc/self/exe" : opts.executable;
  std::string arg = engine::kEngineArg;
  std::string memory = std::to_string(opts.memoryLimit);
  std::string store = std::to_string(opts.storeLimit);
  // The engine checks that its parent is still this process once it has
  // asked for the parent-death signal.
  std::string parent = std::to_string(::getpid());
  char* argv[] = {exe.data(), arg.data(), memory.data(), store.data(), parent.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, engine::kEngineFd);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const short clean = base::CleanSignals(attr);
  // Its own process group: a Ctrl+C at the console is the server's to handle,
  // and the server stops the engine itself.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, static_cast<short>(clean | POSIX_SPAWN_SETPGROUP));
  pid_t pid = 0;
  int rc = Spawner::Get().Run(
      [&] { return posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(theirs);
  if (rc != 0) {
    close(mine);
    return base::Failf("render: start pdfium: {}", base::ErrnoError("start engine", exe, rc));
  }

  std::unique_ptr<Engine> e(new Engine(pid, mine, timeout));
  int ready = waitReadable(mine, ctx, timeout);
  if (ready < 0) {
    e->kill();
    return base::Failf("render: start pdfium: {}", ctx.Err());
  }
  if (ready == 0) {
    e->kill();
    return base::Failf("render: start pdfium: render engine gave no answer within {}",
                       base::FormatDuration(timeout));
  }
  Reply hello;
  int got = readReply(mine, hello);
  if (got <= 0) {
    e->kill();
    return base::Failf("render: start pdfium: render engine {}",
                       got == 0 ? "exited: " + e->reapedText() : "sent a malformed reply");
  }
  if (hello.status == engine::Status::kInstance) {
    e->kill();
    return base::Failf("render: pdfium instance: {}", base::NewError(hello.message));
  }
  return e;
}

Engine::~Engine() { kill(); }

base::Error Engine::lost(const std::string& what) {
  kill();
  return base::NewError(what);
}

void Engine::kill() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    waitStatus_ = r == pid_ ? status : 0;
  }
  if (sock_ >= 0) close(sock_);
  sock_ = -1;
  awaiting_ = false;
}

std::string Engine::reapedText() const { return describeStatus(waitStatus_); }

bool Engine::Exited() {
  if (reaped_) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    waitStatus_ = status;
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    return true;
  }
  // Its end of the socket closed: it is on its way out (a process with
  // threads is not reapable until the last of them has gone).
  pollfd p{sock_, POLLRDHUP, 0};
  if (sock_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    kill();
    return true;
  }
  return false;
}

base::Result<Reply> Engine::Call(const Request& req, int fd) {
  TW_RETURN_IF_ERROR(Send(req, fd));
  return Await();
}

base::Status Engine::Send(const Request& req, int fd) {
  if (awaiting_) TW_RETURN_IF_ERROR(Await());
  if (sock_ < 0 || Exited()) return base::Fail(lost("render engine exited: " + reapedText()));
  if (!sendRequest(sock_, req, fd)) {
    kill();
    return base::Fail(base::NewError("render engine exited: " + reapedText()));
  }
  awaiting_ = true;
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  return base::Ok();
}

base::Result<Reply> Engine::Await() {
  if (!awaiting_) return base::Fail(base::NewError("render engine was asked nothing"));
  awaiting_ = false;
  if (sock_ < 0) return base::Fail(lost("render engine exited: " + reapedText()));
  if (!waitReadable(sock_, deadline_))
    return base::Fail(lost(
        fmt::format("render engine gave no answer within {}", base::FormatDuration(timeout_))));
  Reply rep;
  int got = readReply(sock_, rep);
  if (got == 0) {
    kill();
    return base::Fail(base::NewError("render engine exited: " + reapedText()));
  }
  if (got < 0) return base::Fail(lost("render engine sent a malformed reply"));
  return rep;
}

base::Status Engine::Stop() {
  // An engine already lost was reported by the operation that lost it.
  if (reaped_) {
    kill();
    return base::Ok();
  }
  if (sock_ >= 0) {
    Request quit;
    quit.op = engine::Op::kQuit;
    auto deadline = std::chrono::steady_clock::now() + kQuitGrace;
    if (sendRequest(sock_, quit, -1)) {
      // The engine closes its end as it exits.
      while (waitReadable(sock_, deadline)) {
        char buf[sizeof(Reply)];
        ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
    }
    // Exited, or about to: wait out the rest of the grace period for it.
    while (!Exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill();
  if (WIFEXITED(waitStatus_) && WEXITSTATUS(waitStatus_) == 0) return base::Ok();
  return base::Fail(base::NewError("render engine " + reapedText()));
}

}  // namespace tarnwick::render
