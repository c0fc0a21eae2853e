/*
 * Wraps listeners to add a close signal and a cap on open connections, and turns error text into
 * log records. The close signal is a context that ends after the wrapped listener's Close has
 * returned, so a waiter can then listen on the same port again. For the cap, Accept takes a slot
 * before it asks the wrapped listener for a connection, and that connection gives the slot back
 * when closed or destroyed.
 */
#include "internal/app/listeners.h"

#include "internal/base/text.h"

namespace tarnwick::app {

notifyListener::notifyListener(std::shared_ptr<net::Listener> inner) : inner_(std::move(inner)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closed_ = ctx;
  fire_ = cancel;
}

base::Status notifyListener::Close() {
  base::Status st = inner_->Close();
  // Fired even when the inner Close failed, so a waiter on closed() is not left hanging; repeated
  // calls still reach the inner listener.
  std::call_once(once_, [this] { fire_(); });
  return st;
}

std::shared_ptr<notifyListener> notifyOnClose(std::shared_ptr<net::Listener> ln) {
  return std::make_shared<notifyListener>(std::move(ln));
}

namespace {

// The slots of one limited listener; shared with its connections, which
// may outlive the listener.
struct slots {
  explicit slots(int n) : free(n) {}
  std::mutex mu;  // guards free and closed
  std::condition_variable cv;
  int free;
  bool closed = false;

  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      free++;
    }
    cv.notify_one();
  }
};

class limitedConn final : public net::Conn {
 public:
  limitedConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<slots> s)
      : inner_(std::move(inner)), slots_(std::move(s)) {}
  ~limitedConn() override { releaseOnce(); }

  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Status Write(std::string_view data) override { return inner_->Write(data); }
  size_t Buffered() override { return inner_->Buffered(); }
  base::Status Close() override {
    base::Status st = inner_->Close();
    releaseOnce();
    return st;
  }
  base::Status SetDeadline(base::MonoTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::MonoTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::MonoTime t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  void releaseOnce() {
    // Close and the destructor both come here; a second release would raise free above the limit.
    std::call_once(once_, [this] { slots_->release(); });
  }
  std::unique_ptr<net::Conn> inner_;
  std::shared_ptr<slots> slots_;
  std::once_flag once_;
};

class limitListener final : public net::Listener {
 public:
  limitListener(std::shared_ptr<net::Listener> inner, int n)
      : inner_(std::move(inner)), slots_(std::make_shared<slots>(n)) {}

  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    {
      std::unique_lock<std::mutex> lock(slots_->mu);
      // With n = 2 and two connections open, a third call waits here until one of them ends or the
      // listener closes.
      slots_->cv.wait(lock, [&] { return slots_->free > 0 || slots_->closed; });
      if (slots_->closed)
        return base::Fail(base::Errorf("accept tcp {}: {}", inner_->Addr(), base::ErrClosed));
      slots_->free--;
    }
    auto c = inner_->Accept();
    if (!c) {
      // No connection exists to give the slot back, so each failed accept would otherwise lower
      // the limit by one for good.
      slots_->release();
      return base::Fail(c.error());
    }
    return std::unique_ptr<net::Conn>(std::make_unique<limitedConn>(std::move(*c), slots_));
  }
  base::Status Close() override {
    {
      std::lock_guard<std::mutex> lock(slots_->mu);
      // Set under the mutex so that an Accept between its check and its sleep cannot miss the
      // wake-up.
      slots_->closed = true;
    }
    // Wakes every waiting Accept, since each must see closed and return ErrClosed.
    slots_->cv.notify_all();
    return inner_->Close();
  }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  const std::shared_ptr<net::Listener> inner_;
  const std::shared_ptr<slots> slots_;
};

}  // namespace

std::shared_ptr<net::Listener> limitConns(std::shared_ptr<net::Listener> ln, int n) {
  return std::make_shared<limitListener>(std::move(ln), n);
}

base::Status slogWriter::Write(std::string_view data) {
  base::log::Log(level_, "http: " + std::string(base::TrimSpace(data)));
  return base::Ok();
}

}  // namespace tarnwick::app
