// The PDF renderer: PDF pages as bitmaps, fitted onto a sheet.
//
// One Renderer serves the whole process. MuPDF runs in an engine process
// started from this same executable (see MaybeRunEngine), so that a crash, a
// hang or a runaway allocation on a hostile document fails one operation and
// never the server; the engine is replaced at the next operation.
//
// The engine serves one caller at a time, and a caller holds it for one
// step at most: loading a document, one page's drawing (or one band's), a
// page count. An operation over a whole document (PagesFit, PagesFitRows,
// Pages) takes its turn for each page, or band of a page, and gives the
// renderer back before its callback sees it, so that a callback that waits
// (on a printer that reads slowly, a full pipe) holds no one else up: other
// operations take their turns between its pages. The engine keeps the document open between them, and the memory
// the operation's pages are drawn into mapped until it ends. Waiting callers
// are served in the order they came; every wait for a turn ends with the
// caller's context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/raster/image.h"

namespace tarnwick::render {

// A document that does not load as a PDF or needs a password. Tested by
// identity through wrapping; no retry mends it.
inline const base::Error ErrBadPDF = base::NewError("corrupt or password-protected PDF");
// What a wait for the renderer that its caller's context ended fails with,
// around the context's own error.
inline const base::Error ErrWaited = base::NewError("render: wait for the renderer");
// A sheet or page beyond 65,535 pixels a side or 40,000,000 pixels.
inline const base::Error ErrPageTooLarge = base::NewError("render: page exceeds the 40 Mpx limit");

// Limits shared by everything that makes or reads page images.
inline constexpr double kMaxSide = 65535;
inline constexpr double kMaxPixels = 40'000'000;

// From this resolution on, text and line art are drawn solid, without
// anti-aliasing, as a printer's own driver draws them: every pixel of a
// black glyph on white is black or white; and an enlarged picture is drawn
// as blocks of its own pixels, not smoothed. Below it shapes are
// anti-aliased and pictures smoothed.
inline constexpr int kSolidEdgesDPI = 300;

// The target sheet of a fitted rendering.
struct Fit {
  double WidthMM = 0;
  double HeightMM = 0;
  int DPI = 0;
  // 8-bit gray instead of RGB.
  bool Gray = false;
  // With RGB, a page that has no colour is drawn in 8-bit gray all the
  // same (the callback's image says which): a third of the memory and of
  // the work of every later step.
  bool AutoGray = false;
  // Which pages (0-based) to render; empty means all. Runs on the caller's
  // thread while it holds the renderer: it calls no operation of it.
  std::function<bool(int)> Pages;

  // The sheet is positive and at most 65,535 pixels a side and 40,000,000
  // pixels in all; fails with "render: bad sheet ..." or an ErrPageTooLarge wrap.
  [[nodiscard]] base::Status Check() const;
  // Width and height in pixels, rounded half away from zero.
  [[nodiscard]] std::pair<int, int> Size() const;
  // The fields with their names, for messages.
  [[nodiscard]] std::string Describe() const;
};

// A rendered page: 8-bit gray (kGray) or RGB (kRGB), bounds (0, 0) to the
// sheet's size. The pixels live in read-only memory shared with the engine
// and are valid only during the callback: a callback that keeps pixels
// copies them. A callback runs while the renderer is free for others (the
// memory is its operation's own); it may take as long as it likes.
using PageCallback = std::function<base::Status(int index, const raster::ImageView& image)>;
using ImageCallback = std::function<base::Status(const raster::ImageView& image)>;

// A rendered page read row by row (PagesFitRows): drawn whole, or in bands
// of rows that are drawn as they are read, so that no more than two bands
// of it are in memory (see Options::bandBytes). Its rows are byte for byte
// those of the page drawn whole (PagesFit). Valid only during the callback.
class PageRows {
 public:
  PageRows() = default;
  PageRows(const PageRows&) = delete;
  PageRows& operator=(const PageRows&) = delete;
  virtual ~PageRows() = default;

  [[nodiscard]] virtual int Width() const = 0;
  [[nodiscard]] virtual int Height() const = 0;
  [[nodiscard]] virtual raster::PixelFormat Format() const = 0;
  // Row y (0 .. Height() - 1), in any order (reading the rows in order, or
  // in reverse, has the engine draw the next band while this one is read):
  // Width() pixels of Format(), valid until the next call. Once a band
  // cannot be drawn, every row is nullptr (a page with a part missing is
  // never written whole; see raster::RowSource), and the operation then
  // fails with what went wrong.
  [[nodiscard]] virtual const uint8_t* Row(int y) = 0;
  // The page as one image in memory when it was drawn whole; nullptr when
  // it comes in bands.
  [[nodiscard]] virtual const raster::ImageView* Whole() const = 0;
};
using RowsCallback = std::function<base::Status(int index, PageRows& page)>;

struct Options {
  // Address-space limit of the engine process in bytes; 0 leaves it
  // unlimited. Not applied in AddressSanitizer builds.
  uint64_t memoryLimit = 1536ull << 20;
  // How long the engine's start and each engine request (loading a
  // document, one page's size, one page's rendering) may take before the
  // engine is killed. Zero or less means the default.
  base::Duration callTimeout = std::chrono::seconds(60);
  // The most memory one sheet of a page takes in PagesFitRows: a colour
  // page with pictures that is larger is drawn in bands of as many strips of
  // 512 rows as fit (one at least). Pages drawn grey, of text and line art,
  // or with hairlines are drawn whole. 0 draws every page whole.
  uint64_t bandBytes = 4ull << 20;
  // Bytes MuPDF may keep cached (fonts, images) while a document is open;
  // the cache is emptied after every document. Fonts and small pictures
  // (logos) fit; a page-size photo does not, since one is rarely drawn
  // twice and it would keep tens of MB for nothing.
  uint64_t storeLimit = 8ull << 20;
  // The executable run as the engine; empty means this process's own
  // (/proc/self/exe), whose main() must call MaybeRunEngine first.
  std::string executable;
};

class Engine;
namespace engine {
struct Request;
struct Reply;
}  // namespace engine

class Renderer {
 public:
  // Starts the engine; ctx bounds the start only. The engine lives until Close.
  [[nodiscard]] static base::Result<std::shared_ptr<Renderer>> New(const base::Context& ctx,
                                                                   Options opts = {});
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  // Closes the renderer if Close was not called.
  ~Renderer();

  // Waits until the engine has done what it was asked and stops it.
  // Afterwards every operation fails with "render: renderer is closed",
  // also one part way through a document; a second Close does nothing.
  base::Status Close();

  // Every operation below waits for its turns on the renderer until ctx
  // ends, and then fails with an ErrWaited wrap around ctx's own error
  // ("render: wait for the renderer: context canceled"). A context that has
  // ended before a turn (between two pages) ends the operation with its own
  // error as it is.

  // The number of pages of the PDF at path: the pages its page tree holds,
  // never more than the tree claims (a /Count can claim two billion pages
  // of a one-page file). Every operation walks only these pages.
  [[nodiscard]] base::Result<int> PageCount(const base::Context& ctx, const std::string& path);

  // Renders every page that fit.Pages selects, each fitted onto the sheet
  // (turned a quarter when the orientations differ, never enlarged, centred
  // on white), calling fn(index, image) in page order. The first error ends it.
  // A page that cannot be found in the document fails with an ErrBadPDF wrap
  // naming its page number, and leaves the engine as it is. The engine draws
  // the next page while fn has this one.
  base::Status PagesFit(const base::Context& ctx, const std::string& path, const Fit& fit,
                        const PageCallback& fn);

  // PagesFit whose pages are read row by row, drawn in bands of at most
  // Options::bandBytes as they are read.
  base::Status PagesFitRows(const base::Context& ctx, const std::string& path, const Fit& fit,
                            const RowsCallback& fn);

  // Renders page index (0-based) fitted onto the sheet and returns the page
  // count; an index outside the document renders nothing. fit must have no
  // page selection.
  [[nodiscard]] base::Result<int> PageFit(const base::Context& ctx, const std::string& path,
                                          const Fit& fit, int index, const ImageCallback& fn);

  // Renders every page whole at dpi, without fitting.
  base::Status Pages(const base::Context& ctx, const std::string& path, int dpi, bool gray,
                     const PageCallback& fn);

  // Has the engine give memory back between documents: MuPDF's caches are
  // emptied and the engine's free memory returned to the system (the
  // memory that pages are drawn into goes with the end of each operation).
  // Does nothing, at once, while the renderer is
  // held or wanted, while the engine draws a page for someone, and when the
  // renderer is closed or broken; the engine keeps what a document open in
  // it uses. Safe to call from any thread, also from a callback.
  void Trim();

  // The engine process's id, 0 while none runs. For diagnostics and tests;
  // safe to call from any thread, also from a callback.
  [[nodiscard]] int EnginePid() const { return enginePid_.load(); }

 private:
  class Slot;
  class BandPage;
  class WholePage;
  struct Doc;
  struct Job;
  struct Sheets;
  struct Pending;
  struct Walk;
  using Planner = std::function<base::Result<Job>(Doc&, int)>;
  explicit Renderer(Options opts);

  base::Status start(const base::Context& ctx);
  base::Status stop();
  void unlock();
  // Takes the renderer for one step (see Slot), has the engine's last
  // answer taken, runs body under guard and gives the renderer back.
  template <typename F>
  auto turn(const base::Context& ctx, F&& body) -> decltype(body());
  // Takes the reply the engine owes for a page drawn for an operation that
  // gave the renderer back meanwhile, and keeps it with that operation's
  // document. REQUIRES: the renderer held.
  void settle();
  // Ends doc's operation: its document closed in the engine, its sheets
  // given back; done now when the renderer is free, else by its holder.
  void finish(const std::shared_ptr<Doc>& doc);
  base::Status ready();
  base::Error fail(base::Error err);
  base::Error fault(const std::string& what);
  base::Result<engine::Reply> call(const engine::Request& req, int fd);
  // Has doc open in the engine (loaded again after the engine's restart or
  // when another document took its place).
  base::Status load(Doc& doc);
  void unload(Doc& doc);
  // Lets go of doc's sheets, and has the engine do so (forgetSheets).
  void dropSheets(Doc& doc);
  // Has the engine let go of the sheets of ended operations. REQUIRES: the
  // renderer held, no reply owed.
  void forgetSheets();
  base::Result<std::pair<double, double>> pageSize(Doc& doc, int index);
  base::Result<Job> fitJob(Doc& doc, int index, int sheetW, int sheetH, int dpi, bool gray,
                           bool autoGray);
  base::Result<Job> wholeJob(Doc& doc, int index, int dpi, bool gray);
  // Makes sheet at least as large as job needs. REQUIRES: the renderer held.
  base::Status reserve(Sheets& sheets, int sheet, const Job& job);
  base::Status sendPage(Doc& doc, int sheet, const Job& job);
  base::Status awaitPage(Sheets& sheets, int sheet, const Job& job);
  static base::Status handPage(Sheets& sheets, int sheet, const Job& job, const PageCallback& fn);
  // The operation's walk through its pages and their bands; each of these
  // REQUIRES: the renderer held.
  base::Status drawnFor(Doc& doc);
  int nextIndex(Walk& w, int from);
  base::Status askPiece(Walk& w, const Job& job, int sheet);
  base::Status askPage(Walk& w, int from, int sheet);
  base::Status askAfter(Walk& w, const Job& cur, int dir, int sheet);
  // A job cut into bands of at most opts_.bandBytes.
  Job banded(Job job) const;
  base::Status renderAll(const base::Context& ctx, const std::string& path,
                         const std::function<bool(int)>& want, const Planner& plan,
                         const RowsCallback& fn);
  static base::Status callback(const PageCallback& fn, int index, const raster::ImageView& image);
  static base::Status callback(const RowsCallback& fn, int index, PageRows& page);
  template <typename F>
  auto guard(F&& body) -> decltype(body());

  const Options opts_;
  std::unique_ptr<Slot> sem_;  // the one slot; held for one step of an operation

  // Changed only while sem_ is held.
  std::unique_ptr<Engine> instance_;  // none after Close and after a failed restart
  bool broken_ = false;               // the next operation restarts the engine first
  uint64_t generation_ = 0;           // counts the engine's starts
  std::unique_ptr<Pending> pending_;  // a page the engine draws for a caller away
  // The documents open in the engine, by slot, and when each was last used.
  std::vector<Doc*> loaded_;
  std::vector<uint64_t> used_;
  uint64_t uses_ = 0;
  // Sheets of ended operations that the engine still maps.
  std::vector<uint64_t> forget_;

  std::atomic<int> enginePid_{0};
};

// Call first thing in main(): when this process was started as the render
// engine, it runs the engine and exits; otherwise it returns at once.
void MaybeRunEngine(int argc, char** argv);

}  // namespace tarnwick::render
