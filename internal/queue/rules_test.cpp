// The pure rules of an attempt: lock keys, options, permanence.
#include "internal/queue/rules.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/queue/queue.h"
#include "internal/raster/page_header.h"
#include "internal/render/render.h"

namespace tarnwick::queue {
namespace {

TEST(LockKey, ByPrinterIdOrRawAddress) {
  struct Case {
    std::string kind;
    int64_t id;
    std::string host;
    int64_t port;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"ipp", 7, "", 0, "p:7"},
           {"usb-ipp", 12, "127.0.0.1", 60000, "p:12"},
           {"system", 3, "", 0, "p:3"},
           {"raw", 7, "10.0.0.9", 9100, "raw:10.0.0.9:9100"},
           {"raw", 0, "10.0.0.9", 9100, "raw:10.0.0.9:9100"},
           {"raw", 8, "fd00::5", 9100, "raw:[fd00::5]:9100"},
           {"raw", 9, "label.local", 6101, "raw:label.local:6101"},
       }) {
    SCOPED_TRACE(c.key);
    model::Printer p;
    p.ID = c.id;
    p.Kind = c.kind;
    p.Host = c.host;
    p.Port = c.port;
    EXPECT_EQ(lockKey(p), c.key);
  }
}

// Values are matched with case: "Monochrome" and "Two-sided-long-edge" turn nothing on. An unknown
// two-sided value still prints on both sides, but tumble needs the exact short-edge name:
// "two-sided-short-edge-x" gives duplex without tumble.
TEST(Options, FromTheJob) {
  struct Case {
    std::string colorMode;
    std::string sides;
    bool gray, duplex, tumble;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", false, false, false},
           {"color", "one-sided", false, false, false},
           {"monochrome", "two-sided-long-edge", true, true, false},
           {"process-monochrome", "two-sided-short-edge", true, true, true},
           {"bi-level", "two-sided-short-edge-x", true, true, false},
           {"auto-monochrome", "one-sided", true, false, false},
           {"Monochrome", "Two-sided-long-edge", false, false, false},
       }) {
    SCOPED_TRACE(c.colorMode + " / " + c.sides);
    model::Job j;
    j.ColorMode = c.colorMode;
    j.Sides = c.sides;
    // Media and page ranges are the same in each case, since they must pass through unchanged
    // whatever the colour mode and sides are.
    j.Media = "iso_a5_148x210mm";
    j.PageRanges = "1,3-4";
    convert::Options o = optionsFor(j);
    EXPECT_EQ(grayMode(c.colorMode), c.gray);
    EXPECT_EQ(o.Gray, c.gray);
    EXPECT_EQ(o.Duplex, c.duplex);
    EXPECT_EQ(o.Tumble, c.tumble);
    EXPECT_EQ(o.Media, "iso_a5_148x210mm");
    EXPECT_EQ(o.PageRanges, "1,3-4");
  }
}

// A count below one is raised to one, so -2 and 0 both print a single copy, while 5 stays 5.
TEST(Doc, CopiesAtLeastOne) {
  for (auto [asked, given] :
       std::vector<std::pair<int64_t, int64_t>>{{-2, 1}, {0, 1}, {1, 1}, {5, 5}}) {
    SCOPED_TRACE(asked);
    model::Job j;
    j.Copies = asked;
    j.SpoolPath = "/s/1.in";
    j.Format = "image/urf";
    printers::Doc d = docFor(j);
    EXPECT_EQ(d.Copies, given);
    EXPECT_EQ(d.Path, "/s/1.in");
    EXPECT_EQ(d.Format, "image/urf");
  }
}

// A permanent error is one that another attempt at the same document would meet again. It must be
// found through added text as well, hence the wrapped cases. An error without a known identity,
// such as the renderer's start failure, counts as passing. Of the two errno cases only the code
// decides: ENOENT is permanent, ENOSPC is not.
TEST(PermanentConvert, TheListAndNothingElse) {
  struct Case {
    std::string name;
    base::Error err;
    bool permanent;
  };
  for (const Case& c : std::vector<Case>{
           {"no target format", convert::ErrNoTargetFormat, true},
           {"page too large, wrapped", base::Errorf("convert: page 2: {}", render::ErrPageTooLarge),
            true},
           {"unsupported format", convert::ErrUnsupportedFormat, true},
           {"no page selected", convert::ErrNoPageSelected, true},
           {"bad page ranges", base::Errorf("{}: x", convert::ErrBadPageRanges), true},
           {"document gone", base::ErrnoError("open", "/s/1.in", ENOENT), true},
           {"bad PDF", render::ErrBadPDF, true},
           {"internal", convert::ErrInternal, true},
           {"not raster, bare", raster::ErrNotRaster, true},
           {"not raster, wrapped", base::Errorf("page 3: {}", raster::ErrNotRaster), true},
           {"renderer start", base::NewError("app: start PDF renderer: engine exited"), false},
           {"renderer closed", base::NewError("app: renderer closed"), false},
           {"disk full", base::ErrnoError("write", "/s/1.in.x.out.pwg", ENOSPC), false},
           {"cancelled", base::ErrCanceled, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(permanentConvert(c.err), c.permanent);
  }
}

// True means the connection was never made, so no byte of the job can have reached the printer. A
// reset or a write time-out comes after that point and must give false, as must a cancelled dial,
// which says nothing about the printer.
TEST(ConnectError, OnlyFailedConnections) {
  struct Case {
    std::string name;
    base::Error err;
    bool connect;
  };
  // The cause sits below the dial text, and some cases wrap that once more, so the identity has to
  // be found two levels down. The text alone must not decide: "i/o timeout" also ends the write
  // time-out, which carries no such cause.
  auto dial = [](std::string text, base::Error cause) {
    return base::WrapErrors(std::move(text), {std::move(cause)});
  };
  for (const Case& c : std::vector<Case>{
           {"refused, raw",
            base::Errorf(
                "raw 127.0.0.1:9: {}",
                dial("dial tcp 127.0.0.1:9: connect: connection refused", base::ErrConnRefused)),
            true},
           {"refused, bare identity", base::ErrConnRefused, true},
           {"dial time-out",
            base::Errorf("raw 10.0.0.9:9100: {}",
                         dial("dial tcp 10.0.0.9:9100: i/o timeout", base::ErrTimeout)),
            true},
           {"no route to host",
            base::ErrnoError("dial tcp 10.0.0.9:9100: connect", "", EHOSTUNREACH), true},
           {"unreachable network, another wording",
            base::Errorf("ipp ipp://10.0.0.9/ipp/print: {}",
                         base::ErrnoError("connect", "", ENETUNREACH)),
            true},
           {"cancelled dial",
            dial("dial tcp 127.0.0.1:9: operation was canceled", base::ErrCanceled), false},
           {"write time-out",
            base::Errorf("raw 127.0.0.1:9100: {}",
                         base::NewError("write tcp 127.0.0.1:9100: i/o timeout")),
            false},
           {"reset mid-transfer", base::ErrConnReset, false},
           {"IPP status", base::NewError("ipp ipp://h/ipp/print: server-error-busy"), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectError(c.err), c.connect);
  }
}

}  // namespace
}  // namespace tarnwick::queue

namespace tarnwick::queue {
namespace {

// Five doublings take the pause from 1 s to 32 s, which the final minimum cuts to 30 s.
TEST(Rules, BusyPauseDoublesFromOneSecondUpToTheRetryDelay) {
  using std::chrono::seconds;
  // With n = 1000 the loop still ends after five doublings, as it stops once the pause reaches the
  // delay; doubling on would overflow the duration.
  const std::pair<int, base::Duration> cases[] = {
      {0, seconds(1)},  {1, seconds(2)},  {2, seconds(4)},  {3, seconds(8)},
      {4, seconds(16)}, {5, seconds(30)}, {6, seconds(30)}, {1000, seconds(30)},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(busyPause(n), want) << n;
  // Checked while compiling, and against the constant instead of 30: raising the delay to 60 s
  // would break the build here, because five doublings reach only 32 s.
  static_assert(busyPause(5) == kRetryDelay);
}

}  // namespace
}  // namespace tarnwick::queue
