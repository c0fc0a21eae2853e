// The PDF renderer: PDF pages as bitmaps, fitted onto a sheet.
//
// One Renderer serves the whole process. MuPDF runs in an engine process
// started from this same executable (see MaybeRunEngine), so that a crash, a
// hang or a runaway allocation on a hostile document fails one operation and
// never the server; the engine is replaced at the next operation.
//
// Every operation takes the renderer's one slot first, so operations run one
// at a time; callbacks run while the slot is held and must not call the same
// Renderer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/raster/image.h"

namespace tarnwick::render {

// A document that does not load as a PDF or needs a password. Tested by
// identity through wrapping; no retry mends it.
inline const base::Error ErrBadPDF = base::NewError("corrupt or password-protected PDF");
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
  // Which pages (0-based) to render; empty means all. Runs while the
  // renderer is held.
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
// copies them.
using PageCallback = std::function<base::Status(int index, const raster::ImageView& image)>;
using ImageCallback = std::function<base::Status(const raster::ImageView& image)>;

struct Options {
  // Address-space limit of the engine process in bytes; 0 leaves it
  // unlimited. Not applied in AddressSanitizer builds.
  uint64_t memoryLimit = 1536ull << 20;
  // How long the engine's start and each engine request (loading a
  // document, one page's size, one page's rendering) may take before the
  // engine is killed. Zero or less means the default.
  base::Duration callTimeout = std::chrono::seconds(60);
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

  // Waits until the renderer is free and stops the engine. Afterwards every
  // operation fails with "render: renderer is closed"; a second Close does
  // nothing.
  base::Status Close();

  // The number of pages of the PDF at path: the pages its page tree holds,
  // never more than the tree claims (a /Count can claim two billion pages
  // of a one-page file). Every operation walks only these pages.
  [[nodiscard]] base::Result<int> PageCount(const std::string& path);

  // Renders every page that fit.Pages selects, each fitted onto the sheet
  // (turned a quarter when the orientations differ, never enlarged, centred
  // on white), calling fn(index, image) in page order. The first error ends it.
  // A page that cannot be found in the document fails with an ErrBadPDF wrap
  // naming its page number, and leaves the engine as it is.
  base::Status PagesFit(const std::string& path, const Fit& fit, const PageCallback& fn);

  // Renders page index (0-based) fitted onto the sheet and returns the page
  // count; an index outside the document renders nothing. fit must have no
  // page selection. Gives up waiting for the renderer when ctx ends.
  [[nodiscard]] base::Result<int> PageFit(const base::Context& ctx, const std::string& path,
                                          const Fit& fit, int index, const ImageCallback& fn);

  // Renders every page whole at dpi, without fitting.
  base::Status Pages(const std::string& path, int dpi, bool gray, const PageCallback& fn);

  // Has the engine give memory back between documents: MuPDF's caches are
  // emptied, the engine's free memory returned to the system, and the
  // memory that pages are drawn into (kept from one operation to the next
  // until then) released. Does nothing, at once, while an operation holds
  // the renderer (a running job would only take it again), and when the
  // renderer is closed or broken. Safe to call from any thread, but not
  // from a callback.
  void Trim();

  // The engine process's id, 0 while none runs. For diagnostics and tests;
  // safe to call from any thread, also from a callback.
  [[nodiscard]] int EnginePid() const { return enginePid_.load(); }

 private:
  class Slot;
  struct Doc;
  struct Job;
  struct Sheets;
  explicit Renderer(Options opts);

  base::Status start(const base::Context& ctx);
  base::Status stop();
  void lock();
  base::Status lockCtx(const base::Context& ctx);
  void unlock();
  base::Status ready();
  base::Error fail(base::Error err);
  base::Error fault(const std::string& what);
  base::Result<engine::Reply> call(const engine::Request& req, int fd);
  base::Status open(const std::string& path, Doc& doc);
  void closeDoc(Doc& doc);
  base::Result<std::pair<double, double>> pageSize(int index);
  base::Result<Job> fitJob(int index, int sheetW, int sheetH, int dpi, bool gray, bool autoGray);
  base::Result<Job> wholeJob(int index, int dpi, bool gray);
  // Makes sheet at least as large as job needs.
  base::Status reserve(int sheet, const Job& job);
  base::Status sendPage(int sheet, const Job& job);
  base::Status awaitPage(int sheet, const Job& job);
  base::Status handPage(int sheet, const Job& job, const PageCallback& fn);
  base::Status renderAll(Doc& doc, const std::function<bool(int)>& want,
                         const std::function<base::Result<Job>(int)>& plan, const PageCallback& fn);
  static base::Status callback(const PageCallback& fn, int index, const raster::ImageView& image);
  template <typename F>
  auto guard(F&& body) -> decltype(body());

  const Options opts_;
  std::unique_ptr<Slot> sem_;  // the one slot; held by the running operation

  // Changed only while sem_ is held.
  std::unique_ptr<Engine> instance_;  // none after Close and after a failed restart
  bool broken_ = false;               // the next operation restarts the engine first
  std::unique_ptr<Sheets> sheets_;    // the memory pages are drawn into

  std::atomic<int> enginePid_{0};
};

// Call first thing in main(): when this process was started as the render
// engine, it runs the engine and exits; otherwise it returns at once.
void MaybeRunEngine(int argc, char** argv);

}  // namespace tarnwick::render
