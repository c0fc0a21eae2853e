// A document drawn as it is sent, to a printer that names its job first
// (Create-Job, then Send-Document): what is kept of the job before its
// first byte, what a start after a crash makes of it, a printer that takes
// Create-Job and refuses the document, and the job of a Print-Job still
// being sent found at the printer to be cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/scope.h"
#include "internal/net/tcp.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/test_support.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using namespace std::chrono_literals;
using ippwire::Attribute;
using ippwire::Value;
using testsupport::Gate;
using testsupport::ScriptedServer;

constexpr std::string_view kOriginal = "%PDF-1.4\n% the spooled original\n%%EOF\n";

// What a send told its caller, in order: "named <id>", "accepted <id>" and
// the marks.
struct Told {
  std::mutex mu;
  std::vector<std::string> said;  // guarded by mu
  int64_t id = 0;                 // guarded by mu
  std::string mark;               // the last one; guarded by mu

  void attach(Doc& d, std::function<void(std::string_view)> onMark = nullptr) {
    d.Accepted = [this](int64_t got) {
      std::lock_guard lock(mu);
      said.push_back("accepted " + std::to_string(got));
      id = got;
      return true;
    };
    d.Named = [this](int64_t got) {
      std::lock_guard lock(mu);
      said.push_back("named " + std::to_string(got));
      id = got;
      return true;
    };
    d.Identified = [this, onMark](std::string_view m) {
      {
        std::lock_guard lock(mu);
        said.push_back(std::string(m));
        mark = std::string(m);
      }
      if (onMark) onMark(m);
    };
  }
  KeptJob kept(const std::string& title) {
    std::lock_guard lock(mu);
    KeptJob k;
    k.ID = id;
    k.Title = title;
    k.Mark = mark;
    return k;
  }
};

// The bytes of the documents a printer has begun to keep.
int64_t keptBytes(const testutil::EvePrinter& eve) {
  int64_t n = 0;
  for (const auto& d : eve.Documents()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(d, ec);
    if (!ec) n += static_cast<int64_t>(size);
  }
  return n;
}

// Waits until the printer says job id is in state, or limit passes; the
// last answer.
PrinterJob waitForState(IPPClient& client, const std::string& uri, int64_t id, int32_t state,
                        std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  PrinterJob last;
  do {
    if (auto got = client.AskJob(base::Context::Background(), uri, id)) last = *got;
    if (last.State == state) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return last;
}

// Waits until the printer says job id has ended (cancelled, aborted or
// completed), or limit passes; the last answer.
PrinterJob waitForEnd(IPPClient& client, const std::string& uri, int64_t id,
                      std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  PrinterJob last;
  do {
    if (auto got = client.AskJob(base::Context::Background(), uri, id)) last = *got;
    if (last.State >= kJobCanceled) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return last;
}

// The printer's job is kept, marked cut, before any byte of the document
// goes; just before the first byte the mark says the document is on its
// way; once the printer has it all the job is followed by its plain mark,
// and it prints whole under the id kept.
TEST(IPPCreate, TheJobIsNamedAndKeptBeforeTheFirstByte) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18741, "image/pwg-raster");
  ASSERT_TRUE(eve.ok());
  const std::string doc = testsupport::RasterLike(6 << 20);
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  d.Title = "named first";
  d.Follow = true;
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  Told told;
  std::atomic<int64_t> atPrinterWhenSending{-1};
  told.attach(d, [&](std::string_view m) {
    if (sendingMark(m)) atPrinterWhenSending = keptBytes(eve);
  });
  IPPClient client;
  auto st = ippBackend(eve.uri(), &client).Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();

  std::lock_guard lock(told.mu);
  ASSERT_EQ(told.said.size(), 6u) << testing::PrintToString(told.said);
  // The cut goes with the id, in one write; the job is the one that holds
  // the whole document (Accepted) only once the printer has all of it.
  EXPECT_EQ(told.said[0], kCutMark);
  EXPECT_EQ(told.said[1], "named " + std::to_string(told.id));
  EXPECT_TRUE(cutMark(told.said[2]) && told.said[2] != kCutMark) << told.said[2];
  EXPECT_TRUE(sendingMark(told.said[3])) << told.said[3];
  EXPECT_FALSE(cutMark(told.said[4]) || sendingMark(told.said[4])) << told.said[4];
  EXPECT_EQ(told.said[5], "accepted " + std::to_string(told.id));
  // All three name the same job.
  EXPECT_EQ(JobMark::Parse(told.said[2]), JobMark::Parse(told.said[4]));
  EXPECT_EQ(JobMark::Parse(told.said[3]), JobMark::Parse(told.said[4]));
  EXPECT_EQ(atPrinterWhenSending.load(), 0) << "document bytes reached the printer first";
  ASSERT_TRUE(eve.WaitForDocuments(1, 60s));
  const std::string path = eve.Documents().back();
  EXPECT_TRUE(
      std::filesystem::path(path).filename().string().starts_with(std::to_string(told.id) + "-"))
      << path;
  EXPECT_TRUE(base::io::ReadFile(path).value_or("") == doc);
  EXPECT_EQ(waitForState(client, eve.uri(), told.id, kJobCompleted).State, kJobCompleted);
}

// A start after a crash that came between Create-Job and the first byte
// finds the job by its cut mark and takes it back: the printer cancels its
// empty job, and the document is to be sent again.
TEST(IPPCreate, AJobLeftBeforeItsFirstByteIsCancelledAndSentAgain) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18742, "image/pwg-raster");
  ASSERT_TRUE(eve.ok());
  Gate markedCut, release;
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  d.Title = "left empty";
  d.Produce = [&](const base::Context&, base::io::Writer&) -> base::Status {
    (void)release.Wait();
    return base::Fail(base::NewError("the drawing stopped"));
  };
  Told told;
  told.attach(d, [&](std::string_view m) {
    if (cutMark(m) && m != kCutMark) markedCut.Open();
  });
  IPPClient client;
  std::optional<base::Status> printed;
  std::thread sender(
      [&] { printed = ippBackend(eve.uri(), &client).Print(base::Context::Background(), d); });
  ASSERT_TRUE(markedCut.Wait());
  // What a start finds kept: the id and the cut mark.
  const KeptJob kept = told.kept(d.Title);
  ASSERT_GT(kept.ID, 0);
  IPPClient later;
  auto resumed = ippBackend(eve.uri(), &later).Resume(base::Context::Background(), kept);
  release.Open();
  sender.join();
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(*resumed, Resumed::kSendAgain);
  ASSERT_TRUE(printed.has_value());
  EXPECT_FALSE(*printed);
  EXPECT_EQ(waitForState(client, eve.uri(), kept.ID, kJobCanceled).State, kJobCanceled);
  EXPECT_EQ(keptBytes(eve), 0);
}

// A send, on a thread of its own, of a document whose first MB goes out
// and whose rest never comes, under a context the test stops and that
// carries taken.
struct HeldSend {
  HeldSend(const testutil::TempDir& dir, const std::string& title)
      : doc(testsupport::RasterLike(1 << 20)) {
    auto [c, s] = base::WithCancel(base::Context::Background());
    ctx = WithCancelTaken(c, taken);
    stop = s;
    d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
    d.Format = "image/pwg-raster";
    d.Title = title;
    d.Produce = [this](const base::Context& pctx, base::io::Writer& out) -> base::Status {
      TW_RETURN_IF_ERROR(testsupport::WritePieces(out, doc));
      wrote.Open();
      (void)base::Sleep(pctx, 30s);
      return base::Fail(pctx.Err());
    };
    told.attach(d);
  }
  ~HeldSend() { end(); }

  // Starts the send to uri; whether eve has begun to keep a document of
  // it within 20 s.
  bool start(const std::string& uri, const testutil::EvePrinter& eve) {
    const std::vector<std::string> before = eve.Documents();
    auto arrived = [&] {
      for (const auto& path : eve.Documents()) {
        std::error_code ec;
        if (std::find(before.begin(), before.end(), path) == before.end() &&
            std::filesystem::file_size(path, ec) > 0 && !ec)
          return true;
      }
      return false;
    };
    sender = std::thread([this, uri] { printed = ippBackend(uri, &client).Print(ctx, d); });
    if (!wrote.Wait()) return false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!arrived() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return arrived();
  }
  // Stops it and waits for Print to return.
  void end() {
    stop();
    if (sender.joinable()) sender.join();
  }

  const std::string doc;
  std::shared_ptr<CancelTaken> taken = std::make_shared<CancelTaken>();
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  Doc d;
  Told told;
  Gate wrote;
  IPPClient client;
  std::optional<base::Status> printed;
  std::thread sender;
};

// A stop of a send cuts it inside a chunk, also when the printer has taken
// the cancel of its job (CancelTaken): ended at a chunk's end, a printer
// takes the part it got for the whole document and prints it, cancelled or
// not. The printer ends the job without printing any of it, and the job
// stays kept for whoever stopped it.
TEST(IPPCreate, AStoppedSendIsCutWhetherOrNotThePrinterTookTheCancel) {
  TW_REQUIRE_EVE();
  struct Case {
    const char* name;
    bool told, tls;
  };
  const Case cases[] = {{"the printer took the cancel", true, false},
                        {"the printer took the cancel, over TLS", true, true},
                        {"a stop the printer was not told of", false, false},
                        {"a stop the printer was not told of, over TLS", false, true}};
  testutil::TempDir dir("tw-ipp");
  std::filesystem::create_directories(dir.Join("keys"));
  testutil::EvePrinter eve(dir.Join("spool"), 18743, "image/pwg-raster", "Eve",
                           std::vector<std::string>{"-K", dir.Join("keys")});
  ASSERT_TRUE(eve.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSend send(dir, c.name);
    const std::string uri =
        c.tls ? "ipps://127.0.0.1:" + std::to_string(eve.port()) + "/ipp/print" : eve.uri();
    ASSERT_TRUE(send.start(uri, eve));
    const KeptJob kept = send.told.kept(c.name);
    ASSERT_GT(kept.ID, 0);
    EXPECT_TRUE(sendingMark(kept.Mark)) << kept.Mark;
    if (c.told) {
      auto cancelled = send.client.Cancel(base::Context::Background(), uri, kept.ID);
      ASSERT_TRUE(cancelled) << cancelled.error().Text();
      send.taken->taken = true;
    }
    send.end();
    ASSERT_TRUE(send.printed.has_value());
    EXPECT_FALSE(*send.printed);
    EXPECT_EQ(send.told.kept(c.name).ID, kept.ID) << "the job was given up";
    const PrinterJob end = waitForEnd(send.client, eve.uri(), kept.ID);
    EXPECT_TRUE(end.State == kJobCanceled || end.State == kJobAborted) << end.State;
  }
}

// The cancel of a streamed send's job through the backend tells the caller
// that the printer took it (KeptJob::CancelTook) only for our very job: a
// cancel that reached no job of ours (the id is not the printer's any
// more) is not taken for one. Either way the stop cuts the send, and the
// printer completes no part of the document as a whole job.
TEST(IPPCreate, OnlyTheCancelOfOurVeryJobIsTakenForOne) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18747, "image/pwg-raster");
  ASSERT_TRUE(eve.ok());
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "the cancel of our job" : "a cancel that reached no job of ours");
    const std::string title = ours ? "ours" : "not-reached";
    HeldSend send(dir, title);
    ASSERT_TRUE(send.start(eve.uri(), eve));
    const KeptJob sent = send.told.kept(title);
    ASSERT_GT(sent.ID, 0);
    KeptJob kept = sent;
    if (!ours) kept.ID = sent.ID + 1000;
    kept.CancelTook = [taken = send.taken] { taken->taken = true; };
    auto st = ippBackend(eve.uri(), &send.client).WithdrawKept(base::Context::Background(), kept);
    EXPECT_EQ(st.has_value(), ours) << (st ? "" : st.error().Text());
    EXPECT_EQ(send.taken->taken.load(), ours);
    send.end();
    const PrinterJob end = waitForEnd(send.client, eve.uri(), sent.ID);
    EXPECT_TRUE(end.State == kJobCanceled || end.State == kJobAborted) << end.State;
  }
}

// Reads from c into got until it holds a whole request head; where that
// head ends, or npos when the connection ended first.
size_t readHead(net::Conn& c, std::string& got) {
  char buf[16 << 10];
  size_t headEnd = std::string::npos;
  while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(std::span<char>(buf, sizeof buf));
    if (!n) return std::string::npos;
    got.append(buf, *n);
  }
  return headEnd;
}

// A proxy in front of ippeveprinter at port that makes it a printer that
// takes Print-Job only: it answers the question of what the printer offers
// itself (no Create-Job, no compression) and passes everything else on.
ScriptedServer::Handler printJobOnly(int port) {
  return [port](net::Conn& c, bool) {
    std::string got;
    char buf[16 << 10];
    const size_t headEnd = readHead(c, got);
    if (headEnd == std::string::npos) return;
    std::string head = got.substr(0, headEnd);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (const size_t at = head.find("content-length:"); at != std::string::npos) {
      const size_t length = std::stoul(head.substr(at + 15));
      while (got.size() < headEnd + 4 + length) {
        auto n = c.Read(std::span<char>(buf, sizeof buf));
        if (!n) return;
        got.append(buf, *n);
      }
      auto ipp = testsupport::DecodeIPPRequest(got.substr(headEnd + 4));
      const Attribute* asked =
          ipp ? ipp->msg.Find(ippwire::kOperationAttributes, "requested-attributes") : nullptr;
      if (ipp && ipp->msg.Code == ippwire::kGetPrinterAttributes && asked &&
          !asked->Values.empty() &&
          std::get<std::string>(asked->Values[0].V) == "compression-supported") {
        (void)c.Write(testsupport::HTTPAnswer(
            "200 OK",
            testsupport::IPPAnswer(
                0, ipp->msg.RequestID, {},
                {Attribute{"operations-supported",
                           {Value{ippwire::kEnum, int32_t{ippwire::kPrintJob}},
                            Value{ippwire::kEnum, int32_t{ippwire::kCancelJob}},
                            Value{ippwire::kEnum, int32_t{ippwire::kGetJobs}}}}}),
            "application/ipp", "Connection: close\r\n"));
        return;
      }
    }
    auto up = net::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
    if (!up || !(*up)->Write(got)) return;
    testsupport::Splice(c, **up);
  };
}

// A proxy in front of ippeveprinter at port that holds its answer to every
// document sent chunked (a Send-Document drawn as it is sent) for delay: a
// printer slow to answer once it has the whole document. released, when
// given, hears when the last answer held went on.
ScriptedServer::Handler lateToAnswerDocuments(
    int port, std::chrono::milliseconds delay,
    std::shared_ptr<std::atomic<base::MonoTime>> released = nullptr) {
  return [port, delay, released](net::Conn& c, bool) {
    std::string got;
    char buf[16 << 10];
    const size_t headEnd = readHead(c, got);
    if (headEnd == std::string::npos) return;
    std::string head = got.substr(0, headEnd);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto up = net::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
    if (!up || !(*up)->Write(got)) return;
    if (head.find("transfer-encoding: chunked") == std::string::npos) {
      testsupport::Splice(c, **up);
      return;
    }
    net::Conn& printer = **up;
    std::thread answers([&] {
      char b[16 << 10];
      for (bool first = true;; first = false) {
        auto n = printer.Read(std::span<char>(b, sizeof b));
        if (!n) break;
        if (first) std::this_thread::sleep_for(delay);
        if (first && released) released->store(std::chrono::steady_clock::now());
        if (!c.Write(std::string_view(b, *n))) break;
      }
      (void)c.Close();
    });
    for (;;) {
      auto n = c.Read(std::span<char>(buf, sizeof buf));
      if (!n || !printer.Write(std::string_view(buf, *n))) break;
    }
    (void)printer.Close();
    answers.join();
  };
}

// A printer slow to answer the Send-Document of a document drawn as it is
// sent, once it has all of it: the send that waited in vain for the answer
// is followed under the id the printer named, never cancelled, and the job
// prints once, whole.
TEST(IPPCreate, AWholeDocumentLeftUnansweredIsFollowedNotCancelled) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), testutil::FreePort(), "image/pwg-raster");
  ASSERT_TRUE(eve.ok());
  ScriptedServer proxy(lateToAnswerDocuments(eve.port(), 4s));
  const std::string uri = "ipp://" + proxy.authority() + "/ipp/print";
  const std::string doc = testsupport::RasterLike(2 << 20);
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  d.Title = "slow answer";
  d.Follow = true;
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  Told told;
  told.attach(d);
  IPPLimits limits;
  limits.responseHeader = 1s;
  limits.followFirst = 200ms;
  limits.followMax = 1s;
  IPPClient client(limits);
  auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
  EXPECT_TRUE(st) << st.error().Text();
  {
    std::lock_guard lock(told.mu);
    EXPECT_EQ(told.said.back(), "accepted " + std::to_string(told.id))
        << testing::PrintToString(told.said);
  }
  const PrinterJob there = waitForState(client, eve.uri(), told.id, kJobCompleted);
  EXPECT_EQ(there.State, kJobCompleted) << testing::PrintToString(there.Reasons);
  ASSERT_TRUE(eve.WaitForDocuments(1, 20s));
  EXPECT_EQ(eve.Documents().size(), 1u);
  EXPECT_TRUE(base::io::ReadFile(eve.Documents().back()).value_or("") == doc);
}

// A printer that holds its answer once it has the whole document: the job
// is kept as one to follow from the last byte on, before the answer comes,
// so that a crash while the printer holds it leaves a job the next start
// follows to its end (not one still being sent, which it would cancel or
// take for printed in part).
TEST(IPPCreate, TheWholeDocumentIsKeptAsFollowedBeforeTheAnswer) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), testutil::FreePort(), "image/pwg-raster");
  ASSERT_TRUE(eve.ok());
  auto released = std::make_shared<std::atomic<base::MonoTime>>(base::MonoTime::max());
  ScriptedServer proxy(lateToAnswerDocuments(eve.port(), 4s, released));
  const std::string uri = "ipp://" + proxy.authority() + "/ipp/print";
  const std::string doc = testsupport::RasterLike(1 << 20);
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  d.Title = "held answer";
  d.Follow = true;
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  std::mutex mu;
  std::optional<base::MonoTime> followedAt;  // guarded by mu
  Told told;
  told.attach(d, [&](std::string_view m) {
    if (m.starts_with(kSendingMark) || m.starts_with(kCutMark)) return;
    std::lock_guard lock(mu);
    if (!followedAt) followedAt = std::chrono::steady_clock::now();
  });
  IPPLimits limits;
  limits.followFirst = 200ms;
  limits.followMax = 1s;
  IPPClient client(limits);
  auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  std::lock_guard lock(mu);
  ASSERT_TRUE(followedAt.has_value()) << testing::PrintToString(told.said);
  EXPECT_LT(*followedAt, released->load()) << "marked only once the answer came";
  {
    std::lock_guard toldLock(told.mu);
    ASSERT_GE(told.said.size(), 2u);
    EXPECT_EQ(told.said.back(), "accepted " + std::to_string(told.id))
        << testing::PrintToString(told.said);
    EXPECT_FALSE(told.said[told.said.size() - 2].starts_with(kSendingMark))
        << testing::PrintToString(told.said);
  }
  EXPECT_EQ(eve.Documents().size(), 1u);
}

// A printer that takes Print-Job only names the job of a send only in its
// answer: a cancel finds it among the printer's jobs while the document
// still goes out and cancels it there, and the send, cut, leaves the
// printer nothing to print.
TEST(IPPCreate, APrintJobStillBeingSentIsFoundAndCancelledAtThePrinter) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18744, "image/pwg-raster");
  ASSERT_TRUE(eve.ok());
  ScriptedServer proxy(printJobOnly(18744));
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(proxy.port()) + "/ipp/print";
  HeldSend send(dir, "only print-job");
  KeptJob looking;
  looking.Title = send.d.Title;
  looking.SentSteady = std::chrono::steady_clock::now();
  ASSERT_TRUE(send.start(uri, eve));
  ASSERT_EQ(eve.Documents().size(), 1u);
  const int64_t atPrinter = std::stoll(std::filesystem::path(eve.Documents()[0]).filename());
  {
    std::lock_guard lock(send.told.mu);
    EXPECT_TRUE(send.told.said.empty()) << "the printer named the job before its answer";
  }
  IPPClient other;
  auto cancelled = ippBackend(uri, &other).WithdrawKept(base::Context::Background(), looking);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  send.taken->taken = true;
  send.end();
  ASSERT_TRUE(send.printed.has_value());
  EXPECT_FALSE(*send.printed);
  // Cancelled there, and cut: ended without printing.
  const PrinterJob there = waitForEnd(other, eve.uri(), atPrinter);
  EXPECT_TRUE(there.State == kJobCanceled || there.State == kJobAborted) << there.State;
}

// The follow of a job whose document was cut as it went out (a crash, a
// stop) sends it again only where the printer ended it and says it printed
// none of it; any other end is the printer's, and it may have printed.
TEST(IPPCreate, ACutSendIsSentAgainOnlyWhenThePrinterPrintedNoneOfIt) {
  struct Case {
    const char* name;
    bool sending;   // the kept mark says the document was going out
    int32_t state;  // 0: the printer does not know the job, up since the send
    std::optional<int32_t> impressionsDone;
    bool sendAgain;
  };
  const Case cases[] = {
      {"aborted, nothing printed", true, kJobAborted, 0, true},
      {"cancelled, nothing printed", true, kJobCanceled, 0, true},
      {"aborted after 3 impressions", true, kJobAborted, 3, false},
      {"aborted, the printer does not say", true, kJobAborted, std::nullopt, false},
      {"a whole send, aborted with nothing printed", false, kJobAborted, 0, false},
      {"gone from a printer up all along", true, 0, std::nullopt, false},
      {"still receiving after its cancel, nothing printed", true, kJobHeld, 0, true},
      {"still printing after its cancel", true, kJobProcessing, 0, false},
      {"still waiting after its cancel, 2 impressions printed", true, kJobPending, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](net::Conn& conn, bool) {
      testsupport::AnswerIPP(conn, [&](const testsupport::IPPRequest& ipp) {
        const uint32_t rid = ipp.msg.RequestID;
        ippwire::Group job{ippwire::kJobAttributes,
                           {Attribute{"job-state", {Value{ippwire::kEnum, c.state}}}}};
        if (c.impressionsDone)
          job.Attrs.push_back(Attribute{"job-impressions-completed",
                                        {Value{ippwire::kInteger, *c.impressionsDone}}});
        if (c.state != 0) return testsupport::IPPAnswerGroups(0, rid, {}, {job});
        return ipp.msg.Code == ippwire::kGetJobAttributes
                   ? testsupport::IPPAnswer(kStatusNotFound, rid)
                   : testsupport::IPPAnswer(
                         0, rid, {},
                         {Attribute{"printer-up-time", {Value{ippwire::kInteger, int32_t{500}}}}});
      });
    });
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    // Up 100 s at the send, just now.
    JobMark mark;
    mark.UpAtSend = 100;
    const HostClock host = hostClock();
    mark.HostBoot = host.BootID;
    mark.HostSinceMs = host.SinceBootMs;
    KeptJob kept;
    kept.ID = 4;
    kept.Mark = c.sending ? sendingMarkText(mark) : mark.Text();
    IPPLimits limits;
    limits.followFirst = 100ms;
    limits.followMax = 500ms;
    limits.cutSettle = 1s;
    IPPClient client(limits);
    // A follow that never settles is ended by this context.
    auto [ctx, stop] = base::WithTimeout(base::Context::Background(), 30s);
    auto got = ippBackend(uri, &client).Resume(ctx, kept);
    stop();
    if (c.sendAgain) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, Resumed::kSendAgain);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrEndedAtPrinter)) << got.error().Text();
    }
  }
}

// A proxy in front of ippeveprinter at port that loses the end of every
// connection of its clients: what a client sent goes on to the printer,
// but its close or its reset does not, until release opens. A printer
// behind it never hears that a send was cut, and holds the job as still
// receiving.
ScriptedServer::Handler losesTheCut(int port, Gate& release) {
  return [port, &release](net::Conn& c, bool) {
    auto up = net::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
    if (!up) return;
    net::Conn& printer = **up;
    std::thread answers([&] {
      char b[16 << 10];
      for (;;) {
        auto n = printer.Read(std::span<char>(b, sizeof b));
        if (!n || !c.Write(std::string_view(b, *n))) break;
      }
    });
    char buf[16 << 10];
    for (;;) {
      auto n = c.Read(std::span<char>(buf, sizeof buf));
      if (!n || !printer.Write(std::string_view(buf, *n))) break;
    }
    (void)release.Wait(60s);
    (void)printer.Close();
    answers.join();
  };
}

// A send cut by a stop whose cut the printer never heard: the printer holds
// the job as still receiving, cancelled or not. The next start's follow
// cancels it, waits a bounded time for the printer to end it, and, the
// cancel taken and nothing of it printed, sends the document again whole;
// the cut job never prints.
TEST(IPPCreate, ACutThePrinterNeverHeardIsSentAgainOnceItTookTheCancel) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), testutil::FreePort(), "image/pwg-raster");
  ASSERT_TRUE(eve.ok());
  Gate release;
  ScriptedServer proxy(losesTheCut(eve.port(), release));
  base::ScopeExit letGo([&] { release.Open(); });
  const std::string uri = "ipp://" + proxy.authority() + "/ipp/print";
  HeldSend send(dir, "never heard");
  ASSERT_TRUE(send.start(uri, eve));
  KeptJob kept = send.told.kept("never heard");
  ASSERT_GT(kept.ID, 0);
  ASSERT_TRUE(sendingMark(kept.Mark)) << kept.Mark;
  send.end();
  IPPClient asker;
  auto held = asker.AskJob(base::Context::Background(), eve.uri(), kept.ID);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->State, kJobHeld) << "the printer heard the cut";

  std::vector<std::string> heard;
  kept.CutHeld = [&](std::string_view state, base::Duration limit) {
    heard.push_back(std::string(state) + " " + base::FormatDuration(limit));
  };
  bool took = false;
  kept.CancelTook = [&] { took = true; };
  IPPLimits limits;
  limits.followFirst = 100ms;
  limits.followMax = 500ms;
  limits.cutSettle = 2s;
  IPPClient later(limits);
  // A follow that waits for the printer's end of the upload ends only here.
  auto [ctx, stop] = base::WithTimeout(base::Context::Background(), 30s);
  const auto from = std::chrono::steady_clock::now();
  auto resumed = ippBackend(uri, &later).Resume(ctx, kept);
  const auto took_for = std::chrono::steady_clock::now() - from;
  stop();
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(*resumed, Resumed::kSendAgain);
  EXPECT_TRUE(took) << "the printer's cancel of the cut job was not heard";
  EXPECT_GE(took_for, limits.cutSettle);
  EXPECT_EQ(heard, std::vector<std::string>{"pending-held " + base::FormatDuration(2s)});
  // Once the printer hears the end (ippeveprinter takes its time), the cut
  // job ends unprinted.
  release.Open();
  const PrinterJob end = waitForEnd(asker, eve.uri(), kept.ID, 60s);
  EXPECT_TRUE(end.State == kJobCanceled || end.State == kJobAborted) << end.State;
}

// A printer that lists Create-Job and Send-Document but refuses the
// document has its empty job cancelled and gets the document by Print-Job,
// then and for its next jobs.
TEST(IPPCreate, APrinterThatRefusesSendDocumentGetsPrintJob) {
  std::mutex mu;
  std::vector<std::string> ops;  // guarded by mu
  ScriptedServer server([&](net::Conn& conn, bool) {
    testsupport::AnswerIPP(conn, [&](const testsupport::IPPRequest& ipp) {
      const uint32_t rid = ipp.msg.RequestID;
      const uint16_t op = ipp.msg.Code;
      std::string answer;
      std::string seen;
      auto jobID = [&] { return intValue(ipp.msg, ippwire::kOperationAttributes, "job-id"); };
      ippwire::Group named{ippwire::kJobAttributes,
                           {Attribute{"job-id", {Value{ippwire::kInteger, int32_t{7}}}}}};
      switch (op) {
        case ippwire::kGetPrinterAttributes:
          answer = testsupport::IPPAnswer(
              0, rid, {},
              {Attribute{"operations-supported",
                         {Value{ippwire::kEnum, int32_t{ippwire::kPrintJob}},
                          Value{ippwire::kEnum, int32_t{ippwire::kCreateJob}},
                          Value{ippwire::kEnum, int32_t{ippwire::kSendDocument}},
                          Value{ippwire::kEnum, int32_t{ippwire::kCancelJob}}}}});
          break;
        case ippwire::kCreateJob:
          seen = "Create-Job";
          answer = testsupport::IPPAnswerGroups(0, rid, {}, {named});
          break;
        case ippwire::kSendDocument:
          seen = "Send-Document " + std::to_string(jobID());
          answer = testsupport::IPPAnswer(kStatusOperationNotSupported, rid);
          break;
        case ippwire::kCancelJob:
          seen = "Cancel-Job " + std::to_string(jobID());
          answer = testsupport::IPPAnswer(0, rid);
          break;
        case ippwire::kPrintJob:
          seen = "Print-Job " + std::to_string(ipp.document.size());
          answer = testsupport::IPPAnswer(0, rid);
          break;
        default:  // Get-Job-Attributes: a printer that tells nothing of its jobs
          answer = testsupport::IPPAnswer(kStatusOperationNotSupported, rid);
      }
      if (!seen.empty()) {
        std::lock_guard lock(mu);
        ops.push_back(seen);
      }
      return answer;
    });
  });
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  const std::string doc = testsupport::RasterLike(200 << 10);
  testutil::TempDir dir("tw-ipp");
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  Told told;
  told.attach(d);
  IPPClient client;
  for (int round = 0; round < 2; round++) {
    auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
    ASSERT_TRUE(st) << st.error().Text();
  }
  std::lock_guard lock(mu);
  const std::string printJob = "Print-Job " + std::to_string(doc.size());
  EXPECT_EQ(ops, (std::vector<std::string>{"Create-Job", "Send-Document 7", "Cancel-Job 7",
                                           printJob, printJob}));
  std::lock_guard toldLock(told.mu);
  // The empty job was given back: nothing is left to follow.
  EXPECT_EQ(told.id, 0);
}

// The job of a Print-Job still being sent, found among the printer's jobs
// to be cancelled: ours by name and this server's own user, not ended,
// held by no other row, the first made since the send began; a stranger's,
// another server's, one that tells no user or name, cancels nothing, and a
// cancel the printer took is told.
TEST(IPPCreate, CancelUnnamedFindsTheJobOfTheSendAtThePrinter) {
  struct Job {
    int32_t id;
    std::string name, user;
    int32_t state;
    int32_t created;  // the printer's up-time then
  };
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    int32_t cancelled;  // 0: none
  };
  const std::string us = ServerUserName("server-a");
  // The printer has been up 1000 s; the send began 10 s ago.
  const Case cases[] = {
      {"ours", {{3, "report", us, kJobProcessing, 995}}, 3},
      {"the first of ours since the send; the later one is a later send's",
       {{3, "report", us, kJobPending, 992}, {5, "report", us, kJobHeld, 996}},
       3},
      {"another name", {{3, "holiday photos", us, kJobProcessing, 995}}, 0},
      {"another user", {{3, "report", "anna", kJobProcessing, 995}}, 0},
      {"another server of ours, the newest",
       {{3, "report", us, kJobProcessing, 993}, {5, "report", "tarnwick", kJobPending, 996}},
       3},
      {"another server's alone", {{5, "report", "tarnwick", kJobPending, 996}}, 0},
      {"a stranger whose name and user the printer keeps to itself",
       {{5, "", "", kJobPending, 996}},
       0},
      {"one that names no user", {{5, "report", "", kJobPending, 996}}, 0},
      {"one another row holds", {{7, "report", us, kJobPending, 996}}, 0},
      {"made before the send", {{3, "report", us, kJobProcessing, 900}}, 0},
      {"ended already", {{3, "report", us, kJobAborted, 995}}, 0},
      {"none", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<int32_t> cancelled;  // guarded by mu
    ScriptedServer server([&](net::Conn& conn, bool) {
      testsupport::AnswerIPP(conn, [&](const testsupport::IPPRequest& ipp) {
        const uint32_t rid = ipp.msg.RequestID;
        std::string answer;
        if (ipp.msg.Code == ippwire::kGetJobs) {
          std::vector<ippwire::Group> groups;
          for (const Job& j : c.jobs)
            groups.push_back(ippwire::Group{
                ippwire::kJobAttributes,
                {Attribute{"job-id", {Value{ippwire::kInteger, j.id}}},
                 strAttr("job-name", ippwire::kName, {j.name}),
                 strAttr("job-originating-user-name", ippwire::kName, {j.user}),
                 Attribute{"job-state", {Value{ippwire::kEnum, j.state}}},
                 Attribute{"time-at-creation", {Value{ippwire::kInteger, j.created}}}}});
          answer = testsupport::IPPAnswerGroups(0, rid, {}, groups);
        } else if (ipp.msg.Code == ippwire::kCancelJob) {
          std::lock_guard lock(mu);
          cancelled.push_back(intValue(ipp.msg, ippwire::kOperationAttributes, "job-id"));
          answer = testsupport::IPPAnswer(0, rid);
        } else {
          answer = testsupport::IPPAnswer(
              0, rid, {},
              {Attribute{"printer-up-time", {Value{ippwire::kInteger, int32_t{1000}}}}});
        }
        return answer;
      });
    });
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    KeptJob kept;
    kept.Title = "report";
    kept.SentSteady = std::chrono::steady_clock::now() - 10s;
    kept.Others = {7};
    bool took = false;
    kept.CancelTook = [&] { took = true; };
    IPPClient client;
    client.SetUserName(us);
    auto st = ippBackend(uri, &client).WithdrawKept(base::Context::Background(), kept);
    std::lock_guard lock(mu);
    if (c.cancelled == 0) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrNotFoundAtPrinter)) << st.error().Text();
      EXPECT_TRUE(cancelled.empty());
      EXPECT_FALSE(took);
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(cancelled, std::vector<int32_t>{c.cancelled});
      EXPECT_TRUE(took);
    }
  }
}

}  // namespace
}  // namespace tarnwick::printers
