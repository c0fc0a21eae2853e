// Listener wrappers and the HTTP servers' error log, shared by every
// listener of the server. Internal to app.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/net/conn.h"

namespace tarnwick::app {

// A listener that says when it has been closed. Accept and Addr pass
// through; Close closes the wrapped listener and then fires closed() exactly
// once, however often it is called. Any thread.
class notifyListener final : public net::Listener {
 public:
  explicit notifyListener(std::shared_ptr<net::Listener> inner);
  base::Result<std::unique_ptr<net::Conn>> Accept() override { return inner_->Accept(); }
  base::Status Close() override;
  [[nodiscard]] std::string Addr() const override { return inner_->Addr(); }
  // Ends when Close has closed the wrapped listener.
  [[nodiscard]] const base::Context& closed() const { return closed_; }

 private:
  const std::shared_ptr<net::Listener> inner_;
  std::once_flag once_;
  base::Context closed_ = base::Context::Background();
  base::CancelFunc fire_;
};

[[nodiscard]] std::shared_ptr<notifyListener> notifyOnClose(std::shared_ptr<net::Listener> ln);

// Turns every write into one record of the default logger at level: the
// message "http: " and the text trimmed of surrounding white space. Never
// fails.
class slogWriter final : public base::io::Writer {
 public:
  explicit slogWriter(base::log::Level level) : level_(level) {}
  base::Status Write(std::string_view data) override;

 private:
  const base::log::Level level_;
};

}  // namespace tarnwick::app
