// The messages between the renderer and its engine process.
//
// One request, one reply, over a SOCK_SEQPACKET socket pair, each message a
// fixed-size record. Descriptors travel beside a request (SCM_RIGHTS): the
// document's file with kOpen, the sheet's shared memory with kRender. Both
// sides are the same executable, so the layout needs no versioning.
#pragma once

#include <cstdint>

namespace tarnwick::render::engine {

// The argument that makes an executable run as the engine (argv[1]).
inline constexpr const char* kEngineArg = "__render-engine";
// The engine's end of the socket pair.
inline constexpr int kEngineFd = 3;
// MuPDF's cache of fonts and images when the renderer names no limit.
inline constexpr uint64_t kDefaultStoreLimit = 8ull << 20;

// Documents the engine keeps open at once, each in a slot of its own: a
// document sent to a printer page by page stays loaded while other
// operations take their turns between its pages.
inline constexpr int kDocSlots = 6;
// A band of a colour page starts on a multiple of this many rows (see tw_mu_render).
inline constexpr int kStripRows = 512;
// MuPDF's cache may hold this much more while a page is drawn in bands, so
// that a picture is decoded once for the page, not once for every band; it
// is brought back to its limit when the next page starts.
inline constexpr uint64_t kBandStoreRoom = 64ull << 20;

enum class Op : uint32_t {
  kOpen = 1,      // fd: the document; doc, file_size
  kPageSize = 2,  // doc, page
  kRender = 3,    // fd: the sheet; doc, page, sheet and box
  kCloseDoc = 4,  // closes the document in slot doc
  kQuit = 5,
  kTrim = 6,  // with no document open: drops the sheets, empties MuPDF's caches and gives
              // free memory back to the system
  kDropSheet = 7,  // unmaps the sheet sheet_id: its operation has ended
};

struct Request {
  Op op = Op::kQuit;
  int32_t doc = 0;  // the document slot, 0 .. kDocSlots - 1
  int32_t page = 0;
  int64_t file_size = 0;
  int32_t width = 0;  // sheet in pixels
  int32_t height = 0;
  int32_t stride = 0;
  // kRender: the rows of the sheet drawn, band_h rows from band_y, which the
  // shared memory holds (the whole sheet when they are 0 and height).
  int32_t band_y = 0;
  int32_t band_h = 0;
  int32_t gray = 0;
  int32_t box_x = 0;
  int32_t box_y = 0;
  int32_t box_w = 0;
  int32_t box_h = 0;
  int32_t rotate = 0;
  int32_t solid = 0;         // text and line art without anti-aliasing
  int32_t auto_gray = 0;     // an RGB sheet: a page without colour is drawn grey
  uint64_t sheet_bytes = 0;  // size of the shared memory
  uint64_t sheet_made = 0;   // of it, what is made at once (the rest as it is drawn)
  // kRender, kDropSheet: the renderer's name for the shared memory, never
  // used twice; the engine keeps it mapped until kDropSheet or kTrim.
  uint64_t sheet_id = 0;
};

enum class Status : uint32_t {
  kOk = 0,
  kFailed = 1,    // a MuPDF call failed: message
  kOpen = 2,      // the document did not load: reason (and message)
  kInstance = 3,  // the engine could not set MuPDF up: message
  kPage = 4,      // the page is not in the document (a bad document): message
  kWhole = 5,     // kRender of a band: the page is drawn whole only, and nothing was drawn
};

struct Reply {
  Status status = Status::kOk;
  int32_t reason = 0;
  int64_t pages = 0;
  double width = 0;
  double height = 0;
  int32_t gray = 0;  // kRender: the page was drawn grey, a byte a pixel, width bytes a row
  int32_t whole_only = 0;  // kRender: the page is drawn whole only (grey, or with hairlines)
  char message[480] = {};
};

}  // namespace tarnwick::render::engine
