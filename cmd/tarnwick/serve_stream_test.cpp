// Long jobs of the real executable's serve command sent to an IPP printer
// that takes only PWG raster (an ippeveprinter), so that every page is
// drawn while the job is sent: how much the data folder holds meanwhile, and
// a send cut by a crash of serve or a restart of the printer, inside a
// private network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "cmd/tarnwick/test_serve.h"
#include "internal/base/io.h"
#include "internal/convert/test_data.h"
#include "internal/model/job.h"
#include "internal/model/printer.h"
#include "internal/raster/reader.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

// What a long job may leave in the data folder beside its own document.
constexpr int64_t kSpoolBeyondDocument = 32'000'000;

bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The pages of a PWG raster file; -1 when it does not read whole.
int rasterPages(const std::string& path) {
  auto f = base::io::File::OpenRead(path);
  if (!f) return -1;
  int n = 0;
  auto st = raster::ReadPages(*f, [&](const raster::PageHeader&, raster::Image&) {
    n++;
    return base::Ok();
  });
  return st ? n : -1;
}

// The bytes of every file under dir but skip.
int64_t bytesUnder(const std::string& dir, const std::string& skip) {
  int64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->path() == skip) continue;
    const auto size = it->file_size(fec);
    if (!fec) n += static_cast<int64_t>(size);
  }
  return n;
}

// An ippeveprinter taking PWG raster only, whose print command notes each
// job it prints in its runs file.
struct RasterPrinter {
  RasterPrinter(const std::string& base, int atPort) : dir(base), port(atPort) {
    fs::create_directories(base);
    runs = base + "/runs";
    script = testutil::WritePrintCommand(base, "echo \"$1\" >> " + runs);
    if (script.empty()) {
      ADD_FAILURE() << "cannot write the print command";
      return;
    }
    eve = std::make_unique<testutil::EvePrinter>(base + "/eve", port, "image/pwg-raster", "Raster",
                                                 std::vector<std::string>{"-c", script});
    if (!eve->ok()) ADD_FAILURE() << "ippeveprinter did not start";
  }
  [[nodiscard]] bool ok() const { return eve && eve->ok(); }
  // The documents the print command printed, in order.
  [[nodiscard]] std::vector<std::string> Printed() const {
    std::ifstream in(runs);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }
  // Whether a document has begun to arrive.
  [[nodiscard]] bool Receiving() const {
    for (const auto& d : eve->Documents()) {
      std::error_code ec;
      if (!d.ends_with(".prn") && fs::file_size(d, ec) > 0 && !ec) return true;
    }
    return false;
  }

  std::string dir, runs, script;
  int port = 0;
  std::unique_ptr<testutil::EvePrinter> eve;
};

class ServeStream : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_PRIVATE_NETWORK();
    TW_REQUIRE_PROGRAM("ippeveprinter");
    TW_REQUIRE_PROGRAM("avahi-daemon");
    TW_REQUIRE_PROGRAM("dbus-daemon");
    TW_REQUIRE_PROGRAM("gs");
    dir_ = std::make_unique<testutil::TempDir>("tw-serve-stream");
    dnssd_ = std::make_unique<testutil::DNSSD>(dir_->Join("dnssd"));
    ASSERT_TRUE(dnssd_->ok()) << dnssd_->error();
    data_ = dir_->Join("data");
    fs::create_directories(data_ + "/spool");
  }

  // A pending job of a pages-long text PDF for an IPP printer at uri that
  // takes PWG raster at 300 dpi only; its id, and its document in doc_.
  int64_t addTextJob(const std::string& uri, int pages) {
    const std::string pdf = dir_->Join("text.pdf");
    if (!convert::testing::PSToPDF(convert::testing::TextPS(pages), pdf)) {
      ADD_FAILURE() << "gs did not make the PDF";
      return 0;
    }
    auto st = store::Open(data_ + "/tarnwick.db");
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return 0;
    model::Printer p = model::TestIPPPrinter("raster", uri);
    p.Caps.Formats = std::vector<std::string>{std::string(model::kFormatPWGRaster)};
    p.Caps.Resolutions = std::vector<int64_t>{300};
    auto pid = (*st)->UpsertPrinter(p);
    EXPECT_TRUE(pid) << pid.error().Text();
    if (!pid) return 0;
    model::Job j;
    j.Source = std::string(model::kSourceIPP);
    j.PrinterID = *pid;
    j.Title = "long";
    j.Format = std::string(model::kFormatPDF);
    j.State = std::string(model::kStateReceiving);
    j.Copies = 1;
    j.CreatedAt = base::Now();
    auto id = (*st)->CreateJob(j);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return 0;
    doc_ = data_ + "/spool/" + std::to_string(*id) + ".in";
    fs::copy_file(pdf, doc_);
    j = *(*st)->JobByID(*id);
    j.SpoolPath = doc_;
    j.Size = static_cast<int64_t>(fs::file_size(doc_));
    j.State = std::string(model::kStatePending);
    EXPECT_TRUE((*st)->UpdateJob(j));
    return *id;
  }

  model::Job job(int64_t id) {
    auto st = store::Open(data_ + "/tarnwick.db");
    if (!st) return {};
    auto j = (*st)->JobByID(id);
    return j ? *j : model::Job{};
  }
  model::Job waitForState(int64_t id, const std::string& state, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    model::Job j;
    do {
      j = job(id);
      if (j.State == state) return j;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return j;
  }
  std::vector<std::string> args() const {
    return {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"};
  }

  std::unique_ptr<testutil::TempDir> dir_;
  std::unique_ptr<testutil::DNSSD> dnssd_;
  std::string data_, doc_;
};

TEST_F(ServeStream, ALongJobLeavesLittleBesideItsDocumentInTheDataFolderWhileItPrints) {
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  const int64_t id = addTextJob(printer.eve->uri(), 200);
  ASSERT_NE(id, 0);

  // The data folder, sampled from the start until the job has ended.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> most{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      const int64_t n = bytesUnder(data_, doc_);
      if (n > most.load()) most.store(n);
      std::this_thread::sleep_for(10ms);
    }
  });
  ServeProcess srv(dir_->path(), args());
  const model::Job done = waitForState(id, "done", 120s);
  stop.store(true);
  sampler.join();
  ASSERT_EQ(done.State, "done") << done.Error << srv.Log();
  EXPECT_LE(most.load(), kSpoolBeyondDocument) << "bytes in the data folder beside the document";
  ASSERT_EQ(printer.Printed().size(), 1u);
  EXPECT_EQ(rasterPages(printer.Printed()[0]), 200);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// A crash of serve while the pages go out leaves the printer a cut
// document, which it never prints; the next start sends the job again, and
// it prints once, whole.
TEST_F(ServeStream, ASendCutByAKillOfServePrintsOnceAndWhole) {
  RasterPrinter printer(dir_->Join("printer"), testutil::FreePort());
  ASSERT_TRUE(printer.ok());
  const int64_t id = addTextJob(printer.eve->uri(), 200);
  ASSERT_NE(id, 0);
  {
    ServeProcess srv(dir_->path(), args(), {}, "before.log");
    ASSERT_TRUE(waitUntil([&] { return printer.Receiving(); }, 60s)) << srv.Log();
    ASSERT_NE(srv.proc().Signal(SIGKILL, 20s), -1);
  }
  ServeProcess again(dir_->path(), args(), {}, "after.log");
  const model::Job done = waitForState(id, "done", 120s);
  ASSERT_EQ(done.State, "done") << done.Error << again.Log();
  const auto printed = printer.Printed();
  ASSERT_EQ(printed.size(), 1u) << "printed once";
  EXPECT_EQ(rasterPages(printed[0]), 200);
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

// A printer that restarts while the pages come in loses what it had; the
// job is sent to it again and prints once, whole.
TEST_F(ServeStream, ASendCutByARestartOfThePrinterPrintsOnceAndWhole) {
  const int port = testutil::FreePort();
  auto first = std::make_unique<RasterPrinter>(dir_->Join("printer-1"), port);
  ASSERT_TRUE(first->ok());
  const int64_t id = addTextJob(first->eve->uri(), 200);
  ASSERT_NE(id, 0);
  ServeProcess srv(dir_->path(), args());
  ASSERT_TRUE(waitUntil([&] { return first->Receiving(); }, 60s)) << srv.Log();
  const std::vector<std::string> printedBefore = first->Printed();
  first.reset();  // stopped by its id, mid-document
  RasterPrinter second(dir_->Join("printer-2"), port);
  ASSERT_TRUE(second.ok());
  const model::Job done = waitForState(id, "done", 120s);
  ASSERT_EQ(done.State, "done") << done.Error << srv.Log();
  const auto printed = second.Printed();
  EXPECT_TRUE(printedBefore.empty()) << "the cut document was printed";
  ASSERT_EQ(printed.size(), 1u) << "printed once";
  EXPECT_EQ(rasterPages(printed[0]), 200);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
