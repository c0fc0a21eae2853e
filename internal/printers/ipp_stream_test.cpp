// Print-Job with a document made while it is sent (Doc::Produce): against
// ippeveprinter for what arrives, against scripted servers for printers that
// stop part way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/base/sync.h"
#include "internal/net/tcp.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/test_support.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::ScriptedServer;

// What stands for the spooled original, which a produced document replaces.
constexpr std::string_view kOriginal = "%PDF-1.4\n% the spooled original\n%%EOF\n";

std::string readFile(const std::string& path) { return base::io::ReadFile(path).value_or(""); }

// Answers the requests sent with a length (the question whether the
// printer takes compressed documents) as a printer that offers none would;
// returns the head of the first chunked request (the job), whose body r
// reads on, or nothing when the connection ends first.
std::optional<testsupport::HTTPRequest> untilTheJob(net::Conn& c, testsupport::HTTPReader& r) {
  for (;;) {
    auto head = r.ReadHead();
    if (!head) return std::nullopt;
    if (head->headers.contains("transfer-encoding")) return std::move(*head);
    if (!r.ReadBody(*head)) return std::nullopt;
    auto ipp = testsupport::DecodeIPPRequest(head->body);
    uint32_t id = ipp ? ipp->msg.RequestID : 1;
    if (!c.Write(testsupport::HTTPAnswer("200 OK", testsupport::IPPAnswer(0, id))))
      return std::nullopt;
  }
}

// The same, where the job's body is not read: whether the job came.
bool untilTheJob(net::Conn& c) {
  testsupport::HTTPReader r(c);
  return untilTheJob(c, r).has_value();
}

// A produced document reaches the printer whole, more of it than the pipe
// holds, and the printer completes the job; the spooled original (Path) is
// not what is sent.
TEST(IPPStream, AProducedDocumentArrivesWholeAndPrints) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18730);
  ASSERT_TRUE(eve.ok());
  const std::string doc = testsupport::RasterLike(9 << 20);
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  d.Follow = true;
  std::atomic<int> calls{0};
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    calls++;
    return testsupport::WritePieces(out, doc);
  };
  IPPClient client;
  auto st = ippBackend(eve.uri(), &client).Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(eve.WaitForDocuments(1, 60s));
  const std::string got = readFile(eve.Documents().back());
  EXPECT_EQ(got.size(), doc.size());
  EXPECT_TRUE(got == doc);
}

// A document that cannot be made part way ends Print with the producer's
// own error, and the printer keeps nothing of the cut send: the next whole
// document is the only one it prints.
TEST(IPPStream, AProducerThatFailsEndsPrintWithItsErrorAndNothingPrints) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18731);
  ASSERT_TRUE(eve.ok());
  const base::Error badPage = base::NewError("render: page 3 is damaged");
  const std::string doc = testsupport::RasterLike(2 << 20);
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  d.Follow = true;
  d.Produce = [&](const base::Context&, base::io::Writer& out) -> base::Status {
    TW_RETURN_IF_ERROR(testsupport::WritePieces(out, std::string_view(doc).substr(0, 1 << 20)));
    return base::Fail(base::Errorf("convert: {}", badPage));
  };
  IPPClient client;
  ippBackend b(eve.uri(), &client);
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), badPage)) << st.error().Text();
  // In the producer's own words, whichever way the job went to the printer.
  EXPECT_EQ(st.error().Text(), "convert: render: page 3 is damaged");

  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  // The printer may still be ending the cut job.
  for (int i = 0; i < 120; i++) {
    st = b.Print(base::Context::Background(), d);
    if (st || !base::Is(st.error(), ErrBusy)) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(eve.WaitForDocuments(1, 60s));
  auto docs = eve.Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(readFile(docs[0]) == doc);
}

// A printer that stops part way ends Print with an error, and the producer,
// which would go on for ever, has ended by the time Print returns.
TEST(IPPStream, APrinterThatStopsPartWayEndsTheProducer) {
  struct Case {
    std::string name;
    std::function<void(net::Conn&, Gate&)> behave;
    bool cancel = false;  // the caller's context ends after a moment
    bool slowProducer = false;
    base::Error want;
    // Between pieces the producer looks at its context, as a renderer does
    // between pages, and takes a moment to draw the next.
    bool paced = false;
  };
  auto readSome = [](net::Conn& c, size_t n) {
    std::string buf(64 << 10, '\0');
    for (size_t got = 0; got < n;) {
      auto r = c.Read(buf);
      if (!r) return;
      got += *r;
    }
  };
  const Case cases[] = {
      {"closes the connection",
       [&](net::Conn& c, Gate&) {
         if (untilTheJob(c)) readSome(c, 1 << 20);
       },
       false, false, base::Error()},
      {"stops reading",
       [&](net::Conn& c, Gate& g) {
         if (!untilTheJob(c)) return;
         readSome(c, 1 << 20);
         g.Wait();
       },
       false, false, base::ErrTimeout},
      {"answers busy at once and reads on",
       [&](net::Conn& c, Gate&) {
         if (!untilTheJob(c)) return;
         if (!c.Write(testsupport::HTTPAnswer("200 OK", testsupport::IPPAnswer(0x0507, 1)))) return;
         readSome(c, size_t{1} << 40);
       },
       false, false, ErrBusy},
      {"answers busy at once while pages are drawn one by one",
       [&](net::Conn& c, Gate&) {
         if (!untilTheJob(c)) return;
         if (!c.Write(testsupport::HTTPAnswer("200 OK", testsupport::IPPAnswer(0x0507, 1)))) return;
         readSome(c, size_t{1} << 40);
       },
       false, false, ErrBusy, true},
      {"waits while the document is slow to make",
       [&](net::Conn& c, Gate& g) {
         if (untilTheJob(c)) g.Wait();
       },
       true, true, base::ErrCanceled},
  };
  IPPLimits limits;
  limits.stall = 1s;
  IPPClient client(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    ScriptedServer server([&](net::Conn& conn, bool) { c.behave(conn, gate); });
    std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    std::atomic<bool> started{false}, ended{false};
    std::atomic<int64_t> made{0};
    Doc d;
    d.Path = "/nonexistent/tw-ipp/original.pdf";
    d.Format = "image/pwg-raster";
    d.Produce = [&](const base::Context& ctx, base::io::Writer& out) -> base::Status {
      started = true;
      const std::string piece = testsupport::RasterLike(64 << 10);
      base::Status st;
      while (made < (int64_t{8} << 30)) {
        if ((c.slowProducer || c.paced) && !base::Sleep(ctx, c.paced ? 20ms : 30s)) {
          st = base::Fail(ctx.Err());
          break;
        }
        st = out.Write(piece);
        if (!st) break;
        made += static_cast<int64_t>(piece.size());
      }
      ended = true;
      return st;
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto st = ippBackend(uri, &client).Print(ctx, d);
    auto took = std::chrono::steady_clock::now() - start;
    const bool endedAtReturn = ended.load();
    if (canceller.joinable()) canceller.join();
    gate.Open();
    ASSERT_FALSE(st);
    EXPECT_TRUE(started.load());
    EXPECT_TRUE(endedAtReturn);
    if (c.want) {
      EXPECT_TRUE(base::Is(st.error(), c.want)) << st.error().Text();
    }
    EXPECT_LT(took, 20s) << st.error().Text();
    EXPECT_LT(made.load(), int64_t{1} << 30);
  }
}

// A printer that takes the job as soon as it has read its attributes, and
// reads the document after, gets all of the document before the send ends.
TEST(IPPStream, APrinterThatTakesTheJobBeforeItsDocumentGetsAllOfIt) {
  std::mutex mu;
  std::string body;
  bool read = false, whole = false;
  ScriptedServer server([&](net::Conn& c, bool) {
    testsupport::HTTPReader r(c);
    auto job = untilTheJob(c, r);
    if (!job || !c.Write(testsupport::HTTPAnswer("200 OK", testsupport::IPPAnswer(0, 1)))) return;
    auto st = r.ReadBody(*job);
    std::lock_guard lock(mu);
    read = true;
    whole = st.has_value();
    body = job->body;
  });
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  const std::string doc = testsupport::RasterLike(6 << 20);
  Doc d;
  d.Path = "/nonexistent/tw-ipp/original.pdf";
  d.Format = "image/pwg-raster";
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    return testsupport::WritePieces(out, doc);
  };
  IPPClient client;
  auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  // The last of it may still be on its way.
  std::unique_lock lock(mu);
  for (int i = 0; i < 1000 && !read; i++) {
    lock.unlock();
    std::this_thread::sleep_for(10ms);
    lock.lock();
  }
  ASSERT_TRUE(read);
  EXPECT_TRUE(whole) << "the printer's upload was cut";
  auto ipp = testsupport::DecodeIPPRequest(body);
  ASSERT_TRUE(ipp) << ipp.error().Text();
  EXPECT_TRUE(ipp->document == doc);
}

// A producer thread the system refuses (a task limit) fails that send with
// the refusal, as a document that could not be made; the process goes on,
// and the next send, with threads to be had again, prints.
TEST(IPPStream, ARefusedProducerThreadFailsTheSendAndNotTheProcess) {
  std::atomic<int> printed{0};
  ScriptedServer server([&](net::Conn& c, bool) {
    testsupport::HTTPReader r(c);
    for (;;) {
      auto job = untilTheJob(c, r);
      if (!job || !r.ReadBody(*job)) return;
      printed++;
      if (!c.Write(testsupport::HTTPAnswer("200 OK", testsupport::IPPAnswer(0, 1)))) return;
    }
  });
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  const std::string doc = testsupport::RasterLike(1 << 20);
  Doc d;
  d.Path = "/nonexistent/tw-ipp/original.pdf";
  d.Format = "image/pwg-raster";
  std::atomic<int> made{0};
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    made++;
    return testsupport::WritePieces(out, doc);
  };
  IPPClient client;
  ippBackend b(uri, &client);
  // The client's own threads (its timers, its pool's reaper) start here.
  auto st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();

  base::testing::FailThreadStarts(1);
  st = b.Print(base::Context::Background(), d);
  base::testing::FailThreadStarts(0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrThreadStart)) << st.error().Text();
  EXPECT_EQ(made.load(), 1) << "no producer ran";

  st = b.Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(printed.load(), 2);
}

// A printer that asks for TLS (426) gets the document made afresh over
// https, whole.
TEST(IPPStream, AnUpgradeToTLSMakesTheDocumentAgain) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18733);
  ASSERT_TRUE(eve.ok());
  ScriptedServer proxy(
      [&](net::Conn& c, bool isTLS) {
        if (!isTLS) {
          testsupport::HTTPReader r(c);
          while (r.Read()) {
            if (!c.Write(testsupport::HTTPAnswer(
                    "426 Upgrade Required", "", "text/plain",
                    "Upgrade: TLS/1.2, HTTP/1.1\r\nConnection: Upgrade\r\n")))
              return;
          }
          return;
        }
        auto up = net::Dial(base::Context::Background(), "127.0.0.1:18733");
        if (!up) return;
        testsupport::Splice(c, **up);
      },
      testsupport::SelfSignedTLS());
  IPPClient client;
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(proxy.port()) + "/ipp/print";
  const std::string doc = testsupport::RasterLike(3 << 20);
  Doc d;
  d.Path = testsupport::WriteDoc(dir, "original.pdf", kOriginal, 0);
  d.Format = "image/pwg-raster";
  std::atomic<int> calls{0};
  d.Produce = [&](const base::Context&, base::io::Writer& out) {
    calls++;
    return testsupport::WritePieces(out, doc);
  };
  auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(client.Upgraded(proxy.authority()));
  EXPECT_GE(calls.load(), 1);
  ASSERT_TRUE(eve.WaitForDocuments(1, 60s));
  EXPECT_TRUE(readFile(eve.Documents().back()) == doc);
}

// A printer that reads slowly does not hold the drawing: what it has not
// read goes to a file beside the original, which never passes 32 MB and is
// gone once Print returns; a document that does not compress waits at that
// bound. The printer gets every byte in order.
TEST(IPPStream, ASlowPrinterLeavesTheRestInABoundedSpill) {
  struct Case {
    std::string name;
    std::string doc;
    bool madeBeforeRead;  // the whole document is made before the printer reads
  };
  const Case cases[] = {
      {"compresses", testsupport::RasterLike(48 << 20), true},
      {"does not compress", base::RandomBytes(64 << 20).value(), false},
  };
  testutil::TempDir dir("tw-ipp");
  IPPClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> made{false};
    std::atomic<int> madeAtRead{-1};
    std::mutex mu;
    std::string got;  // guarded by mu
    ScriptedServer server([&](net::Conn& conn, bool) {
      testsupport::HTTPReader r(conn);
      for (;;) {
        auto head = r.ReadHead();
        if (!head) return;
        const bool job = head->headers.contains("transfer-encoding");
        if (job) {
          // Busy with a sheet: it reads nothing for a while.
          for (int i = 0; i < 300 && !made; i++) std::this_thread::sleep_for(10ms);
          madeAtRead = made ? 1 : 0;
        }
        if (!r.ReadBody(*head)) return;
        auto ipp = testsupport::DecodeIPPRequest(head->body);
        uint32_t id = ipp ? ipp->msg.RequestID : 1;
        if (job && ipp) {
          std::lock_guard lock(mu);
          got = ipp->document;
        }
        if (!conn.Write(testsupport::HTTPAnswer("200 OK", testsupport::IPPAnswer(0, id)))) return;
      }
    });
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
    Doc d;
    d.Path = testsupport::WriteDoc(dir, "original-" + std::to_string(c.doc.size()) + ".pdf",
                                   kOriginal, 0);
    d.Format = "image/pwg-raster";
    d.Produce = [&](const base::Context&, base::io::Writer& out) {
      auto st = testsupport::WritePieces(out, c.doc);
      made = true;
      return st;
    };
    const std::string spill = d.Path + ".send";
    std::atomic<bool> printing{true};
    std::atomic<int64_t> peak{0};
    std::thread watch([&] {
      while (printing) {
        struct stat sb {};
        if (::stat(spill.c_str(), &sb) == 0) peak = std::max<int64_t>(peak, sb.st_blocks * 512);
        std::this_thread::sleep_for(10ms);
      }
    });
    auto st = ippBackend(uri, &client).Print(base::Context::Background(), d);
    printing = false;
    watch.join();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(madeAtRead.load(), c.madeBeforeRead ? 1 : 0);
    EXPECT_GT(peak.load(), 0) << "nothing was spilled";
    EXPECT_LE(peak.load(), int64_t{32'000'000});
    EXPECT_FALSE(std::filesystem::exists(spill));
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), c.doc.size());
    EXPECT_TRUE(got == c.doc);
  }
}

// A printer that offers gzip gets the document gzip-compressed, a made one
// and a file alike: fewer bytes on the link, and the printer decodes the
// very bytes of the document.
TEST(IPPStream, APrinterThatOffersGzipGetsFewerBytesThatDecodeToTheDocument) {
  TW_REQUIRE_EVE();
  testutil::TempDir dir("tw-ipp");
  testutil::EvePrinter eve(dir.Join("spool"), 18732);
  ASSERT_TRUE(eve.ok());
  // Counts what goes to the printer on its way there.
  std::atomic<int64_t> toPrinter{0};
  ScriptedServer proxy([&](net::Conn& c, bool) {
    auto up = net::Dial(base::Context::Background(), "127.0.0.1:18732");
    if (!up) return;
    std::thread back([&] {
      std::string buf(64 << 10, '\0');
      for (;;) {
        auto n = (*up)->Read(buf);
        if (!n || !c.Write(std::string_view(buf.data(), *n))) break;
      }
      (void)c.Close();
    });
    std::string buf(64 << 10, '\0');
    for (;;) {
      auto n = c.Read(buf);
      if (!n) break;
      toPrinter += static_cast<int64_t>(*n);
      if (!(*up)->Write(std::string_view(buf.data(), *n))) break;
    }
    (void)(*up)->Close();
    back.join();
  });
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(proxy.port()) + "/ipp/print";
  const std::string doc = testsupport::RasterLike(6 << 20);
  IPPClient client;
  ippBackend b(uri, &client);
  for (bool made : {true, false}) {
    SCOPED_TRACE(made ? "made as it is sent" : "a file");
    toPrinter = 0;
    Doc d;
    d.Path =
        testsupport::WriteDoc(dir, made ? "original.pdf" : "doc.pwg", made ? kOriginal : doc, 0);
    d.Format = "image/pwg-raster";
    d.Follow = true;
    if (made)
      d.Produce = [&](const base::Context&, base::io::Writer& out) {
        return testsupport::WritePieces(out, doc);
      };
    const size_t before = eve.Documents().size();
    base::Status st;
    for (int i = 0; i < 120; i++) {
      st = b.Print(base::Context::Background(), d);
      if (st || !base::Is(st.error(), ErrBusy)) break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(eve.WaitForDocuments(before + 1, 60s));
    EXPECT_TRUE(readFile(eve.Documents().back()) == doc);
    EXPECT_LT(toPrinter.load(), static_cast<int64_t>(doc.size() / 4));
  }
}

}  // namespace
}  // namespace tarnwick::printers
