// The Renderer: one operation at a time on the engine, restarted after a failure.
#include "internal/render/render.h"

#include <climits>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/scope.h"
#include "internal/render/engine.h"
#include "internal/render/placement.h"

namespace tarnwick::render {
namespace {

using engine::Op;
using engine::Reply;
using engine::Request;

using base::ScopeExit;

// Why a document did not load, in the engine's numbering.
base::Error loadReason(int code) {
  switch (code) {
    case 2:
      return base::NewError("2: unable to read file");
    case 3:
      return base::NewError("3: incorrect format");
    case 4:
      return base::NewError("4: invalid password");
    case 5:
      return base::NewError("5: invalid encryption");
    case 6:
      return base::NewError("6: incorrect page");
    default:
      return base::NewError("1: unknown error");
  }
}

base::Error engineError(const Reply& rep) { return base::NewError(rep.message); }

}  // namespace

// The one-slot semaphore. Its state is shared with context callbacks, which
// can outlive a wait.
class Renderer::Slot {
 public:
  void Lock() {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return !s_->held; });
    s_->held = true;
  }

  // Takes the slot if it is free; false when it is held.
  bool TryLock() {
    std::lock_guard l(s_->mu);
    if (s_->held) return false;
    s_->held = true;
    return true;
  }

  // Takes the slot, or gives up with the context's error when ctx ends first.
  base::Status LockCtx(const base::Context& ctx) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto state = s_;
    auto unregister = base::AfterFunc(ctx, [state] {
      std::lock_guard l(state->mu);
      state->cv.notify_all();
    });
    bool got = false;
    {
      std::unique_lock l(s_->mu);
      s_->cv.wait(l, [&] { return !s_->held || ctx.Done(); });
      if (!s_->held) {
        s_->held = true;
        got = true;
      }
    }
    unregister();
    if (!got) return base::Fail(ctx.Err());
    return base::Ok();
  }

  void Unlock() {
    {
      std::lock_guard l(s_->mu);
      s_->held = false;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;  // guards held
    std::condition_variable cv;
    bool held = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// One open document of an operation.
struct Renderer::Doc {
  base::io::File file;
  int pages = 0;
  bool loaded = false;  // the engine holds it open
};

// The shared memory pages are rendered into: two, so that the engine draws
// the next page into one while the callback reads the other. They stay from
// one operation to the next (a fresh sheet costs both processes a fault for
// every page of memory it has) until the renderer is trimmed or closed.
struct Renderer::Sheets {
  Sheet s[2];
  bool drewGray[2] = {false, false};  // the page on each was drawn grey
  void Release() {
    for (auto& sheet : s) sheet.Release();
  }
};

// One page to render: the sheet and the page's box on it.
struct Renderer::Job {
  int index = 0;
  int sheetW = 0;
  int sheetH = 0;
  bool gray = false;
  Placement box;
  bool solid = false;     // see kSolidEdgesDPI
  bool autoGray = false;  // see Fit::AutoGray
};

Renderer::Renderer(Options opts)
    : opts_(std::move(opts)), sem_(std::make_unique<Slot>()), sheets_(std::make_unique<Sheets>()) {}

Renderer::~Renderer() { (void)Close(); }

base::Result<std::shared_ptr<Renderer>> Renderer::New(const base::Context& ctx, Options opts) {
  std::shared_ptr<Renderer> r(new Renderer(std::move(opts)));
  TW_RETURN_IF_ERROR(r->start(ctx));
  return r;
}

base::Status Renderer::start(const base::Context& ctx) {
  auto e = Engine::Start(ctx, opts_);
  if (!e) return base::Fail(e.error());
  instance_ = std::move(*e);
  enginePid_ = instance_->pid();
  broken_ = false;
  return base::Ok();
}

base::Status Renderer::stop() {
  if (!instance_) return base::Ok();
  auto st = instance_->Stop();
  instance_.reset();
  enginePid_ = 0;
  return st;
}

void Renderer::lock() { sem_->Lock(); }
base::Status Renderer::lockCtx(const base::Context& ctx) { return sem_->LockCtx(ctx); }
void Renderer::unlock() { sem_->Unlock(); }

base::Status Renderer::ready() {
  // An engine that died between operations (killed from outside) is
  // replaced like one that failed during an operation.
  if (!broken_ && instance_ && instance_->Exited()) broken_ = true;
  if (broken_) {
    (void)stop();
    return start(base::Context::Background());
  }
  if (!instance_) return base::Fail(base::NewError("render: renderer is closed"));
  return base::Ok();
}

base::Error Renderer::fail(base::Error err) {
  broken_ = true;
  return err;
}

base::Error Renderer::fault(const std::string& what) {
  broken_ = true;
  return base::Errorf("render: pdfium failed: {}", what);
}

template <typename F>
auto Renderer::guard(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return base::Fail(fault(e.what()));
  } catch (...) {
    return base::Fail(fault("unknown exception"));
  }
}

base::Status Renderer::callback(const PageCallback& fn, int index, const raster::ImageView& image) {
  try {
    return fn(index, image);
  } catch (const std::exception& e) {
    return base::Failf("render: page {}: callback failed: {}", index + 1, e.what());
  } catch (...) {
    return base::Failf("render: page {}: callback failed: {}", index + 1, "unknown exception");
  }
}

base::Result<Reply> Renderer::call(const Request& req, int fd) {
  auto rep = instance_->Call(req, fd);
  // A lost engine (crashed, killed, out of time) is a fault: the renderer
  // is broken and the engine replaced at the next operation.
  if (!rep) return base::Fail(fault(rep.error().Text()));
  return rep;
}

base::Status Renderer::open(const std::string& path, Doc& doc) {
  TW_RETURN_IF_ERROR(ready());
  TW_ASSIGN_OR_RETURN(doc.file, base::io::File::OpenRead(path));
  TW_ASSIGN_OR_RETURN(int64_t size, doc.file.Size());
  Request req;
  req.op = Op::kOpen;
  req.file_size = size;
  TW_ASSIGN_OR_RETURN(Reply rep, call(req, doc.file.fd()));
  if (rep.status == engine::Status::kOpen) {
    doc.file = base::io::File();
    base::Error reason = loadReason(rep.reason);
    if (rep.reason == 3 || rep.reason == 4 || rep.reason == 5)
      return base::Failf("render: open {}: {}: {}", path, ErrBadPDF, reason);
    return base::Failf("render: open {}: {}", path, reason);
  }
  if (rep.status != engine::Status::kOk)
    return base::Fail(fail(base::Errorf("render: open {}: {}", path, engineError(rep))));
  if (rep.pages < 0 || rep.pages > INT_MAX)
    return base::Fail(fault("render engine sent a malformed reply"));
  doc.pages = static_cast<int>(rep.pages);
  doc.loaded = true;
  return base::Ok();
}

void Renderer::closeDoc(Doc& doc) {
  // A broken engine is not asked anything again; it is replaced.
  if (doc.loaded && !broken_ && instance_) {
    Request req;
    req.op = Op::kCloseDoc;
    auto rep = instance_->Call(req, -1);
    if (!rep) broken_ = true;
  }
  doc.loaded = false;
  doc.file = base::io::File();
}

base::Result<std::pair<double, double>> Renderer::pageSize(int index) {
  Request req;
  req.op = Op::kPageSize;
  req.page = index;
  TW_ASSIGN_OR_RETURN(Reply rep, call(req, -1));
  // A page the document does not hold (a page tree that claims more than it
  // has) is the document's fault: no fresh engine and no retry finds it.
  if (rep.status == engine::Status::kPage)
    return base::Failf("render: page {}: {}: {}", index + 1, ErrBadPDF, engineError(rep));
  if (rep.status != engine::Status::kOk)
    return base::Fail(fail(base::Errorf("render: page {} size: {}", index + 1, engineError(rep))));
  return std::pair{rep.width, rep.height};
}

base::Result<Renderer::Job> Renderer::fitJob(int index, int sheetW, int sheetH, int dpi, bool gray,
                                             bool autoGray) {
  TW_ASSIGN_OR_RETURN(auto size, pageSize(index));
  auto p = Place(sheetW, sheetH, size.first, size.second, dpi);
  if (!p) return base::Failf("render: page {} has no size", index + 1);
  return Job{index, sheetW, sheetH, gray, *p, dpi >= kSolidEdgesDPI, autoGray};
}

base::Result<Renderer::Job> Renderer::wholeJob(int index, int dpi, bool gray) {
  TW_ASSIGN_OR_RETURN(auto size, pageSize(index));
  double w = size.first / 72 * dpi;
  double h = size.second / 72 * dpi;
  // Written so that a NaN fails as well.
  if (!(w * h <= kMaxPixels) || w > kMaxSide || h > kMaxSide)
    return base::Failf("{}: page {} is {:.0f}x{:.0f} px at {} dpi", ErrPageTooLarge, index + 1, w,
                       h, dpi);
  if (!(w > 0) || !(h > 0)) return base::Failf("render: page {} has no size", index + 1);
  int pw = std::max(1, static_cast<int>(RoundHalfAway(w)));
  int ph = std::max(1, static_cast<int>(RoundHalfAway(h)));
  return Job{index, pw, ph, gray, Placement{false, 0, 0, pw, ph}, dpi >= kSolidEdgesDPI};
}

namespace {

raster::PixelFormat formatOf(bool gray) {
  return gray ? raster::PixelFormat::kGray : raster::PixelFormat::kRGB;
}

size_t strideOf(int width, bool gray) {
  return static_cast<size_t>(width) * static_cast<size_t>(raster::Channels(formatOf(gray)));
}

// What of a sheet is made at once: all of it, but where pages are drawn grey
// when they have no colour, only what a grey page takes; a colour page
// then makes the rest as it is drawn, and a document of text never does.
size_t madeOf(int w, int h, bool gray, bool autoGray) {
  return strideOf(w, gray || autoGray) * static_cast<size_t>(h);
}

}  // namespace

base::Status Renderer::reserve(int sheet, const Job& job) {
  const size_t bytes = strideOf(job.sheetW, job.gray) * static_cast<size_t>(job.sheetH);
  return sheets_->s[sheet].Reserve(bytes, madeOf(job.sheetW, job.sheetH, job.gray, job.autoGray));
}

base::Status Renderer::sendPage(int sheet, const Job& job) {
  Sheet& mem = sheets_->s[sheet];
  const size_t stride = strideOf(job.sheetW, job.gray);
  if (auto st = reserve(sheet, job); !st)
    return base::Fail(fail(base::Errorf("render: bitmap: {}", st.error())));

  Request req;
  req.op = Op::kRender;
  req.page = job.index;
  req.width = job.sheetW;
  req.height = job.sheetH;
  req.stride = static_cast<int32_t>(stride);
  req.gray = job.gray ? 1 : 0;
  req.box_x = job.box.x0;
  req.box_y = job.box.y0;
  req.box_w = job.box.sx;
  req.box_h = job.box.sy;
  req.rotate = job.box.rotate ? 1 : 0;
  req.solid = job.solid ? 1 : 0;
  req.auto_gray = job.autoGray && !job.gray ? 1 : 0;
  req.sheet_bytes = mem.size();
  req.sheet_made = madeOf(job.sheetW, job.sheetH, job.gray, job.autoGray);
  if (auto st = instance_->Send(req, mem.fd()); !st) return base::Fail(fault(st.error().Text()));
  return base::Ok();
}

base::Status Renderer::awaitPage(int sheet, const Job& job) {
  auto rep = instance_->Await();
  if (!rep) return base::Fail(fault(rep.error().Text()));
  if (rep->status != engine::Status::kOk)
    return base::Fail(fail(base::Errorf("render: page {}: {}", job.index + 1, engineError(*rep))));
  if (sheets_->s[sheet].size() < strideOf(job.sheetW, job.gray) * static_cast<size_t>(job.sheetH))
    return base::Fail(fail(base::NewError("render: short bitmap buffer")));
  sheets_->drewGray[sheet] = job.gray || (job.autoGray && rep->gray != 0);
  return base::Ok();
}

base::Status Renderer::handPage(int sheet, const Job& job, const PageCallback& fn) {
  const bool gray = sheets_->drewGray[sheet];
  raster::ImageView image{sheets_->s[sheet].data(), job.sheetW, job.sheetH,
                          strideOf(job.sheetW, gray), formatOf(gray)};
  return callback(fn, job.index, image);
}

// The engine is asked for the next page before the page it has drawn goes
// to the callback, so that the two work at the same time: the conversion of
// a document then takes about as long as the slower of the two, not their
// sum. The errors, and the order in which they count, stay those of one page
// after the other: a callback's error comes before anything that happened to
// the next page meanwhile, which is otherwise reported once the callback
// has gone through.
base::Status Renderer::renderAll(Doc& doc, const std::function<bool(int)>& want,
                                 const std::function<base::Result<Job>(int)>& plan,
                                 const PageCallback& fn) {
  auto nextIndex = [&](int from) {
    for (int i = from; i < doc.pages; ++i)
      if (!want || want(i)) return i;
    return -1;
  };
  const int first = nextIndex(0);
  if (first < 0) return base::Ok();
  TW_ASSIGN_OR_RETURN(Job cur, plan(first));
  TW_RETURN_IF_ERROR(sendPage(0, cur));
  // The second sheet is made while the engine draws the first page (after a
  // release, making a sheet's memory is a good part of the first job); it
  // is made again when the next page needs a larger one, and a failure here
  // is met again, and reported, when that page is sent.
  if (nextIndex(first + 1) >= 0) (void)reserve(1, cur);
  TW_RETURN_IF_ERROR(awaitPage(0, cur));
  int sheet = 0;
  for (;;) {
    const int after = nextIndex(cur.index + 1);
    std::optional<Job> next;
    base::Status ahead = base::Ok();
    bool sent = false;
    if (after >= 0) {
      auto planned = plan(after);
      if (!planned) {
        ahead = base::Fail(planned.error());
      } else {
        next = *planned;
        ahead = sendPage(1 - sheet, *next);
        sent = ahead.has_value();
      }
    }
    base::Status st = handPage(sheet, cur, fn);
    // The engine's answer is taken also after a failed callback, so that
    // nothing is left outstanding.
    if (sent) ahead = awaitPage(1 - sheet, *next);
    if (!st) return st;
    if (!ahead) return ahead;
    if (!next) return base::Ok();
    cur = *next;
    sheet = 1 - sheet;
  }
}

base::Result<int> Renderer::PageCount(const std::string& path) {
  lock();
  ScopeExit release([&] { unlock(); });
  return guard([&]() -> base::Result<int> {
    Doc doc;
    ScopeExit closer([&] { closeDoc(doc); });
    TW_RETURN_IF_ERROR(open(path, doc));
    return doc.pages;
  });
}

base::Status Renderer::PagesFit(const std::string& path, const Fit& fit, const PageCallback& fn) {
  TW_RETURN_IF_ERROR(fit.Check());
  auto [sheetW, sheetH] = fit.Size();
  lock();
  ScopeExit release([&] { unlock(); });
  return guard([&]() -> base::Status {
    Doc doc;
    ScopeExit closer([&] { closeDoc(doc); });
    TW_RETURN_IF_ERROR(open(path, doc));
    return renderAll(
        doc, fit.Pages,
        [&](int i) { return fitJob(i, sheetW, sheetH, fit.DPI, fit.Gray, fit.AutoGray); }, fn);
  });
}

base::Result<int> Renderer::PageFit(const base::Context& ctx, const std::string& path,
                                    const Fit& fit, int index, const ImageCallback& fn) {
  TW_RETURN_IF_ERROR(fit.Check());
  if (fit.Pages)
    return base::Fail(
        base::NewError("render: PageFit takes no page selection (Fit.Pages); pick pages by index"));
  auto [sheetW, sheetH] = fit.Size();
  TW_RETURN_IF_ERROR(lockCtx(ctx));
  ScopeExit release([&] { unlock(); });
  return guard([&]() -> base::Result<int> {
    Doc doc;
    ScopeExit closer([&] { closeDoc(doc); });
    TW_RETURN_IF_ERROR(open(path, doc));
    if (index < 0 || index >= doc.pages) return doc.pages;
    TW_ASSIGN_OR_RETURN(Job job, fitJob(index, sheetW, sheetH, fit.DPI, fit.Gray, fit.AutoGray));
    TW_RETURN_IF_ERROR(sendPage(0, job));
    TW_RETURN_IF_ERROR(awaitPage(0, job));
    PageCallback one = [&fn](int, const raster::ImageView& image) { return fn(image); };
    TW_RETURN_IF_ERROR(handPage(0, job, one));
    return doc.pages;
  });
}

base::Status Renderer::Pages(const std::string& path, int dpi, bool gray, const PageCallback& fn) {
  if (dpi <= 0) return base::Failf("render: bad dpi {}", dpi);
  lock();
  ScopeExit release([&] { unlock(); });
  return guard([&]() -> base::Status {
    Doc doc;
    ScopeExit closer([&] { closeDoc(doc); });
    TW_RETURN_IF_ERROR(open(path, doc));
    return renderAll(
        doc, nullptr, [&](int i) { return wholeJob(i, dpi, gray); }, fn);
  });
}

void Renderer::Trim() {
  if (!sem_->TryLock()) return;
  ScopeExit release([&] { unlock(); });
  if (broken_ || !instance_ || instance_->Exited()) return;
  Request req;
  req.op = Op::kTrim;
  // A lost engine is replaced at the next operation, as after any fault.
  if (!instance_->Call(req, -1)) broken_ = true;
  // The engine has let go of the sheets: their memory goes with them.
  sheets_->Release();
}

base::Status Renderer::Close() {
  lock();
  ScopeExit release([&] { unlock(); });
  broken_ = false;
  auto st = stop();
  sheets_->Release();
  return st;
}

}  // namespace tarnwick::render
