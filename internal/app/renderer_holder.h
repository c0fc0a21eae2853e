// rendererHolder: the one PDF renderer of the process, started in the
// background when the server starts. Internal to app.
//
// get waits for that start, starts the renderer itself when the first start
// failed (one start at a time), and refuses once the holder is closed. Any
// number of threads may call get at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/render/render.h"

namespace tarnwick::app {

class rendererHolder {
 public:
  using StartFunc =
      std::function<base::Result<std::shared_ptr<render::Renderer>>(const base::Context&)>;

  // Starts the renderer with start (render::Renderer::New when empty) on a
  // background thread under ctx, and returns at once.
  [[nodiscard]] static std::unique_ptr<rendererHolder> startRenderer(const base::Context& ctx,
                                                                     StartFunc start = nullptr);
  rendererHolder(const rendererHolder&) = delete;
  rendererHolder& operator=(const rendererHolder&) = delete;
  // Closes the holder and joins the background start.
  ~rendererHolder();

  // The renderer, once the background start has finished; ctx's error when
  // ctx ends first; "app: renderer closed" after close; "app: start PDF
  // renderer: ..." when a retried start fails.
  [[nodiscard]] base::Result<std::shared_ptr<render::Renderer>> get(const base::Context& ctx);

  // The renderer if one runs now, else null; never waits or starts one.
  [[nodiscard]] std::shared_ptr<render::Renderer> current();

  // Refuses every later get and closes the renderer (waiting until it is
  // free). Does not wait for a background start: a renderer that start
  // makes afterwards is closed at once.
  void close();

 private:
  explicit rendererHolder(StartFunc start);
  void background(base::Context ctx);

  // Constant after construction.
  const StartFunc start_;
  base::Context ready_ =
      base::Context::Background();  // ends when the background start has finished
  base::CancelFunc fireReady_;

  std::mutex mu_;  // guards r_ and closed_; held during a retried start
  std::shared_ptr<render::Renderer> r_;
  bool closed_ = false;

  base::ThreadGroup thread_;  // the background start
};

}  // namespace tarnwick::app
