// The system queue helpers and the spooler backend against FaultySpooler:
// the pure rules, and the failures that CUPS cannot be made to produce.
#include "internal/printers/spooler.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/io.h"
#include "internal/printers/gdi_print.h"
#include "internal/printers/system_queues.h"
#include "internal/printers/test_spooler_support.h"
#include "internal/render/render.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using testsupport::FaultySpooler;
namespace dm = platform::devmode;

// The port decides the class, except that a "(redirected 3)" queue name hides even USB001. TS
// needs digits right after it to count as hidden: TS001 does, while TS and TSX1 are odd.
// Lower-case nul: matches too. In a port list the first entry wins, so "USB001, FILE:" is a
// printer and "FILE:, USB001" is hidden. An empty port counts as a printer.
TEST(WinPortKind, Table) {
  struct Case {
    std::string queue, port;
    std::string_view want;
  } cases[] = {
      {"Microsoft Print to PDF", "PORTPROMPT:", kPortHidden},
      {"Fax", "SHRFAX:", kPortHidden},
      {"Null", "nul:", kPortHidden},
      {"RDP", "TS001", kPortHidden},
      {"T", "TS", kPortOdd},
      {"T", "TSX1", kPortOdd},
      {"HP LaserJet (redirected 3)", "USB001", kPortHidden},
      {"XPS", "XPSPort:", kPortHidden},
      {"U", "USB001", kPortPrinter},
      {"L", "LPT1:", kPortPrinter},
      {"C", "COM3:", kPortPrinter},
      {"W", "WSD-4f2a", kPortPrinter},
      {"I", "IP_10.0.0.5", kPortPrinter},
      {"S", "\\\\srv\\share", kPortPrinter},
      {"A", "192.168.1.20_1", kPortPrinter},
      {"A", "192.168.1.20", kPortPrinter},
      {"H", "PRN-7.LOCAL", kPortPrinter},
      {"M", "MYPORT:", kPortOdd},
      {"E", "", kPortPrinter},
      {"F", "USB001, FILE:", kPortPrinter},
      {"F", "FILE:, USB001", kPortHidden},
      // The port names this machine gives CUPS device URIs.
      {"cups-pdf", platform::PortNameForDeviceURI("cups-pdf:/"), kPortHidden},
      {"file", platform::PortNameForDeviceURI("file:///dev/null"), kPortHidden},
      {"socket", platform::PortNameForDeviceURI("socket://10.0.0.9:9100"), kPortPrinter},
      {"ipp", platform::PortNameForDeviceURI("ipp://printer.lan:631/ipp/print"), kPortPrinter},
      {"usb", platform::PortNameForDeviceURI("usb://Zebra/ZD420?serial=1"), kPortPrinter},
      {"lpd", platform::PortNameForDeviceURI("lpd://[fd00::5]/queue"), kPortPrinter},
      {"dnssd", platform::PortNameForDeviceURI("dnssd://Eve._ipp._tcp.local/"), kPortPrinter},
      {"vendor", platform::PortNameForDeviceURI("acme://x"), kPortOdd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue + " / " + c.port);
    EXPECT_EQ(WinPortKind(c.queue, c.port), c.want);
  }
}

// A ZDesigner name counts even without the letters ZPL, as GK420d shows. A bare EPL at the end
// rules the driver out, but "(EPL)" in parentheses does not.
TEST(ZPLDriver, Table) {
  struct Case {
    std::string driver;
    bool want;
  } cases[] = {{"ZDesigner ZD420-203dpi ZPL", true}, {"ZDesigner GK420d", true},
               {"ZDesigner LP 2844 EPL", false},     {"ZDesigner TLP 2844 (EPL)", true},
               {"Generic / Text Only", false},       {"Zebra ZPL Label Printer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    EXPECT_EQ(ZPLDriver(c.driver), c.want);
  }
}

// A name with backslashes passes only in the form \\server\share, with both parts filled and no
// further backslash. A comma, a control character, DEL, a stray 0xff byte or an empty name is
// refused. 255 characters are the longest accepted name.
TEST(ValidQueue, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"\\\\srv\\prn", true},
               {"\\\\srv\\", false},
               {"\\\\\\prn", false},
               {"\\\\srv\\prn\\x", false},
               {"Zebra ZD420", true},
               {"a,b", false},
               {"a\\b", false},
               {std::string(255, 'q'), true},
               {std::string(256, 'q'), false},
               {"tab\there", false},
               {"del\x7f", false},
               {"", false},
               {"bad\xff", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidQueue(c.name), c.want);
  }
}

// Formats match as a media type with its parameters cut off or as a short name in either case. An
// empty result means that the Windows path has no way to print the format.
TEST(WinDocKind, AndTitles) {
  for (auto f : {"application/pdf; charset=x", "PDF"}) EXPECT_EQ(winDocKind(f), "gdi") << f;
  for (auto f :
       {"application/vnd.zebra-zpl", "zpl", "application/octet-stream", "application/vnd.cups-raw"})
    EXPECT_EQ(winDocKind(f), "raw") << f;
  for (auto f : {"image/urf", "text/plain"}) EXPECT_EQ(winDocKind(f), "") << f;
  // The explicit length of 6 keeps the NULs in the string; without it the literal would end at the
  // first one. With only spaces and NULs, nothing is left of the title and the fallback name is
  // used.
  EXPECT_EQ(docTitle(std::string("  \0 \0 ", 6)), "Tarnwick");
  std::string two;
  // Each é takes two bytes in UTF-8, so the title is 300 bytes long. The expected 254 bytes are
  // 127 whole characters; a cut at 255 would split one.
  for (int i = 0; i < 150; i++) two += "é";
  EXPECT_EQ(docTitle(two).size(), 254u);
}

// The copies in the device settings times the loop count must equal the copies asked for: 5 x 1
// when the driver collates, 1 x 5 when it does not. The wanted settings list orientation, copies,
// collate, duplex and colour in that order.
TEST(SettingsFor, Table) {
  auto doc = [](int64_t copies, std::string sides = "", std::string colour = "") {
    Doc d;
    d.Copies = copies;
    d.Sides = std::move(sides);
    d.ColorMode = std::move(colour);
    return d;
  };
  struct Case {
    std::string name;
    // The driver's maximum is not the only limit. 40000 copies are below 65535 but do not fit the
    // signed 16-bit copy field of a DEVMODE, so the whole count goes to the loop.
    int64_t max;
    bool duplex, collate;
    Doc d;
    devSettings want;
    int64_t loop;
  } cases[] = {
      {"driver collates", 999, false, true, doc(5), {1, 5, true, 1, 0}, 1},
      {"driver cannot collate", 999, false, false, doc(5), {1, 1, false, 1, 0}, 5},
      {"above 32767", 65535, false, true, doc(40000), {1, 1, false, 1, 0}, 40000},
      {"short edge, simplex only", 999, false, true, doc(1, "two-sided-short-edge"), {}, 1},
      {"long edge", 999, true, true, doc(1, "two-sided-long-edge"), {1, 1, false, 2, 0}, 1},
      {"monochrome", 999, false, true, doc(1, "", "monochrome"), {1, 1, false, 1, 1}, 1},
      {"color", 999, false, true, doc(1, "", "color"), {1, 1, false, 1, 2}, 1},
      {"auto", 999, false, true, doc(1, "", "auto"), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, loop] = settingsFor(c.max, c.duplex, c.collate, c.d);
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(loop, c.loop);
  }
}

// Reads a little-endian word at a byte offset. There is no bounds check, so callers must know that
// the buffer reaches off + 2.
uint16_t get16(const std::vector<uint8_t>& b, size_t off) { return b[off] | (b[off + 1] << 8); }
// Reads the 32-bit mask that says which DEVMODE members are valid, at byte 72. The cast on the top
// byte keeps its high bit from being shifted into the sign of an int.
uint32_t fields(const std::vector<uint8_t>& b) {
  return b[72] | (b[73] << 8) | (b[74] << 16) | (uint32_t(b[75]) << 24);
}

TEST(DevSettings, Apply) {
  // The mask occupies bytes 72 to 75, so a buffer of 75 bytes is one short of holding it.
  std::vector<uint8_t> small(75, 0);
  EXPECT_EQ(devSettings{}.apply(small).error().Text(), "printers: DEVMODE too short");
  // dmSize 80: only the orientation fits.
  std::vector<uint8_t> b(220, 0);
  // The buffer has 220 bytes, yet the size declared inside the structure is what limits the
  // writes. Setting the low byte is enough, as both 80 and 220 are below 256. Members past the
  // declared size must get neither a value nor a mask bit.
  b[dm::kSize] = 80;
  ASSERT_TRUE(devSettings({1, 5, true, 2, 1}).apply(b));
  EXPECT_EQ(get16(b, dm::kOrientation), 1);
  EXPECT_EQ(get16(b, dm::kCopies), 0);
  EXPECT_EQ(fields(b), dm::kFieldOrientation);
  // Clears the values and mask bits of the first call, so that the exact mask comparison below
  // sees only what the second call sets.
  std::fill(b.begin(), b.end(), 0);
  b[dm::kSize] = 220;
  ASSERT_TRUE(devSettings({1, 5, true, 2, 0}).apply(b));
  EXPECT_EQ(get16(b, dm::kCopies), 5);
  EXPECT_EQ(get16(b, dm::kCollate), 1);
  EXPECT_EQ(get16(b, dm::kDuplex), 2);
  // Colour 0 means no choice: the word stays as it was and its mask bit stays off, which leaves
  // the colour mode to the driver.
  EXPECT_EQ(get16(b, dm::kColor), 0);
  EXPECT_EQ(fields(b),
            dm::kFieldOrientation | dm::kFieldCopies | dm::kFieldCollate | dm::kFieldDuplex);
}

// The spooler is shared with the test, which can therefore change settings, inject failures and
// read counters after the backend has been built.
Env envWith(const std::shared_ptr<FaultySpooler>& sp) {
  Env e;
  e.Spooler = sp;
  return e;
}

// One local label printer and one network printer that is also the default, so a listing has to
// tell the two apart.
std::shared_ptr<FaultySpooler> zebra() {
  auto sp = std::make_shared<FaultySpooler>();
  sp->queues = {{"Zebra", {"USB001", "ZDesigner ZD420 ZPL", 0}},
                {"Office", {"IP_10.0.0.5", "HP LaserJet", platform::kPrinterAttributeNetwork}}};
  sp->defaultQueue = "Office";
  return sp;
}

// The fault: with the copies repeated by the backend, the device mode says
// one copy, whatever copy count the driver keeps as its default.
TEST(JobDevMode, LoopedCopiesWriteOneCopy) {
  auto sp = zebra();
  // If the copy count were left unwritten, the driver's 3 would multiply with the backend's 2 and
  // give 6 copies.
  sp->defaultCopies = 3;
  sp->collateCap = 0;
  winspoolBackend b("Zebra", envWith(sp));
  Doc d;
  d.Copies = 2;
  jobMode m = b.jobDevMode(d);
  ASSERT_FALSE(m.devMode.empty());
  EXPECT_EQ(m.loop, 2);
  EXPECT_EQ(get16(m.devMode, dm::kCopies), 1);
  // The value alone is not enough: a driver honours the copy count only when its mask bit is set.
  EXPECT_TRUE(fields(m.devMode) & dm::kFieldCopies);
  EXPECT_EQ(sp->openHandles, 0);

  // The driver collating: the copies go into the device mode.
  sp->collateCap = 1;
  // The same backend is used again, so the collate capability must be asked for on each call and
  // not kept from the first.
  d.Copies = 5;
  m = b.jobDevMode(d);
  EXPECT_EQ(m.loop, 1);
  EXPECT_EQ(get16(m.devMode, dm::kCopies), 5);
  EXPECT_EQ(get16(m.devMode, dm::kCollate), 1);

  // No device mode: the backend repeats the copies.
  sp->Fail("DocumentProperties", base::NewError("x"));
  // The driver still collates here, but without a device mode there is nowhere to put the 5
  // copies. The loop has to carry them, or only one would print.
  m = b.jobDevMode(d);
  EXPECT_TRUE(m.devMode.empty());
  EXPECT_EQ(m.loop, 5);
}

TEST(SystemPrinters, ListsAndClassifies) {
  auto sp = zebra();
  // A queue without a name must be dropped from the result, which the exact comparison below
  // proves.
  sp->queues.push_back({"", {"USB002", "x", 0}});
  QueueLister l(sp);
  auto got = l.List(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<SystemPrinter> want = {{"Zebra", "USB001", "ZDesigner ZD420 ZPL", false, false},
                                     {"Office", "IP_10.0.0.5", "HP LaserJet", true, true}};
  EXPECT_EQ(*got, want);

  // A system without queues is a success with an empty list, distinct from a failed enumeration.
  auto none = std::make_shared<FaultySpooler>();
  QueueLister empty(none);
  auto e = empty.List(base::Context::Background());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());

  sp->Fail("EnumPrinters", platform::SpoolerError(1722, "The RPC server is unavailable."));
  auto bad = l.List(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "printers: EnumPrinters: The RPC server is unavailable.");
  // The added prefix must not hide the spooler's numeric code, which callers can still read from
  // the wrapped error.
  EXPECT_EQ(platform::SpoolerErrorCode(bad.error()), 1722u);
  // An error without text gives "failed" instead of a message that ends in a bare colon.
  sp->Fail("EnumPrinters", base::NewError(""));
  EXPECT_EQ(l.List(base::Context::Background()).error().Text(), "printers: EnumPrinters failed");
}

// The fault: a spooler that never answers costs one thread, not one per
// scan; every scan still ends at its own deadline.
TEST(SystemPrinters, HungSpoolerKeepsOneThread) {
  auto sp = zebra();
  sp->Block();
  QueueLister l(sp);
  for (int scan = 0; scan < 5; scan++) {
    // Each scan gets a fresh 50 ms deadline. The lister has to stop waiting by itself, since the
    // blocked call does not return when the context ends.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    auto got = l.List(ctx);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().Text();
  }
  // Five scans ran against the blocked spooler, but at most one enumeration was ever under way:
  // later scans wait on the pending call instead of starting their own.
  EXPECT_EQ(sp->maxEnumerating.load(), 1);
  EXPECT_EQ(sp->calls["EnumPrinters"], 0);  // still inside the one call
  sp->Release();
  // The late answer is taken by the next scan, which then starts afresh.
  auto got = l.List(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(sp->maxEnumerating.load(), 1);
}

struct RawCase {
  std::string name;
  std::string proc;  // the procedure that fails
  base::Error err;
  std::string want;  // the error's text
  // The expected verdict of Permanent() on the error.
  bool permanent = false;
  // Whether AbortPrinter must have been called, exactly once.
  bool aborted = false;
};

// The rows follow the order of the spooler calls. Only a failure after StartDocPrinter has
// succeeded leaves a document to abort. Only codes 1804 and 50 from StartDocPrinter mean that raw
// data is refused for good; access denied (5) at the same step is not permanent.
TEST(PrintRaw, Failures) {
  testutil::TempDir dir;
  std::string path = dir.Join("label.zpl");
  ASSERT_TRUE(base::io::WriteFile(path, "^XA^FDhello^FS^XZ"));
  RawCase cases[] = {
      {"open", "OpenPrinter", platform::SpoolerError(1801, "The printer name is invalid."),
       "printers: OpenPrinter Zebra: The printer name is invalid."},
      {"raw refused", "StartDocPrinter",
       platform::SpoolerError(1804, "The specified datatype is invalid."),
       "printers: Zebra: " + ErrRawRefused.Text() + " (The specified datatype is invalid.)", true},
      {"not supported", "StartDocPrinter",
       platform::SpoolerError(50, "The request is not supported."),
       "printers: Zebra: " + ErrRawRefused.Text() + " (The request is not supported.)", true},
      {"other start", "StartDocPrinter", platform::SpoolerError(5, "Access is denied."),
       "printers: StartDocPrinter Zebra: Access is denied."},
      {"start page", "StartPagePrinter", platform::SpoolerError(6, "The handle is invalid."),
       "printers: StartPagePrinter: The handle is invalid.", false, true},
      {"write", "WritePrinter", platform::SpoolerError(0, "device gone"),
       "printers: WritePrinter: device gone", false, true},
      {"write zero", "WritePrinter", base::NewError("zero"), "printers: WritePrinter took no data",
       false, true},
      {"end page", "EndPagePrinter", base::NewError(""), "printers: EndPagePrinter failed", false,
       true},
      {"end doc", "EndDocPrinter", platform::SpoolerError(63, "CUPS job 4 was canceled"),
       "printers: EndDocPrinter: CUPS job 4 was canceled", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new spooler for each row, so the call and handle counts start from zero.
    auto sp = zebra();
    sp->Fail(c.proc, c.err);
    winspoolBackend b("Zebra", envWith(sp));
    Doc d;
    d.Path = path;
    d.Format = "application/vnd.zebra-zpl";
    auto st = b.Print(base::Context::Background(), d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(Permanent(st.error()), c.permanent);
    EXPECT_EQ(sp->calls["AbortPrinter"], c.aborted ? 1 : 0);
    // The handle must be closed on every failing path, also after an abort.
    EXPECT_EQ(sp->openHandles, 0);
  }
}

TEST(PrintRaw, CopiesInOneDocument) {
  testutil::TempDir dir;
  std::string data(100000, 'z');
  // The repeating alphabet makes a lost, doubled or swapped chunk visible: a shift of 1000 bytes
  // moves the pattern by 12 letters.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  std::string path = dir.Join("big.bin");
  ASSERT_TRUE(base::io::WriteFile(path, data));
  auto sp = zebra();
  // Three copies of 100000 bytes need at least 300 writes at this limit, so the backend must go on
  // from where a short write stopped.
  sp->writeLimit = 1000;  // the spooler takes little at a time
  winspoolBackend b("Zebra", envWith(sp));
  Doc d;
  d.Path = path;
  d.Format = "application/octet-stream";
  d.Copies = 3;
  d.Title = "  labels ";
  ASSERT_TRUE(b.Print(base::Context::Background(), d));
  ASSERT_EQ(sp->raw.size(), 1u);
  EXPECT_EQ(sp->raw[0].bytes, data + data + data);
  EXPECT_EQ(sp->raw[0].name, "labels");
  EXPECT_EQ(sp->raw[0].datatype, "RAW");
  EXPECT_TRUE(sp->raw[0].ended);

  // Formats the spooler never takes fail for good, PWG raster too on a
  // spooler that does not print it itself.
  for (const char* format : {"text/plain", "image/urf", "image/pwg-raster"}) {
    SCOPED_TRACE(format);
    d.Format = format;
    auto refused = b.Print(base::Context::Background(), d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              std::string("printers: CUPS queue \"Zebra\" cannot take \"") + format +
                  "\" documents");
    EXPECT_TRUE(Permanent(refused.error()));
  }
  // Still the one document from before: the refused formats never started one.
  EXPECT_EQ(sp->raw.size(), 1u);
  // "zpl" passes the format check, so the missing file is what fails. The error must still be
  // recognisable as ErrNotExist through its wrapping.
  d.Format = "zpl";
  d.Path = dir.Join("missing");
  EXPECT_TRUE(base::Is(b.Print(base::Context::Background(), d).error(), base::ErrNotExist));
}

TEST(PlanPage, Table) {
  // Letter paper at 600 dpi: 5100 units wide, 4800 of them printable after a left margin of 150.
  // The right margin is then 5100 - 4800 - 150 = 150 as well, so the full width is used. 4800 /
  // 600 is 8 inches, or 203.2 mm.
  auto l = planPage(600, 600, 4800, 6300, 5100, 6600, 150, 150, 300);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->x, 0);
  EXPECT_EQ(l->width, 4800);
  EXPECT_EQ(l->height, 6300);
  EXPECT_EQ(l->fit.DPI, 300);
  EXPECT_NEAR(l->fit.WidthMM, 203.2, 1e-9);
  EXPECT_NEAR(l->fit.HeightMM, 266.7, 1e-9);
  // With a left margin of 100 the right one is 200. To keep the page centred on the paper, the
  // larger margin applies to both sides: the drawing starts 100 units into the printable area and
  // is 5100 - 2 x 200 = 4700 wide.
  l = planPage(600, 600, 4800, 6300, 5100, 6600, 100, 150, 300);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->x, 100);
  EXPECT_EQ(l->width, 4700);
  // A zero resolution must be caught before anything is divided by it.
  EXPECT_EQ(planPage(0, 600, 4800, 6300, 5100, 6600, 0, 0, 300).error().Text(),
            "printers: the printer reports no page size or resolution");
  // The 300 is an upper limit. A 150 dpi device gets 150, as more pixels would add nothing on
  // paper.
  l = planPage(150, 150, 1275, 1650, 1275, 1650, 0, 0, 300);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->fit.DPI, 150);
  // A huge sheet: at most 40 million pixels.
  l = planPage(600, 600, 60000, 60000, 60000, 60000, 0, 0, 300);
  ASSERT_TRUE(l);
  auto [w, h] = l->fit.Size();
  EXPECT_LE(int64_t(w) * h, 40'000'000);
}

TEST(Bands, TileTheDestination) {
  // 1000 source rows in bands of 300 give 300, 300, 300 and 100. Rounding each height by itself
  // would give 900 + 900 + 900 + 300 = 3000, one more than the 2999 available, so the bands must
  // share their rounded edges.
  auto bs = bands(1000, 10, 2999, 300);
  ASSERT_EQ(bs.size(), 4u);
  int y = 10;
  for (const auto& b : bs) {
    EXPECT_EQ(b.DestY, y);
    y += b.DestH;
  }
  EXPECT_EQ(y, 10 + 2999);
  EXPECT_EQ(bs.back().Rows, 100);
  dibPage p;
  // DIB rows are padded to a multiple of four bytes. 2481 pixels of three bytes are 7443, padded
  // to 7444; at one byte each, 2481 becomes 2484.
  raster::Image img(2481, 2, raster::PixelFormat::kRGB);
  p.fill(img.View(), false);
  EXPECT_EQ(p.Stride, 7444u);
  EXPECT_EQ((4u << 20) / p.Stride, 563u);
  // The same page object is filled again, so the stride must be worked out anew and not kept from
  // the colour image.
  p.fill(img.View(), true);
  EXPECT_EQ(p.Stride, 2484u);
}

// The drawn path against the fake, with the real renderer.
class PrintPDF : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = render::Renderer::New(base::Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    renderer_ = *r;
    pdf4_ = dir_.Join("four.pdf");
    ASSERT_TRUE(base::io::WriteFile(pdf4_, testsupport::MakePagesPDF(4)));
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then there may be no renderer
    // to close.
    if (renderer_) (void)renderer_->Close();
  }
  Env env(const std::shared_ptr<FaultySpooler>& sp) {
    Env e = envWith(sp);
    // The local copy lets the lambda share ownership of the renderer instead of capturing the
    // fixture.
    auto r = renderer_;
    e.Renderer = [r](const base::Context&) -> base::Result<std::shared_ptr<render::Renderer>> {
      return r;
    };
    return e;
  }
  Doc doc(int64_t copies, std::string sides = "") {
    Doc d;
    d.Path = pdf4_;
    d.Format = "application/pdf";
    d.Copies = copies;
    d.Sides = std::move(sides);
    return d;
  }
  testutil::TempDir dir_;
  std::shared_ptr<render::Renderer> renderer_;
  std::string pdf4_;
};

// Three copies of four pages. Without driver collation a simplex job repeats the pages in one
// document, 3 x 4 = 12. A duplex job needs one document per copy, because after an odd number of
// pages the next copy would start on the back of the last sheet.
TEST_F(PrintPDF, CopiesByDocumentOrPage) {
  struct Case {
    std::string name;
    int collate;
    std::string sides;
    size_t docs, pagesPerDoc;
    uint16_t dmCopies;
  } cases[] = {
      {"no collate, simplex: one document of 12 pages", 0, "", 1, 12, 1},
      {"no collate, duplex: three documents", 0, "two-sided-long-edge", 3, 4, 1},
      {"driver collates", 1, "", 1, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = zebra();
    sp->collateCap = c.collate;
    // A driver default that matches no row: a 7 in the device mode would show that the default had
    // leaked into the job.
    sp->defaultCopies = 7;
    winspoolBackend b("Office", env(sp));
    auto st = b.Print(base::Context::Background(), doc(3, c.sides));
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(sp->drawn.size(), c.docs);
    for (const auto& d : sp->drawn) {
      EXPECT_TRUE(d.ended);
      ASSERT_EQ(d.pagePixels.size(), c.pagesPerDoc);
      for (int64_t px : d.pagePixels) EXPECT_EQ(px, 850 * 1100);
    }
    // Checked first because get16 reads without a bounds check.
    ASSERT_GE(sp->dcDevMode.size(), 220u);
    EXPECT_EQ(get16(sp->dcDevMode, dm::kCopies), c.dmCopies);
    EXPECT_EQ(sp->openDCs, 0);
  }
}

TEST_F(PrintPDF, FailureInThirdDocumentIsPartial) {
  auto sp = zebra();
  sp->collateCap = 0;
  // The last argument is the number of calls that succeed first, so the third EndDoc fails, after
  // two complete copies.
  sp->Fail("EndDoc", platform::SpoolerError(63, "CUPS job 9 was canceled"), 2);
  winspoolBackend b("Office", env(sp));
  auto st = b.Print(base::Context::Background(), doc(3, "two-sided-long-edge"));
  ASSERT_FALSE(st);
  const auto* pe = base::As<PartialError>(st.error());
  ASSERT_NE(pe, nullptr) << st.error().Text();
  EXPECT_EQ(pe->Done, 2);
  EXPECT_EQ(pe->Total, 3);
  EXPECT_EQ(st.error().Text(),
            "printers: 2 of 3 copies printed, then: printers: EndDoc: CUPS job 9 was canceled");
  // Permanent because a retry of the whole job would print the two finished copies again.
  EXPECT_TRUE(Permanent(st.error()));
  EXPECT_TRUE(sp->drawn.back().aborted);

  // The same failure in the first document is returned as it is.
  auto sp1 = zebra();
  sp1->Fail("StartPage", platform::SpoolerError(0, "out of memory"), 1);
  winspoolBackend b1("Office", env(sp1));
  st = b1.Print(base::Context::Background(), doc(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "printers: StartPage 2: out of memory");
  // No copy was finished, so the error is not marked permanent. The message counts pages from 1:
  // one StartPage succeeded and the second failed.
  EXPECT_FALSE(Permanent(st.error()));
  EXPECT_EQ(sp1->calls["AbortDoc"], 1);
}

TEST_F(PrintPDF, DeviceFailures) {
  struct Case {
    std::string name;
    std::function<void(FaultySpooler&)> setup;
    std::string want;
  } cases[] = {
      {"no queue", [](FaultySpooler& s) { s.queues.clear(); },
       "printers: CreateDC Office: The printer name is invalid."},
      {"no resolution", [](FaultySpooler& s) { s.dpi = 0; },
       "printers: the printer reports no page size or resolution (Office)"},
      {"start doc", [](FaultySpooler& s) { s.Fail("StartDoc", base::NewError("")); },
       "printers: StartDoc Office failed"},
      {"stretch", [](FaultySpooler& s) { s.Fail("StretchDIBits", base::NewError("gdi")); },
       "printers: StretchDIBits: gdi"},
      {"end page", [](FaultySpooler& s) { s.Fail("EndPage", base::NewError("x"), 3); },
       "printers: EndPage 4: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = zebra();
    c.setup(*sp);
    winspoolBackend b("Office", env(sp));
    auto st = b.Print(base::Context::Background(), doc(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    // A document that failed partway, even at page 4 of 4, must not be ended as if it were
    // complete.
    for (const auto& d : sp->drawn) EXPECT_FALSE(d.ended);
  }
  // Without a renderer factory the job must fail with a message; calling the empty std::function
  // would throw.
  Env none;
  none.Spooler = zebra();
  winspoolBackend b("Office", none);
  EXPECT_EQ(b.Print(base::Context::Background(), doc(1)).error().Text(),
            "printers: no PDF renderer for Windows printing");
}

}  // namespace
}  // namespace tarnwick::printers
