/*
 * Checks the URF writer and page header reader by the bytes that reach the destination. writePages
 * runs a whole stream from the announced count to Close, countPages reads one back through
 * ReadPages, and be32 picks out single header fields. The count sits at offset 8 and the first
 * page header at offset 12. Destinations range from seekable memory and real files to a pipe and a
 * writer that fails, because the kind of destination decides whether a wrong count is patched,
 * kept or reported as an error.
 */
#include "internal/raster/urf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/raster/reader.h"
#include "internal/raster/test_util.h"

namespace tarnwick::raster {
namespace {

using namespace std::string_literals;

// The explicit length keeps the trailing zero byte, which construction from the literal alone
// would drop.
const std::string kMagic("UNIRAST\0", 8);

// Does no bounds check: s must hold four bytes from off on.
uint32_t be32(const std::string& s, size_t off) {
  return getBE32(reinterpret_cast<const uint8_t*>(s.data()) + off);
}

// Writes n small pages after announcing `announce` (0: not announced).
base::Status writePages(base::io::Writer& out, int n, int announce) {
  URFWriter w(out);
  if (announce) w.SetPageCount(announce);
  Image img = testutil::patternImage(20, 10, PixelFormat::kRGB, 5);
  for (int i = 0; i < n; ++i)
    TW_RETURN_IF_ERROR(w.WritePage({.W = 20, .H = 10, .DPI = 300}, img.View()));
  return w.Close();
}

int countPages(const std::string& s) {
  base::io::StringReader r(s);
  int n = 0;
  auto st = ReadPages(r, [&](const PageHeader&, Image&) -> base::Status {
    ++n;
    return base::Ok();
  });
  // ASSERT_TRUE needs a void function, so a failure is only recorded here and the pages counted so
  // far are returned.
  EXPECT_TRUE(st) << st.error().Text();
  return n;
}

TEST(URFWriter, PatchesTheCountOfASeekableOutput) {
  testutil::SeekableBuffer out;
  URFWriter w(out);
  Image img = testutil::patternImage(20, 10, PixelFormat::kGray, 5);
  ASSERT_TRUE(w.WritePage({.W = 20, .H = 10, .DPI = 300, .Gray = true}, img.View()));
  // Nothing was announced, so the count is zero. The check also needs the header to have reached
  // out before Close.
  EXPECT_EQ(out.str().substr(0, 12), kMagic + "\0\0\0\0"s);
  ASSERT_TRUE(w.WritePage({.W = 20, .H = 10, .DPI = 300, .Gray = true}, img.View()));
  ASSERT_TRUE(w.WritePage({.W = 20, .H = 10, .DPI = 300, .Gray = true}, img.View()));
  // Taken before Close, so the later comparison shows that the patch overwrites the four count
  // bytes and appends nothing.
  const size_t size = out.str().size();
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(be32(out.str(), 8), 3u);
  EXPECT_EQ(out.str().size(), size);                 // the file ends after the third page
  EXPECT_EQ(out.pos(), static_cast<int64_t>(size));  // and the position is back at its end
  EXPECT_EQ(countPages(out.str()), 3);
}

TEST(URFWriter, PatchesARealFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("out.urf");
  {
    auto f = base::io::File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(writePages(*f, 3, 0));
    ASSERT_TRUE(f->Close());
  }
  auto data = base::io::ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(be32(*data, 8), 3u);
  EXPECT_EQ(countPages(*data), 3);

  // Through a caller's own large buffer the file is still patched.
  std::string path2 = dir.Join("out2.urf");
  auto f = base::io::File::Open(path2, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f);
  BufferedWriter bw(*f);
  // The test never flushes bw, so the Close inside writePages must get both the pages and the
  // patched count through to the file before f is closed. Announcing 5 and writing 2 makes the
  // patch necessary.
  ASSERT_TRUE(writePages(bw, 2, 5));
  ASSERT_TRUE(f->Close());
  data = base::io::ReadFile(path2);
  ASSERT_TRUE(data);
  EXPECT_EQ(be32(*data, 8), 2u);
}

TEST(URFWriter, AnnouncedCount) {
  // want is the count left in the header: the written number where the output can seek, the
  // announced one where it cannot. Writing 2 of 3 announced pages thus gives 2 in a seekable
  // buffer and 3 in a plain string.
  struct Case {
    const char* name;
    int written, announced;
    bool seekable;
    uint32_t want;
  } cases[] = {
      {"announced and written", 3, 3, true, 3},
      {"fewer written, seekable", 2, 3, true, 2},
      {"fewer written, not seekable", 2, 3, false, 3},
      {"not announced, not seekable", 3, 0, false, 0},
      {"no page, not announced", 0, 0, true, 0},
      {"no page, announced", 0, 2, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    if (c.seekable) {
      testutil::SeekableBuffer out;
      ASSERT_TRUE(writePages(out, c.written, c.announced));
      got = out.str();
    } else {
      base::io::StringWriter out;
      ASSERT_TRUE(writePages(out, c.written, c.announced));
      got = out.str();
    }
    EXPECT_EQ(got.substr(0, 8), kMagic);
    EXPECT_EQ(be32(got, 8), c.want);
    if (c.written == 0) {
      // Eight bytes of magic and four of count, with no page header after them.
      EXPECT_EQ(got.size(), 12u);
    }
  }
}

TEST(URFWriter, LateCountDoesNotHideTheRealOne) {
  testutil::SeekableBuffer out;
  URFWriter w(out);
  Image img(3, 2, PixelFormat::kGray);
  ASSERT_TRUE(w.WritePage({.W = 3, .H = 2, .DPI = 300, .Gray = true}, img.View()));
  w.SetPageCount(1);  // too late: the header already says 0
  // The header holds 0 and one page was written, so the count is patched to 1. A comparison with
  // the late number would find 1 equal to 1 and leave the 0 in place.
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(be32(out.str(), 8), 1u);
}

TEST(URFWriter, NoPatchWhenTheCountWasRight) {
  // A Seeker that refuses to seek shows that no patch is tried.
  struct NoSeek : testutil::SeekableBuffer {
    int seeks = 0;
    base::Result<int64_t> Seek(int64_t, int) override {
      ++seeks;
      return base::Fail(base::NewError("seek refused"));
    }
  } out;
  ASSERT_TRUE(writePages(out, 3, 3));
  EXPECT_EQ(out.seeks, 0);
  // Uses the same output again, so this stream follows the first one. Two pages against three
  // announced force a patch, and the refused seek must come back as the result of Close.
  auto st = writePages(out, 2, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "seek refused");
}

TEST(URFWriter, PipeKeepsTheAnnouncedCount) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::io::File wr(fds[1], "pipe");
  base::io::File rd(fds[0], "pipe");
  ASSERT_TRUE(writePages(wr, 1, 4));  // small enough for the pipe's buffer
  // The write end has to be closed before ReadAll, which would otherwise wait for more data
  // instead of seeing the end.
  ASSERT_TRUE(wr.Close());
  auto data = base::io::ReadAll(rd);
  ASSERT_TRUE(data);
  EXPECT_EQ(be32(*data, 8), 4u);
}

TEST(URFWriter, PageHeader) {
  // Each case gives a header and the first three bytes expected for it. The duplex byte is 1 for
  // one side, 2 for short edge and 3 for long edge, so Tumble without Duplex still expects 1.
  struct Case {
    PageHeader h;
    uint8_t bits, space, duplex;
  } cases[] = {
      {{.W = 3, .H = 2, .DPI = 300, .Gray = true}, 8, 0, 1},
      {{.W = 3, .H = 2, .DPI = 600}, 24, 1, 1},
      {{.W = 3, .H = 2, .DPI = 300, .Duplex = true}, 24, 1, 3},
      {{.W = 3, .H = 2, .DPI = 300, .Duplex = true, .Tumble = true}, 24, 1, 2},
      {{.W = 3, .H = 2, .DPI = 300, .Tumble = true}, 24, 1, 1},
      {{.W = 3, .H = 2, .DPI = 300, .FlipX = true, .FlipY = true}, 24, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatHeader(c.h));
    base::io::StringWriter sw;
    URFWriter w(sw);
    Image img(3, 2, c.h.Gray ? PixelFormat::kGray : PixelFormat::kRGB);
    ASSERT_TRUE(w.WritePage(c.h, img.View()));
    ASSERT_TRUE(w.Close());
    std::string hd = sw.str().substr(12, kURFHeaderSize);
    EXPECT_EQ(uint8_t(hd[0]), c.bits);
    EXPECT_EQ(uint8_t(hd[1]), c.space);
    EXPECT_EQ(uint8_t(hd[2]), c.duplex);
    EXPECT_EQ(uint8_t(hd[3]), 4);
    EXPECT_EQ(hd.substr(4, 8), std::string(8, '\0'));
    EXPECT_EQ(be32(hd, 12), 3u);
    EXPECT_EQ(be32(hd, 16), 2u);
    EXPECT_EQ(be32(hd, 20), uint32_t(c.h.DPI));
    EXPECT_EQ(hd.substr(24, 8), std::string(8, '\0'));
    // Read back: no mirroring in URF, tumble only with duplex.
    base::io::StringReader sr(hd);
    BufferedReader br(sr);
    // hd holds the page header alone, since readURFHeader starts after the file header.
    auto back = readURFHeader(br);
    ASSERT_TRUE(back) << back.error().Text();
    PageHeader want = c.h;
    want.FlipX = want.FlipY = false;
    want.Tumble = c.h.Duplex && c.h.Tumble;
    EXPECT_EQ(*back, want);
  }
}

TEST(ReadURFHeader, ColourAndDuplex) {
  // err is the text expected after that of ErrNotRaster; when it is empty the header must be
  // accepted and the three flags are compared. Duplex 7 stands for values the writer does not
  // produce: it is above 1 but not 2, so it reads as duplex without tumble.
  struct Case {
    uint8_t bits, space, duplex;
    std::string err;
    bool gray, isDuplex, tumble;
  } cases[] = {
      {8, 0, 1, "", true, false, false},
      {8, 4, 0, "", true, false, false},
      {24, 1, 2, "", false, true, true},
      {24, 3, 3, "", false, true, false},
      {24, 5, 7, "", false, true, false},
      {24, 0, 1, ": unsupported URF colour (bpp 24, space 0)", false, false, false},
      {8, 1, 1, ": unsupported URF colour (bpp 8, space 1)", false, false, false},
      {32, 6, 1, ": unsupported URF colour (bpp 32, space 6)", false, false, false},
      {16, 0, 1, ": unsupported URF colour (bpp 16, space 0)", false, false, false},
  };
  for (const auto& c : cases) {
    // The casts to int print numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(::testing::Message()
                 << int(c.bits) << "/" << int(c.space) << "/" << int(c.duplex));
    std::string hd(kURFHeaderSize, '\0');
    // Starts from a valid header, so only the bytes overwritten below can cause a refusal.
    encodeURFHeader({.W = 5, .H = 6, .DPI = 300}, reinterpret_cast<uint8_t*>(hd.data()));
    hd[0] = static_cast<char>(c.bits);
    hd[1] = static_cast<char>(c.space);
    hd[2] = static_cast<char>(c.duplex);
    hd[3] = 9;  // quality and reserved bytes are ignored
    hd[5] = 1;
    hd[30] = 1;
    base::io::StringReader sr(hd);
    BufferedReader br(sr);
    auto h = readURFHeader(br);
    if (!c.err.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), ErrNotRaster.Text() + c.err);
      // A refused header has no value to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->Gray, c.gray);
    EXPECT_EQ(h->Duplex, c.isDuplex);
    EXPECT_EQ(h->Tumble, c.tumble);
    EXPECT_EQ(h->W, 5);
    EXPECT_EQ(h->H, 6);
  }
}

TEST(URFWriter, WriteErrorsAreReturned) {
  Image img = testutil::patternImage(300, 300, PixelFormat::kRGB, 2);
  // The budgets stop the output at different depths: at the first byte, one byte short of the
  // 12-byte file header, just past both headers (12 + 32 = 44), and well into a page of 270000 raw
  // bytes.
  for (size_t budget : {size_t{0}, size_t{11}, size_t{100}, size_t{70000}}) {
    SCOPED_TRACE(budget);
    testutil::FailingWriter fw(budget);
    URFWriter w(fw);
    base::Status st = w.WritePage({.W = 300, .H = 300, .DPI = 300}, img.View());
    // Output is buffered, so an error may show only when Close flushes.
    if (st) st = w.Close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), testutil::FailingWriter::kErr);
    // start returns Ok by now because started_ is set, so the same error has to come from the
    // steps after it. A repeated Close must not turn a failed stream into a success.
    auto again = w.Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), testutil::FailingWriter::kErr);
    // The search begins at 1 to pass over the one magic allowed at offset 0.
    EXPECT_EQ(fw.str().find("UNIRAST", 1), std::string::npos);  // the file header is written once
  }
}

}  // namespace
}  // namespace tarnwick::raster
