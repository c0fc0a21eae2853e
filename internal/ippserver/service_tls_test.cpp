// The print service on the real HTTP server over TLS on loopback: kept-alive
// connections, bad input, documents at and over the size limit, clients
// that go away mid-document, and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "internal/ippserver/service_internal.h"
#include "internal/ippserver/test_service.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;

constexpr int64_t k50MiB = 52428800;

// Waits (without a time limit of its own: the test's time-out bounds it)
// until cond holds, looking every 10 ms.
template <typename F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct TLSFixture {
  LogCapture log;
  World w;
  std::vector<std::string> serverLog;
  std::mutex serverLogMu;
  std::unique_ptr<TLSServer> srv;

  explicit TLSFixture(int64_t maxBytes = 0) {
    http::ServerOptions opts;
    opts.errorLog = [this](std::string_view l) {
      std::lock_guard lock(serverLogMu);
      serverLog.emplace_back(l);
    };
    srv = std::make_unique<TLSServer>(New(w.deps(maxBytes, "127.0.0.1", 0)), opts);
  }
  ~TLSFixture() {
    srv.reset();
    // Nothing anywhere in the logs names a device key.
    for (const std::string* k : {&w.key, &w.limitedKey, &w.revokedKey}) {
      EXPECT_FALSE(log->Mentions(*k));
      std::lock_guard lock(serverLogMu);
      for (const auto& l : serverLog) EXPECT_EQ(l.find(*k), std::string::npos) << l;
    }
  }
  std::string path(const std::string& slug = "office") const { return "/p/" + w.key + "/" + slug; }
  std::unique_ptr<Client> dial() { return Client::Dial(srv->addr()); }
};

std::string pdfOfSize(int64_t n) {
  std::string doc = TinyPDF();
  doc.resize(static_cast<size_t>(n), 'x');
  return doc;
}

TEST(OverTLS, KeptAliveConnectionServesManyRequests) {
  TLSFixture f;
  auto c = f.dial();
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; i++) {
    Req r(ippwire::kGetPrinterAttributes);
    r.m.RequestID = static_cast<uint32_t>(100 + i);
    auto a = c->Do("POST", f.path(), r.Bytes());
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->code, 200);
    ippwire::Message m = a->IPP();
    EXPECT_EQ(m.RequestID, r.m.RequestID);
    EXPECT_EQ(TextOf(m, ippwire::kPrinterAttributes, "printer-uri-supported"),
              "ipps://127.0.0.1:0/p/" + f.w.key + "/office");
  }
  // A refusal on the same connection is an empty 404, and the connection
  // still serves the next request.
  auto refused = c->Do("POST", "/p/wrong/office", Req(ippwire::kGetPrinterAttributes).Bytes());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 404);
  EXPECT_EQ(refused->Header("content-length"), "0");
  EXPECT_EQ(refused->body, "");
  auto head = c->Do("HEAD", f.path(), "", "");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->code, 200);
  EXPECT_EQ(head->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(head->Header("content-length"), "");
  auto page = c->Do("GET", f.path(), "", "");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Header("content-length"), std::to_string(page->body.size()));
  EXPECT_EQ(head->Header("content-length"), page->Header("content-length"));
}

TEST(OverTLS, BadInputGetsThePlainAnswers) {
  TLSFixture f;
  struct Case {
    std::string name, contentType, body;
    int code;
    std::string text;
  };
  std::string good = Req(ippwire::kPrintJob).Bytes(TinyPDF());
  const std::vector<Case> cases = {
      {"not IPP", "text/plain", good, 400, "Content-Type must be application/ipp\n"},
      {"no content type", "", good, 400, "Content-Type must be application/ipp\n"},
      {"garbage", "application/ipp", std::string(3000, '\xee'), 400, "malformed IPP request\n"},
      {"truncated attributes", "application/ipp", good.substr(0, 30), 400,
       "malformed IPP request\n"},
      {"empty body", "application/ipp", "", 400, "malformed IPP request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = f.dial();
    ASSERT_TRUE(cl);
    auto a = cl->Do("POST", f.path(), c.body, c.contentType);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->code, c.code);
    EXPECT_EQ(a->body, c.text);
    EXPECT_EQ(a->Header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(f.w.jobCount(), 0u);
  EXPECT_TRUE(FilesIn(f.w.spool).empty());
}

TEST(OverTLS, ARefusedFormatIsAnsweredBeforeTheDocumentIsSent) {
  TLSFixture f;
  auto c = f.dial();
  ASSERT_TRUE(c);
  Req r(ippwire::kPrintJob);
  r.Op(mimeA("document-format", "text/plain"));
  std::string attrs = r.Bytes();
  // The body announces a large document that is never sent: the answer
  // comes from the attributes alone.
  ASSERT_TRUE(c->WriteHead("POST", f.path(), static_cast<int64_t>(attrs.size()) + 10'000'000,
                           "application/ipp")
                  .has_value());
  ASSERT_TRUE(c->Write(attrs).has_value());
  auto a = c->Read();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ippwire::Message m = a->IPP();
  EXPECT_EQ(StatusOf(m), ippwire::kClientErrorDocumentFormatNotSupported);
  EXPECT_EQ(MessageOf(m), "document format not supported");
  EXPECT_EQ(a->Header("connection"), "close");
}

TEST(OverTLS, DocumentOfExactly50MiBIsSpooledWholeAndOneByteMoreIsRefused) {
  TLSFixture f;  // the default limit
  // A sizeable attribute section in front of the document takes nothing
  // away from the document's 50 MiB.
  Req r(ippwire::kPrintJob);
  r.Op(mimeA("document-format", "application/pdf"));
  for (int i = 0; i < 20; i++) r.Op(nameA("x-note-" + std::to_string(i), std::string(1000, 'n')));
  {
    auto c = f.dial();
    ASSERT_TRUE(c);
    auto a = c->Do("POST", f.path(), r.Bytes(pdfOfSize(k50MiB)));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ippwire::Message m = a->IPP();
    ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
    model::Job j = f.w.job(IntOf(m, ippwire::kJobAttributes, "job-id").value_or(0));
    EXPECT_EQ(j.Size, k50MiB);
    EXPECT_EQ(std::filesystem::file_size(j.SpoolPath), static_cast<uintmax_t>(k50MiB));
  }
  {
    auto c = f.dial();
    ASSERT_TRUE(c);
    auto a = c->Do("POST", f.path(), r.Bytes(pdfOfSize(k50MiB + 1)));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ippwire::Message m = a->IPP();
    EXPECT_EQ(StatusOf(m), ippwire::kClientErrorRequestEntityTooLarge);
    EXPECT_EQ(MessageOf(m), "document exceeds the size limit");
  }
  EXPECT_EQ(f.w.jobCount(), 1u);
  EXPECT_EQ(FilesIn(f.w.spool).size(), 1u);
}

TEST(OverTLS, ADocumentFarOverTheLimitIsCutOffAndAnswered) {
  TLSFixture f(1 << 20);
  auto c = f.dial();
  ASSERT_TRUE(c);
  std::string attrs = Req(ippwire::kPrintJob).Bytes();
  const int64_t docSize = 64 << 20;
  ASSERT_TRUE(c->WriteHead("POST", f.path(), static_cast<int64_t>(attrs.size()) + docSize,
                           "application/ipp")
                  .has_value());
  ASSERT_TRUE(c->Write(attrs).has_value());
  // The client keeps sending while the server answers; the server stops
  // reading a little past the limit.
  std::atomic<int64_t> sent{0};
  std::thread writer([&] {
    std::string chunk = pdfOfSize(64 << 10);
    while (sent < docSize) {
      if (!c->Write(chunk)) return;
      sent += static_cast<int64_t>(chunk.size());
    }
  });
  auto a = c->Read();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ippwire::Message m = a->IPP();
  EXPECT_EQ(StatusOf(m), ippwire::kClientErrorRequestEntityTooLarge);
  EXPECT_EQ(a->Header("connection"), "close");
  c->Close();
  writer.join();
  EXPECT_LT(sent.load(), docSize);
  EXPECT_EQ(f.w.jobCount(), 0u);
  EXPECT_TRUE(FilesIn(f.w.spool).empty());
}

TEST(OverTLS, AClientThatGoesAwayMidDocumentLeavesNothingBehind) {
  TLSFixture f;
  {
    auto c = f.dial();
    ASSERT_TRUE(c);
    std::string attrs = Req(ippwire::kPrintJob).Bytes();
    ASSERT_TRUE(c->WriteHead("POST", f.path(), static_cast<int64_t>(attrs.size()) + 5'000'000,
                             "application/ipp")
                    .has_value());
    ASSERT_TRUE(c->Write(attrs + pdfOfSize(300'000)).has_value());
    // Let the upload begin before the client goes.
    ASSERT_TRUE(eventually([&] {
      auto files = FilesIn(f.w.spool);
      return !files.empty();
    }));
    c->Close();
  }
  // The client's own doing: a warning, never an error of the server.
  ASSERT_TRUE(eventually([&] { return !f.log->With("ipp: submit job: upload cut").empty(); }));
  auto rec = f.log->With("ipp: submit job: upload cut");
  EXPECT_EQ(rec[0].level, base::log::Level::kWarn);
  EXPECT_EQ(rec[0].Get("printer"), "office");
  EXPECT_THAT(rec[0].Get("err"), HasSubstr("queue: read document"));
  EXPECT_TRUE(f.log->With("ipp: submit job").empty());
  EXPECT_EQ(f.w.jobCount(), 0u);
  EXPECT_TRUE(eventually([&] { return FilesIn(f.w.spool).empty(); }));

  // The same for the document of a created job: the job fails, it is not
  // left receiving, and no spool file remains.
  Req create(ippwire::kCreateJob);
  auto c = f.dial();
  ASSERT_TRUE(c);
  auto created = c->Do("POST", f.path(), create.Bytes());
  ASSERT_TRUE(created.has_value());
  int64_t id = IntOf(created->IPP(), ippwire::kJobAttributes, "job-id").value_or(0);
  ASSERT_GT(id, 0);
  Req send(ippwire::kSendDocument);
  send.Op(intA("job-id", {static_cast<int32_t>(id)})).Op(boolA("last-document", true));
  std::string attrs = send.Bytes();
  ASSERT_TRUE(c->WriteHead("POST", f.path(), static_cast<int64_t>(attrs.size()) + 5'000'000,
                           "application/ipp")
                  .has_value());
  ASSERT_TRUE(c->Write(attrs + pdfOfSize(200'000)).has_value());
  ASSERT_TRUE(eventually([&] { return f.w.job(id).State == model::kStateReceiving; }));
  c->Close();
  ASSERT_TRUE(eventually([&] { return f.w.job(id).State == model::kStateFailed; }));
  model::Job j = f.w.job(id);
  EXPECT_EQ(j.Error, "document not accepted");
  EXPECT_EQ(j.SpoolPath, "");
  EXPECT_TRUE(eventually([&] { return FilesIn(f.w.spool).empty(); }));
  EXPECT_EQ(f.w.jobsIn(model::kStateReceiving), 0u);
  // A client may cut its uploads at will: one line a minute for all of them.
  EXPECT_EQ(f.log->With("ipp: submit job: upload cut").size(), 1u);
  EXPECT_TRUE(f.log->With("ipp: submit job").empty());
}

TEST(OverTLS, FiftyClientsPrintingAtOnceToTwoPrinters) {
  TLSFixture f;
  constexpr int kClients = 50;
  constexpr int kJobsEach = 3;
  std::mutex mu;
  std::map<int64_t, std::pair<std::string, size_t>> sent;  // id -> printer slug, size
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      auto c = Client::Dial(f.srv->addr());
      if (!c) {
        failures++;
        return;
      }
      std::string slug = i % 2 == 0 ? "office" : "lab";
      for (int k = 0; k < kJobsEach; k++) {
        size_t size = 20'000 + static_cast<size_t>(i * 997 + k * 131);
        Req r(ippwire::kPrintJob);
        r.Op(nameA("job-name", "client " + std::to_string(i) + " job " + std::to_string(k)));
        auto a = c->Do("POST", f.path(slug), r.Bytes(pdfOfSize(static_cast<int64_t>(size))));
        if (!a || a->code != 200) {
          failures++;
          return;
        }
        ippwire::Message m = a->IPP();
        auto id = IntOf(m, ippwire::kJobAttributes, "job-id");
        if (StatusOf(m) != ippwire::kSuccessfulOk || !id) {
          failures++;
          continue;
        }
        std::lock_guard lock(mu);
        sent[*id] = {slug, size};
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(sent.size(), static_cast<size_t>(kClients * kJobsEach));
  // Every job is accounted for: one row each, pending, on the right printer,
  // with its whole document under its own name.
  EXPECT_EQ(f.w.jobCount(), sent.size());
  std::set<std::string> files;
  for (const auto& name : FilesIn(f.w.spool)) files.insert(name);
  EXPECT_EQ(files.size(), sent.size());
  for (const auto& [id, what] : sent) {
    model::Job j = f.w.job(id);
    EXPECT_EQ(j.State, model::kStatePending);
    EXPECT_EQ(j.PrinterID, what.first == "office" ? f.w.office.ID : f.w.lab.ID);
    EXPECT_EQ(j.Size, static_cast<int64_t>(what.second));
    EXPECT_TRUE(files.contains(std::to_string(id) + ".in"));
  }
  // Each printer's queue shows its half.
  Req r(ippwire::kGetPrinterAttributes);
  r.Op(kwA("requested-attributes", {"queued-job-count"}));
  for (std::string slug : {"office", "lab"}) {
    auto c = f.dial();
    ASSERT_TRUE(c);
    auto a = c->Do("POST", f.path(slug), r.Bytes());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(IntOf(a->IPP(), ippwire::kPrinterAttributes, "queued-job-count"),
              kClients * kJobsEach / 2)
        << slug;
  }
}

// libcups (ipptool, CUPS, phones' print stacks) sends the head and the IPP
// attributes with "Expect: 100-continue", then waits up to a second for
// the go-ahead before it sends the document. The trace of its system calls
// shows that wait ending with the go-ahead, not at its time-out.
TEST(OverTLS, LibcupsIsToldToSendItsDocumentWithoutWaitingOutItsSecond) {
  for (const char* prog : {"ipptool", "strace"}) TW_REQUIRE_PROGRAM(prog);
  LogCapture log;
  World w;
  World* wp = &w;
  // The job's address names the port, which libcups checks.
  TLSServer srv([wp](int port) { return New(wp->deps(0, "127.0.0.1", port)); });
  testutil::TempDir dir("tw-continue");
  std::string pdf = dir.Join("doc.pdf"), trace = dir.Join("trace");
  ASSERT_TRUE(base::io::WriteFile(pdf, pdfOfSize(200'000)));
  auto r = testutil::RunProcess(
      {"strace", "-f", "-qq", "-e", "trace=poll,ppoll", "-o", trace, "ipptool", "-tv", "-T", "30",
       "-f", pdf, "ipps://127.0.0.1:" + std::to_string(srv.port()) + "/p/" + w.key + "/office",
       "/usr/share/cups/ipptool/print-job.test"},
      "", std::chrono::seconds(90));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(w.jobCount(), 1u);
  auto lines = base::io::ReadFile(trace);
  ASSERT_TRUE(lines.has_value());
  int answered = 0, timedOut = 0;
  std::istringstream in(*lines);
  for (std::string l; std::getline(in, l);) {
    if (l.find(", 1000) = 1 ") != std::string::npos) answered++;
    if (l.find(", 1000) = 0 (Timeout)") != std::string::npos) timedOut++;
  }
  EXPECT_EQ(timedOut, 0) << *lines;
  EXPECT_GE(answered, 1) << *lines;
}

}  // namespace
}  // namespace tarnwick::ippserver
