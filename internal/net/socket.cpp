/*
 * Waits on a non-blocking descriptor in a way that another thread can interrupt. Each direction
 * has an eventfd that is polled beside the descriptor; a changed deadline or Close writes to it,
 * and the waiter returns without saying why. Operations are counted by Op, and whichever comes
 * last, Close or the end of the last Op, releases the descriptor, so the system cannot reuse its
 * number under a running call.
 */
#include "internal/net/socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>

namespace tarnwick::net {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Socket::~Socket() {
  std::lock_guard lock(mu_);
  closed_.store(true, std::memory_order_release);
  releaseLocked();
}

Socket::Op::Op(Socket& s) : s_(s) {
  std::lock_guard lock(s_.mu_);
  ok_ = !s_.Closed() && s_.fd_ >= 0;
  if (ok_) ++s_.inflight_;
}

Socket::Op::~Op() {
  if (!ok_) return;
  std::lock_guard lock(s_.mu_);
  if (--s_.inflight_ == 0 && s_.Closed()) s_.releaseLocked();
}

void Socket::setDeadline(Dir d, int64_t ns) {
  // The deadline is stored before the lock is taken, and Wait sets waiting_ before it loads the
  // deadline. So either Wait sees the new value or this call sees the waiter and wakes it; no
  // change is missed.
  deadline_[d].store(ns, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (waiting_[d]) wakeLocked(d);
}

bool Socket::expired(Dir d) const {
  int64_t dl = deadline_[d].load(std::memory_order_acquire);
  return dl != 0 && NowNanos() >= dl;
}

void Socket::wakeLocked(Dir d) {
  if (wake_[d] < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[d], &one, sizeof one);
}

void Socket::Wait(Dir d) {
  int efd;
  {
    std::lock_guard lock(mu_);
    if (Closed()) return;
    if (wake_[d] < 0) wake_[d] = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    efd = wake_[d];
    waiting_[d] = true;
  }
  int64_t dl = deadline_[d].load(std::memory_order_acquire);
  timespec ts{};
  timespec* tsp = nullptr;
  if (dl != 0) {
    int64_t left = dl - NowNanos();
    if (left < 0) left = 0;
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    tsp = &ts;
  }
  pollfd p[2] = {{fd_, static_cast<short>(d == kRead ? POLLIN : POLLOUT), 0}, {efd, POLLIN, 0}};
  int n = ::ppoll(p, efd >= 0 ? 2 : 1, tsp, nullptr);
  // Empties the eventfd, or every later Wait in this direction would return at once.
  if (n > 0 && efd >= 0 && (p[1].revents & POLLIN)) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
  }
  std::lock_guard lock(mu_);
  waiting_[d] = false;
}

void Socket::Close() {
  std::lock_guard lock(mu_);
  if (Closed()) return;
  closed_.store(true, std::memory_order_release);
  // A shutdown would end the stream cleanly before the close could reset
  // it; the waiters are woken all the same.
  if (fd_ >= 0 && !abortive_.load(std::memory_order_acquire)) ::shutdown(fd_, SHUT_RDWR);
  wakeLocked(kRead);
  wakeLocked(kWrite);
  if (inflight_ == 0) releaseLocked();
}

int Socket::Release() {
  std::lock_guard lock(mu_);
  int fd = fd_;
  // Cleared first, so that releaseLocked closes just the eventfds and leaves the descriptor to the
  // caller.
  fd_ = -1;
  closed_.store(true, std::memory_order_release);
  releaseLocked();
  return fd;
}

void Socket::releaseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

bool SetZeroLinger(int fd, bool on) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

}  // namespace tarnwick::net
