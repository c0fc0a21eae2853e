// A document made while it is sent, to a real ippeveprinter over TLS, and
// the cut of such a send: the printer must never take the part it got for the
// whole document, whichever way the send ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/test_support.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using namespace std::chrono_literals;

std::string fileText(const std::string& path) {
  auto data = base::io::ReadFile(path);
  return data ? *data : "";
}

// How each send is cut: the producer fails part way, or the caller stops.
struct Cut {
  std::string name;
  bool producerFails = false;
};

class StreamOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_EVE();
    dir_ = std::make_unique<testutil::TempDir>("tw-stream-tls");
    std::filesystem::create_directories(dir_->Join("keys"));
    port_ = testutil::FreePort();
    eve_ = std::make_unique<testutil::EvePrinter>(
        dir_->Join("spool"), port_, "image/pwg-raster", "Eve",
        std::vector<std::string>{"-K", dir_->Join("keys")});
    ASSERT_TRUE(eve_->ok());
  }
  std::string uri() const { return "ipps://127.0.0.1:" + std::to_string(port_) + "/ipp/print"; }

  std::unique_ptr<testutil::TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<testutil::EvePrinter> eve_;
};

TEST_F(StreamOverTLS, ADocumentMadeAsItIsSentArrivesWhole) {
  const std::string doc = testsupport::RasterLike(6 << 20);
  Doc d;
  d.Path = dir_->Join("original.pdf");
  d.Format = "image/pwg-raster";
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  IPPClient client;
  auto st = ippBackend(uri(), &client).Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(eve_->WaitForDocuments(1, 60s));
  EXPECT_TRUE(fileText(eve_->Documents().back()) == doc);
}

// Cut part way, in both ways, the printer drops the job: TLS's own clean
// end would have told it that the part was all.
TEST_F(StreamOverTLS, ACutSendIsNeverTakenForTheWholeDocument) {
  const std::string doc = testsupport::RasterLike(2 << 20);
  const base::Error damaged = base::NewError("page 2 is damaged");
  for (const Cut& c : {Cut{"the producer fails", true}, Cut{"the caller stops", false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Doc d;
    d.Path = dir_->Join("original.pdf");
    d.Format = "image/pwg-raster";
    d.Produce = [&, cancel = cancel](const base::Context& pctx,
                                     base::io::Writer& out) -> base::Status {
      TW_RETURN_IF_ERROR(testsupport::WritePieces(out, std::string_view(doc).substr(0, 1 << 20)));
      // Long enough for the printer to have read what went.
      std::this_thread::sleep_for(300ms);
      if (c.producerFails) return base::Fail(damaged);
      cancel();
      (void)base::Sleep(pctx, 30s);
      return base::Fail(pctx.Err());
    };
    IPPClient client;
    auto st = ippBackend(uri(), &client).Print(ctx, d);
    cancel();
    ASSERT_FALSE(st);
    if (c.producerFails) {
      EXPECT_TRUE(base::Is(st.error(), damaged)) << st.error().Text();
    }
  }
  // The printer is asked until it is free of the cut jobs; then a whole
  // one goes, and it is the only document it kept.
  Doc whole;
  whole.Path = dir_->Join("original.pdf");
  whole.Format = "image/pwg-raster";
  whole.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  IPPClient client;
  base::Status st;
  for (int i = 0; i < 240; i++) {
    st = ippBackend(uri(), &client).Print(base::Context::Background(), whole);
    if (st || !base::Is(st.error(), ErrBusy)) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(eve_->WaitForDocuments(1, 60s));
  std::this_thread::sleep_for(500ms);
  const auto docs = eve_->Documents();
  ASSERT_EQ(docs.size(), 1u) << "a cut document was kept as printed";
  EXPECT_TRUE(fileText(docs[0]) == doc);
}

}  // namespace
}  // namespace tarnwick::printers
