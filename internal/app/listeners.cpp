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
  std::call_once(once_, [this] { fire_(); });
  return st;
}

std::shared_ptr<notifyListener> notifyOnClose(std::shared_ptr<net::Listener> ln) {
  return std::make_shared<notifyListener>(std::move(ln));
}

base::Status slogWriter::Write(std::string_view data) {
  base::log::Log(level_, "http: " + std::string(base::TrimSpace(data)));
  return base::Ok();
}

}  // namespace tarnwick::app
