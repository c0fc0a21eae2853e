// The Renderer: one operation at a time on the engine, restarted after a failure.
#include "internal/render/render.h"

#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// The one slot. Waiters are served in the order they came, so that a
// document drawn page by page and the callers that came meanwhile take
// turns. Its state is shared with context callbacks, which can outlive a
// wait.
class Renderer::Slot {
 public:
  // Takes the slot, or gives up with the context's error when ctx ends
  // first.
  base::Status Lock(const base::Context& ctx) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto state = s_;
    Waiter me;
    {
      std::lock_guard l(state->mu);
      if (!state->held) {
        state->held = true;
        return base::Ok();
      }
      state->waiters.push_back(&me);
    }
    auto unregister = base::AfterFunc(ctx, [state] {
      std::lock_guard l(state->mu);
      state->cv.notify_all();
    });
    bool got = false;
    {
      std::unique_lock l(state->mu);
      state->cv.wait(l, [&] { return me.granted || ctx.Done(); });
      got = me.granted;
      if (!got) std::erase(state->waiters, &me);
    }
    unregister();
    if (!got) return base::Fail(ctx.Err());
    return base::Ok();
  }

  // Takes the slot if it is free and nobody waits; false otherwise.
  bool TryLock() {
    std::lock_guard l(s_->mu);
    if (s_->held) return false;
    s_->held = true;
    return true;
  }

  // Takes the slot if it is free (true); otherwise leaves fn to the holder,
  // who runs it before the slot changes hands (false).
  bool LockOrLeave(std::function<void()> fn) {
    std::lock_guard l(s_->mu);
    if (!s_->held) {
      s_->held = true;
      return true;
    }
    s_->left.push_back(std::move(fn));
    return false;
  }

  // Runs what was left to the holder, then hands the slot to the first
  // waiter, or frees it.
  void Unlock() {
    for (;;) {
      std::vector<std::function<void()>> left;
      {
        std::lock_guard l(s_->mu);
        if (s_->left.empty()) {
          if (s_->waiters.empty()) {
            s_->held = false;
          } else {
            s_->waiters.front()->granted = true;
            s_->waiters.pop_front();
          }
          s_->cv.notify_all();
          return;
        }
        left.swap(s_->left);
      }
      for (auto& fn : left) fn();
    }
  }

 private:
  struct Waiter {
    bool granted = false;  // guarded by State::mu
  };
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool held = false;
    std::deque<Waiter*> waiters;
    std::vector<std::function<void()>> left;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The shared memory pages are rendered into: two, so that the engine draws
// the next page into one while the callback reads the other. An operation
// has its own pair while it runs, so that its callback reads a page while
// others use the engine.
struct Renderer::Sheets {
  Sheet s[2];
  bool drewGray[2] = {false, false};  // the page on each was drawn grey
};

// One document of an operation. Shared with the renderer while the engine
// draws a page of it into its sheets and with a clean-up left to the
// renderer's holder; guarded by the renderer's slot, except sheets, which
// the operation reads between its turns.
struct Renderer::Doc {
  std::string path;
  base::io::File file;
  int64_t size = 0;
  int pages = 0;
  int slot = -1;            // the engine's slot that holds it, or -1
  uint64_t generation = 0;  // of the engine that holds it
  std::unique_ptr<Sheets> sheets;
  // The outcome of the page drawn for it while it was away (see settle).
  std::optional<base::Status> drawn;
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

// A page the engine was asked to draw for an operation that then gave the
// renderer back.
struct Renderer::Pending {
  std::shared_ptr<Doc> doc;
  int sheet = 0;
  Job job;
};

Renderer::Renderer(Options opts)
    : opts_(std::move(opts)),
      sem_(std::make_unique<Slot>()),
      loaded_(engine::kDocSlots, nullptr),
      used_(engine::kDocSlots, 0) {}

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
  // Whatever the engine held is gone with it.
  ++generation_;
  for (Doc*& d : loaded_) {
    if (d) d->slot = -1;
    d = nullptr;
  }
  if (!instance_) return base::Ok();
  auto st = instance_->Stop();
  instance_.reset();
  enginePid_ = 0;
  return st;
}

void Renderer::unlock() { sem_->Unlock(); }

template <typename F>
auto Renderer::turn(const base::Context& ctx, F&& body) -> decltype(body()) {
  // Between pages a context that has ended ends the operation as it is;
  // one that ends while it waits says what it waited for.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (auto st = sem_->Lock(ctx); !st) return base::Failf("{}: {}", ErrWaited, st.error());
  ScopeExit release([&] { unlock(); });
  settle();
  return guard(body);
}

void Renderer::settle() {
  if (!pending_) return;
  std::unique_ptr<Pending> p = std::move(pending_);
  p->doc->drawn = guard([&] { return awaitPage(*p->doc->sheets, p->sheet, p->job); });
}

std::unique_ptr<Renderer::Sheets> Renderer::takeSheets() {
  std::lock_guard l(sheetsMu_);
  if (spare_) return std::move(spare_);
  return std::make_unique<Sheets>();
}

void Renderer::giveSheets(std::unique_ptr<Sheets> sheets) {
  if (!sheets) return;
  std::lock_guard l(sheetsMu_);
  // One pair is kept; the sheets of operations that ran beside it go.
  if (!spare_ && !closed_) spare_ = std::move(sheets);
}

void Renderer::finish(const std::shared_ptr<Doc>& doc) {
  auto end = [this, doc] {
    if (pending_ && pending_->doc == doc) settle();
    unload(*doc);
    doc->file = base::io::File();
    giveSheets(std::move(doc->sheets));
  };
  if (sem_->LockOrLeave(end)) {
    end();
    unlock();
  }
}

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

base::Status Renderer::load(Doc& doc) {
  TW_RETURN_IF_ERROR(ready());
  if (doc.slot >= 0 && doc.generation == generation_) {
    used_[doc.slot] = ++uses_;
    return base::Ok();
  }
  doc.slot = -1;
  if (doc.file.fd() < 0) {
    TW_ASSIGN_OR_RETURN(doc.file, base::io::File::OpenRead(doc.path));
    TW_ASSIGN_OR_RETURN(doc.size, doc.file.Size());
  }
  // A free slot, else the one used least recently: its document is loaded
  // again when its operation comes back to it.
  int slot = 0;
  for (int i = 0; i < engine::kDocSlots; ++i) {
    if (!loaded_[i]) {
      slot = i;
      break;
    }
    if (used_[i] < used_[slot]) slot = i;
  }
  if (loaded_[slot]) unload(*loaded_[slot]);
  if (broken_) return base::Fail(fault("render engine lost while closing a document"));
  Request req;
  req.op = Op::kOpen;
  req.doc = slot;
  req.file_size = doc.size;
  TW_ASSIGN_OR_RETURN(Reply rep, call(req, doc.file.fd()));
  if (rep.status == engine::Status::kOpen) {
    base::Error reason = loadReason(rep.reason);
    if (rep.reason == 3 || rep.reason == 4 || rep.reason == 5)
      return base::Failf("render: open {}: {}: {}", doc.path, ErrBadPDF, reason);
    return base::Failf("render: open {}: {}", doc.path, reason);
  }
  if (rep.status != engine::Status::kOk)
    return base::Fail(fail(base::Errorf("render: open {}: {}", doc.path, engineError(rep))));
  if (rep.pages < 0 || rep.pages > INT_MAX)
    return base::Fail(fault("render engine sent a malformed reply"));
  doc.pages = static_cast<int>(rep.pages);
  doc.slot = slot;
  doc.generation = generation_;
  loaded_[slot] = &doc;
  used_[slot] = ++uses_;
  return base::Ok();
}

void Renderer::unload(Doc& doc) {
  if (doc.slot < 0 || doc.generation != generation_ || loaded_[doc.slot] != &doc) {
    doc.slot = -1;
    return;
  }
  // A broken engine is not asked anything again; it is replaced.
  if (!broken_ && instance_) {
    Request req;
    req.op = Op::kCloseDoc;
    req.doc = doc.slot;
    auto rep = instance_->Call(req, -1);
    if (!rep) broken_ = true;
  }
  loaded_[doc.slot] = nullptr;
  doc.slot = -1;
}

base::Result<std::pair<double, double>> Renderer::pageSize(Doc& doc, int index) {
  Request req;
  req.op = Op::kPageSize;
  req.doc = doc.slot;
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

base::Result<Renderer::Job> Renderer::fitJob(Doc& doc, int index, int sheetW, int sheetH, int dpi,
                                             bool gray, bool autoGray) {
  TW_ASSIGN_OR_RETURN(auto size, pageSize(doc, index));
  auto p = Place(sheetW, sheetH, size.first, size.second, dpi);
  if (!p) return base::Failf("render: page {} has no size", index + 1);
  return Job{index, sheetW, sheetH, gray, *p, dpi >= kSolidEdgesDPI, autoGray};
}

base::Result<Renderer::Job> Renderer::wholeJob(Doc& doc, int index, int dpi, bool gray) {
  TW_ASSIGN_OR_RETURN(auto size, pageSize(doc, index));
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

base::Status Renderer::reserve(Sheets& sheets, int sheet, const Job& job) {
  const size_t bytes = strideOf(job.sheetW, job.gray) * static_cast<size_t>(job.sheetH);
  return sheets.s[sheet].Reserve(bytes, madeOf(job.sheetW, job.sheetH, job.gray, job.autoGray));
}

base::Status Renderer::sendPage(Doc& doc, int sheet, const Job& job) {
  Sheet& mem = doc.sheets->s[sheet];
  const size_t stride = strideOf(job.sheetW, job.gray);
  if (auto st = reserve(*doc.sheets, sheet, job); !st)
    return base::Fail(fail(base::Errorf("render: bitmap: {}", st.error())));

  Request req;
  req.op = Op::kRender;
  req.doc = doc.slot;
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

base::Status Renderer::awaitPage(Sheets& sheets, int sheet, const Job& job) {
  if (!instance_) return base::Fail(base::NewError("render: renderer is closed"));
  auto rep = instance_->Await();
  if (!rep) return base::Fail(fault(rep.error().Text()));
  if (rep->status != engine::Status::kOk)
    return base::Fail(fail(base::Errorf("render: page {}: {}", job.index + 1, engineError(*rep))));
  if (sheets.s[sheet].size() < strideOf(job.sheetW, job.gray) * static_cast<size_t>(job.sheetH))
    return base::Fail(fail(base::NewError("render: short bitmap buffer")));
  sheets.drewGray[sheet] = job.gray || (job.autoGray && rep->gray != 0);
  return base::Ok();
}

base::Status Renderer::handPage(Sheets& sheets, int sheet, const Job& job, const PageCallback& fn) {
  const bool gray = sheets.drewGray[sheet];
  raster::ImageView image{sheets.s[sheet].data(), job.sheetW, job.sheetH,
                          strideOf(job.sheetW, gray), formatOf(gray)};
  return callback(fn, job.index, image);
}

// A document is drawn a page a turn. In each turn the engine's answer for
// the page drawn last is taken and the next page is asked for; the turn
// ends there, and the page drawn goes to the callback while the engine
// draws the next one and others may take their turns: the conversion then
// takes about as long as the slower of drawing and callback, not their
// sum, and a callback that waits holds no one up. The errors, and the
// order in which they count, stay those of one page after the other: a
// callback's error comes before anything that happened to the next page
// meanwhile, which is otherwise reported once the callback has gone
// through.
base::Status Renderer::renderAll(const base::Context& ctx, const std::string& path,
                                 const std::function<bool(int)>& want, const Planner& plan,
                                 const PageCallback& fn) {
  auto doc = std::make_shared<Doc>();
  doc->path = path;
  doc->sheets = takeSheets();
  ScopeExit end([&] { finish(doc); });
  auto nextIndex = [&](int from) {
    for (int i = from; i < doc->pages; ++i)
      if (!want || want(i)) return i;
    return -1;
  };
  // Asks for the page after from onto sheet; none is left when no page is.
  std::optional<Job> next;
  auto ask = [&](int from, int sheet) -> base::Status {
    next.reset();
    TW_RETURN_IF_ERROR(load(*doc));
    const int i = nextIndex(from);
    if (i < 0) {
      unload(*doc);
      return base::Ok();
    }
    TW_ASSIGN_OR_RETURN(Job job, plan(*doc, i));
    TW_RETURN_IF_ERROR(sendPage(*doc, sheet, job));
    pending_ = std::make_unique<Pending>(Pending{doc, sheet, job});
    next = job;
    return base::Ok();
  };

  TW_RETURN_IF_ERROR(turn(ctx, [&]() -> base::Status {
    TW_RETURN_IF_ERROR(ask(0, 0));
    // The second sheet is made while the engine draws the first page
    // (after a release, making a sheet's memory is a good part of the
    // first job); it is made again when the next page needs a larger one,
    // and a failure here is met again, and reported, when that page is
    // sent.
    if (next && nextIndex(next->index + 1) >= 0) (void)reserve(*doc->sheets, 1, *next);
    return base::Ok();
  }));
  int sheet = 0;
  while (next) {
    const Job cur = *next;
    base::Status ahead = base::Ok();
    TW_RETURN_IF_ERROR(turn(ctx, [&]() -> base::Status {
      std::optional<base::Status> drawn = std::move(doc->drawn);
      doc->drawn.reset();
      if (!drawn) return base::Fail(fault("a page drawn was not answered for"));
      TW_RETURN_IF_ERROR(*drawn);
      ahead = ask(cur.index + 1, 1 - sheet);
      if (!ahead) next.reset();
      return base::Ok();
    }));
    TW_RETURN_IF_ERROR(handPage(*doc->sheets, sheet, cur, fn));
    TW_RETURN_IF_ERROR(ahead);
    sheet = 1 - sheet;
  }
  return base::Ok();
}

base::Result<int> Renderer::PageCount(const base::Context& ctx, const std::string& path) {
  Doc doc;
  doc.path = path;
  return turn(ctx, [&]() -> base::Result<int> {
    ScopeExit closer([&] { unload(doc); });
    TW_RETURN_IF_ERROR(load(doc));
    return doc.pages;
  });
}

base::Status Renderer::PagesFit(const base::Context& ctx, const std::string& path, const Fit& fit,
                                const PageCallback& fn) {
  TW_RETURN_IF_ERROR(fit.Check());
  auto [sheetW, sheetH] = fit.Size();
  return renderAll(
      ctx, path, fit.Pages,
      [&](Doc& doc, int i) {
        return fitJob(doc, i, sheetW, sheetH, fit.DPI, fit.Gray, fit.AutoGray);
      },
      fn);
}

base::Result<int> Renderer::PageFit(const base::Context& ctx, const std::string& path,
                                    const Fit& fit, int index, const ImageCallback& fn) {
  TW_RETURN_IF_ERROR(fit.Check());
  if (fit.Pages)
    return base::Fail(
        base::NewError("render: PageFit takes no page selection (Fit.Pages); pick pages by index"));
  auto [sheetW, sheetH] = fit.Size();
  auto doc = std::make_shared<Doc>();
  doc->path = path;
  doc->sheets = takeSheets();
  ScopeExit end([&] { finish(doc); });
  std::optional<Job> job;
  TW_ASSIGN_OR_RETURN(int pages, turn(ctx, [&]() -> base::Result<int> {
                        ScopeExit closer([&] { unload(*doc); });
                        TW_RETURN_IF_ERROR(load(*doc));
                        if (index < 0 || index >= doc->pages) return doc->pages;
                        TW_ASSIGN_OR_RETURN(job, fitJob(*doc, index, sheetW, sheetH, fit.DPI,
                                                        fit.Gray, fit.AutoGray));
                        TW_RETURN_IF_ERROR(sendPage(*doc, 0, *job));
                        TW_RETURN_IF_ERROR(awaitPage(*doc->sheets, 0, *job));
                        return doc->pages;
                      }));
  if (!job) return pages;
  PageCallback one = [&fn](int, const raster::ImageView& image) { return fn(image); };
  TW_RETURN_IF_ERROR(handPage(*doc->sheets, 0, *job, one));
  return pages;
}

base::Status Renderer::Pages(const base::Context& ctx, const std::string& path, int dpi, bool gray,
                             const PageCallback& fn) {
  if (dpi <= 0) return base::Failf("render: bad dpi {}", dpi);
  return renderAll(
      ctx, path, nullptr, [&](Doc& doc, int i) { return wholeJob(doc, i, dpi, gray); }, fn);
}

void Renderer::Trim() {
  if (!sem_->TryLock()) return;
  ScopeExit release([&] { unlock(); });
  // The engine is drawing for someone: that one comes back for the page.
  if (pending_ || broken_ || !instance_ || instance_->Exited()) return;
  // A document open in the engine keeps what it uses.
  for (Doc* d : loaded_)
    if (d) return;
  Request req;
  req.op = Op::kTrim;
  // A lost engine is replaced at the next operation, as after any fault.
  if (!instance_->Call(req, -1)) broken_ = true;
  // The engine has let go of the sheets (unless a document is open in it):
  // their memory goes with them.
  std::lock_guard l(sheetsMu_);
  spare_.reset();
}

base::Status Renderer::Close() {
  (void)sem_->Lock(base::Context::Background());
  ScopeExit release([&] { unlock(); });
  settle();
  broken_ = false;
  auto st = stop();
  std::lock_guard l(sheetsMu_);
  closed_ = true;
  spare_.reset();
  return st;
}

}  // namespace tarnwick::render
