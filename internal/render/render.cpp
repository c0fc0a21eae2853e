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

// What a band of a page that is drawn whole only comes back as.
const base::Error errWholeOnly = base::NewError("render: the page is drawn whole only");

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
// the next page (or band) into one while the callback reads the other. An
// operation has its own pair while it runs, so that its callback reads a
// page while others use the engine, and gives it back when it ends.
struct Renderer::Sheets {
  Sheet s[2];
  bool drewGray[2] = {false, false};   // the page on each was drawn grey
  bool wholeOnly[2] = {false, false};  // and is drawn whole only (see tw_mu_render)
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
  // The last page was drawn whole only, and so the next is asked for whole.
  bool wholeNext = false;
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
  // The rows drawn: bandH from bandY, in bands of rows each (the last may
  // be shorter). A page drawn whole is one band of sheetH rows.
  int bandY = 0;
  int bandH = 0;
  int rows = 0;

  [[nodiscard]] bool whole() const { return rows >= sheetH; }
  // The band of this page that starts at row y.
  [[nodiscard]] Job band(int y) const {
    Job j = *this;
    j.bandY = y;
    j.bandH = std::min(rows, sheetH - y);
    return j;
  }
};

// Where an operation is on its way through its pages and their bands: the
// piece the engine was last asked to draw for it, and onto which sheet.
struct Renderer::Walk {
  std::shared_ptr<Doc> doc;
  const std::function<bool(int)>* want = nullptr;
  const Planner* plan = nullptr;
  std::optional<Job> next;
  int nextSheet = 0;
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
  forget_.clear();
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
  forgetSheets();
  return guard(body);
}

void Renderer::settle() {
  if (!pending_) return;
  std::unique_ptr<Pending> p = std::move(pending_);
  p->doc->drawn = guard([&] { return awaitPage(*p->doc->sheets, p->sheet, p->job); });
}

void Renderer::dropSheets(Doc& doc) {
  if (!doc.sheets) return;
  for (Sheet& sheet : doc.sheets->s) {
    if (sheet.id() != 0) forget_.push_back(sheet.id());
    sheet.Release();
  }
  doc.sheets.reset();
}

void Renderer::forgetSheets() {
  std::vector<uint64_t> ids;
  ids.swap(forget_);
  // A broken engine is not asked anything again; its mappings go with it.
  for (uint64_t id : ids) {
    if (broken_ || !instance_) return;
    Request req;
    req.op = Op::kDropSheet;
    req.sheet_id = id;
    if (!instance_->Call(req, -1)) broken_ = true;
  }
}

void Renderer::finish(const std::shared_ptr<Doc>& doc) {
  auto end = [this, doc] {
    // A request of the engine waits for the reply it owes first: the page
    // it draws for whoever holds the renderer is kept for them.
    if (pending_ && (pending_->doc == doc || doc->slot >= 0)) settle();
    unload(*doc);
    doc->file = base::io::File();
    // The engine lets go of the sheets' memory at once, or else at the
    // start of the next turn.
    dropSheets(*doc);
    if (!pending_) forgetSheets();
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
  return Job{index, sheetW, sheetH, gray, *p, dpi >= kSolidEdgesDPI, autoGray, 0, sheetH, sheetH};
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
  return Job{index, pw, ph,    gray, Placement{false, 0, 0, pw, ph}, dpi >= kSolidEdgesDPI,
             false, 0,  ph, ph};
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

Renderer::Job Renderer::banded(Job job) const {
  if (opts_.bandBytes == 0) return job;
  // Whole strips, and a strip at least: fewer rows cost more in requests
  // than they save.
  const uint64_t stride = strideOf(job.sheetW, job.gray);
  const uint64_t strips = std::max<uint64_t>(opts_.bandBytes / stride / engine::kStripRows, 1);
  job.rows = static_cast<int>(
      std::min<uint64_t>(strips * engine::kStripRows, static_cast<uint64_t>(job.sheetH)));
  return job.band(0);
}

base::Status Renderer::reserve(Sheets& sheets, int sheet, const Job& job) {
  const size_t bytes = strideOf(job.sheetW, job.gray) * static_cast<size_t>(job.rows);
  Sheet& mem = sheets.s[sheet];
  const uint64_t was = mem.id();
  auto st = mem.Reserve(bytes, madeOf(job.sheetW, job.rows, job.gray, job.autoGray));
  // Memory made anew: the engine lets go of the old one at the next turn.
  if (was != 0 && mem.id() != was) forget_.push_back(was);
  return st;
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
  req.band_y = job.bandY;
  req.band_h = job.bandH;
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
  req.sheet_made = madeOf(job.sheetW, job.rows, job.gray, job.autoGray);
  req.sheet_id = mem.id();
  if (auto st = instance_->Send(req, mem.fd()); !st) return base::Fail(fault(st.error().Text()));
  return base::Ok();
}

base::Status Renderer::awaitPage(Sheets& sheets, int sheet, const Job& job) {
  if (!instance_) return base::Fail(base::NewError("render: renderer is closed"));
  auto rep = instance_->Await();
  if (!rep) return base::Fail(fault(rep.error().Text()));
  if (rep->status == engine::Status::kWhole && !job.whole()) return base::Fail(errWholeOnly);
  if (rep->status != engine::Status::kOk)
    return base::Fail(fail(base::Errorf("render: page {}: {}", job.index + 1, engineError(*rep))));
  if (sheets.s[sheet].size() < strideOf(job.sheetW, job.gray) * static_cast<size_t>(job.bandH))
    return base::Fail(fail(base::NewError("render: short bitmap buffer")));
  sheets.drewGray[sheet] = job.gray || (job.autoGray && rep->gray != 0);
  sheets.wholeOnly[sheet] = rep->whole_only != 0;
  return base::Ok();
}

base::Status Renderer::callback(const RowsCallback& fn, int index, PageRows& page) {
  // Guarded as a page callback is.
  return callback([&](int i, const raster::ImageView&) { return fn(i, page); }, index,
                  raster::ImageView{});
}

base::Status Renderer::handPage(Sheets& sheets, int sheet, const Job& job, const PageCallback& fn) {
  const bool gray = sheets.drewGray[sheet];
  raster::ImageView image{sheets.s[sheet].data(), job.sheetW, job.sheetH,
                          strideOf(job.sheetW, gray), formatOf(gray)};
  return callback(fn, job.index, image);
}

base::Status Renderer::drawnFor(Doc& doc) {
  std::optional<base::Status> drawn = std::move(doc.drawn);
  doc.drawn.reset();
  if (!drawn) return base::Fail(fault("a page drawn was not answered for"));
  return *drawn;
}

int Renderer::nextIndex(Walk& w, int from) {
  for (int i = from; i < w.doc->pages; ++i)
    if (!*w.want || (*w.want)(i)) return i;
  return -1;
}

base::Status Renderer::askPiece(Walk& w, const Job& job, int sheet) {
  w.next.reset();
  TW_RETURN_IF_ERROR(load(*w.doc));
  TW_RETURN_IF_ERROR(sendPage(*w.doc, sheet, job));
  pending_ = std::make_unique<Pending>(Pending{w.doc, sheet, job});
  w.next = job;
  w.nextSheet = sheet;
  return base::Ok();
}

base::Status Renderer::askPage(Walk& w, int from, int sheet) {
  w.next.reset();
  TW_RETURN_IF_ERROR(load(*w.doc));
  const int i = nextIndex(w, from);
  if (i < 0) {
    unload(*w.doc);
    return base::Ok();
  }
  TW_ASSIGN_OR_RETURN(Job job, (*w.plan)(*w.doc, i));
  return askPiece(w, job, sheet);
}

base::Status Renderer::askAfter(Walk& w, const Job& cur, int dir, int sheet) {
  const int y = cur.bandY + dir * cur.rows;
  if (!cur.whole() && y >= 0 && y < cur.sheetH) return askPiece(w, cur.band(y), sheet);
  return askPage(w, cur.index + 1, sheet);
}

// A page drawn whole, as rows.
class Renderer::WholePage final : public PageRows {
 public:
  explicit WholePage(const raster::ImageView& v) : v_(v) {}
  int Width() const override { return v_.width; }
  int Height() const override { return v_.height; }
  raster::PixelFormat Format() const override { return v_.format; }
  const uint8_t* Row(int y) override { return v_.Row(y); }
  const raster::ImageView* Whole() const override { return &v_; }

 private:
  raster::ImageView v_;
};

// A page drawn in bands as its rows are read. Each band is a turn on the
// renderer, as a page is: the engine draws the next band (in the direction
// the rows are read) while this one is read, and others take their turns
// between the bands.
class Renderer::BandPage final : public PageRows {
 public:
  BandPage(Renderer& r, const base::Context& ctx, Walk& w, const Job& cur, int sheet,
           base::Status ahead)
      : r_(r), ctx_(ctx), w_(w), cur_(cur), sheet_(sheet), ahead_(std::move(ahead)) {
    gray_ = w_.doc->sheets->drewGray[sheet];
  }
  int Width() const override { return cur_.sheetW; }
  int Height() const override { return cur_.sheetH; }
  raster::PixelFormat Format() const override { return formatOf(gray_); }
  const raster::ImageView* Whole() const override { return nullptr; }

  const uint8_t* Row(int y) override {
    if (err_) return nullptr;
    if (y < cur_.bandY || y >= cur_.bandY + cur_.bandH) {
      if (y < 0 || y >= cur_.sheetH) return white();
      if (auto st = moveTo(y / cur_.rows * cur_.rows); !st) {
        err_ = st.error();
        return nullptr;
      }
    }
    return w_.doc->sheets->s[sheet_].data() +
           static_cast<size_t>(y - cur_.bandY) * strideOf(cur_.sheetW, gray_);
  }

  // What went wrong with a band the callback read, if anything.
  [[nodiscard]] const std::optional<base::Error>& err() const { return err_; }

  // After the callback: what the engine draws of this page is no longer
  // wanted, and the next page is asked for instead.
  base::Status Leave() {
    if (!w_.next || w_.next->index != cur_.index) return ahead_;
    return r_.turn(ctx_, [&]() -> base::Status {
      (void)r_.drawnFor(*w_.doc);
      return r_.askPage(w_, cur_.index + 1, w_.nextSheet);
    });
  }

 private:
  const uint8_t* white() {
    if (white_.empty()) white_.assign(strideOf(cur_.sheetW, false), 0xff);
    return white_.data();
  }

  // Makes the band that starts at row y the one read.
  base::Status moveTo(int y) {
    TW_RETURN_IF_ERROR(ahead_);
    const int dir = y > cur_.bandY ? 1 : -1;
    const bool hit = w_.next && w_.next->index == cur_.index && w_.next->bandY == y;
    Job got;
    int gotSheet = 0;
    base::Status ahead = base::Ok();
    TW_RETURN_IF_ERROR(r_.turn(ctx_, [&]() -> base::Status {
      if (hit) {
        TW_RETURN_IF_ERROR(r_.drawnFor(*w_.doc));
      } else {
        // Read out of the order guessed: what the engine drew meanwhile is
        // put aside (whatever became of it, it is asked for again where it
        // is wanted), and the band is drawn now onto the sheet it had.
        if (w_.next) (void)r_.drawnFor(*w_.doc);
        TW_RETURN_IF_ERROR(r_.askPiece(w_, cur_.band(y), 1 - sheet_));
        r_.settle();
        TW_RETURN_IF_ERROR(r_.drawnFor(*w_.doc));
      }
      got = *w_.next;
      gotSheet = w_.nextSheet;
      ahead = r_.askAfter(w_, got, dir, 1 - gotSheet);
      if (!ahead) w_.next.reset();
      return base::Ok();
    }));
    if (w_.doc->sheets->drewGray[gotSheet] != gray_)
      return base::Fail(r_.fault(fmt::format("page {}: its bands were drawn in two colour models",
                                             cur_.index + 1)));
    cur_ = got;
    sheet_ = gotSheet;
    ahead_ = std::move(ahead);
    return base::Ok();
  }

  Renderer& r_;
  const base::Context& ctx_;
  Walk& w_;
  Job cur_;  // the band read now, on sheet_
  int sheet_;
  base::Status ahead_;  // how asking for the band after it went
  bool gray_ = false;
  std::optional<base::Error> err_;
  std::vector<uint8_t> white_;
};

// A document is drawn a page (or a band) a turn. In each turn the engine's
// answer for the piece drawn last is taken and the next piece is asked
// for; the turn ends there, and the piece drawn goes to the callback while
// the engine draws the next one and others may take their turns: the
// conversion then takes about as long as the slower of drawing and
// callback, not their sum, and a callback that waits holds no one up. The
// errors, and the order in which they count, stay those of one page after
// the other: a callback's error comes before anything that happened to the
// next page meanwhile, which is otherwise reported once the callback has
// gone through.
base::Status Renderer::renderAll(const base::Context& ctx, const std::string& path,
                                 const std::function<bool(int)>& want, const Planner& plan,
                                 const RowsCallback& fn) {
  auto doc = std::make_shared<Doc>();
  doc->path = path;
  doc->sheets = std::make_unique<Sheets>();
  ScopeExit end([&] { finish(doc); });
  Walk w;
  w.doc = doc;
  w.want = &want;
  w.plan = &plan;

  TW_RETURN_IF_ERROR(turn(ctx, [&]() -> base::Status {
    TW_RETURN_IF_ERROR(askPage(w, 0, 0));
    // The second sheet is made while the engine draws the first piece
    // (making a sheet's memory is a good part of the first job); it is made
    // again when the next piece needs a larger one, and a failure here is
    // met again, and reported, when that piece is sent.
    if (w.next && (!w.next->whole() || nextIndex(w, w.next->index + 1) >= 0))
      (void)reserve(*doc->sheets, 1, *w.next);
    return base::Ok();
  }));
  while (w.next) {
    Job cur = *w.next;
    const int sheet = w.nextSheet;
    base::Status ahead = base::Ok();
    TW_RETURN_IF_ERROR(turn(ctx, [&]() -> base::Status {
      base::Status drawn = drawnFor(*doc);
      if (!drawn && base::Is(drawn.error(), errWholeOnly)) {
        // The page is drawn whole after all, onto a sheet that holds it,
        // and so is the next one, until one comes that need not be.
        doc->wholeNext = true;
        cur = cur.band(0);
        cur.rows = cur.bandH = cur.sheetH;
        TW_RETURN_IF_ERROR(askPiece(w, cur, sheet));
        settle();
        drawn = drawnFor(*doc);
      }
      TW_RETURN_IF_ERROR(drawn);
      if (cur.whole()) doc->wholeNext = doc->sheets->wholeOnly[sheet];
      ahead = askAfter(w, cur, 1, 1 - sheet);
      if (!ahead) w.next.reset();
      return base::Ok();
    }));
    if (cur.whole()) {
      const bool gray = doc->sheets->drewGray[sheet];
      WholePage page(raster::ImageView{doc->sheets->s[sheet].data(), cur.sheetW, cur.sheetH,
                                       strideOf(cur.sheetW, gray), formatOf(gray)});
      TW_RETURN_IF_ERROR(callback(fn, cur.index, page));
      TW_RETURN_IF_ERROR(ahead);
      continue;
    }
    BandPage page(*this, ctx, w, cur, sheet, std::move(ahead));
    base::Status st = callback(fn, cur.index, page);
    // A band that failed makes the page the callback wrote a wrong one.
    if (page.err()) return base::Fail(*page.err());
    TW_RETURN_IF_ERROR(st);
    TW_RETURN_IF_ERROR(page.Leave());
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
      [&fn](int i, PageRows& page) { return fn(i, *page.Whole()); });
}

base::Status Renderer::PagesFitRows(const base::Context& ctx, const std::string& path,
                                    const Fit& fit, const RowsCallback& fn) {
  TW_RETURN_IF_ERROR(fit.Check());
  auto [sheetW, sheetH] = fit.Size();
  return renderAll(
      ctx, path, fit.Pages,
      [&](Doc& doc, int i) -> base::Result<Job> {
        TW_ASSIGN_OR_RETURN(Job job,
                            fitJob(doc, i, sheetW, sheetH, fit.DPI, fit.Gray, fit.AutoGray));
        // A grey sheet is drawn whole (see tw_mu_render), and so is a page
        // after one that was.
        if (fit.Gray || doc.wholeNext) return job;
        return banded(job);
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
  doc->sheets = std::make_unique<Sheets>();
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
      ctx, path, nullptr, [&](Doc& doc, int i) { return wholeJob(doc, i, dpi, gray); },
      [&fn](int i, PageRows& page) { return fn(i, *page.Whole()); });
}

void Renderer::Trim() {
  if (!sem_->TryLock()) return;
  ScopeExit release([&] { unlock(); });
  // The engine is drawing for someone: that one comes back for the page.
  if (pending_ || broken_ || !instance_ || instance_->Exited()) return;
  // A document open in the engine keeps what it uses.
  for (Doc* d : loaded_)
    if (d) return;
  forgetSheets();
  Request req;
  req.op = Op::kTrim;
  // A lost engine is replaced at the next operation, as after any fault.
  if (!instance_->Call(req, -1)) broken_ = true;
}

base::Status Renderer::Close() {
  (void)sem_->Lock(base::Context::Background());
  ScopeExit release([&] { unlock(); });
  settle();
  broken_ = false;
  return stop();
}

}  // namespace tarnwick::render
