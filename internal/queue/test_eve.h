// The queue with the real backends and real time, and ippeveprinter as a
// slow printer, for the queue's tests against a real IPP printer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/printers/backend.h"
#include "internal/queue/queue.h"
#include "internal/queue/test_util.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::queue::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kPDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

inline bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The job names of the documents an ippeveprinter received, in its job-id
// order.
inline std::vector<std::string> ReceivedNames(const testutil::EvePrinter& eve) {
  std::map<int, std::string> byID;
  for (const auto& path : eve.Documents()) {
    std::string name = fs::path(path).filename().string();
    auto dash = name.find('-');
    auto dot = name.rfind('.');
    if (dash == std::string::npos || dot == std::string::npos || dot < dash) continue;
    byID[std::stoi(name.substr(0, dash))] = name.substr(dash + 1, dot - dash - 1);
  }
  std::vector<std::string> out;
  for (auto& [id, n] : byID) out.push_back(n);
  return out;
}

// ippeveprinter that takes `seconds` to print each job (or runs the shell
// script body on each), inside this test's private network, on port (0: a
// free one).
struct SlowPrinter {
  explicit SlowPrinter(const testutil::TempDir& h, int seconds = 2, std::string body = "",
                       int port = 0) {
    dnssd = std::make_unique<testutil::DNSSD>(h.Join("dnssd"));
    if (!dnssd->ok()) {
      ADD_FAILURE() << "DNS-SD: " << dnssd->error();
      return;
    }
    std::string script = testutil::WriteSlowPrintCommand(h.path(), seconds);
    if (!script.empty() && !body.empty()) {
      std::ofstream out(script, std::ios::trunc);
      out << "#!/bin/sh\n" << body << "\n";
      if (!out) script.clear();
    }
    if (script.empty()) {
      ADD_FAILURE() << "cannot write the print command";
      return;
    }
    eve = std::make_unique<testutil::EvePrinter>(h.Join("eve"), port ? port : testutil::FreePort(),
                                                 "application/pdf", "Slow",
                                                 std::vector<std::string>{"-c", script});
    if (!eve->ok()) ADD_FAILURE() << "ippeveprinter did not start";
  }
  [[nodiscard]] bool ok() const { return eve && eve->ok(); }

  // The job names of the documents received, in the printer's job-id order.
  [[nodiscard]] std::vector<std::string> Received() const { return ReceivedNames(*eve); }

  std::unique_ptr<testutil::DNSSD> dnssd;
  std::unique_ptr<testutil::EvePrinter> eve;
};

#define TW_REQUIRE_SLOW_PRINTER()        \
  do {                                   \
    TW_PRIVATE_NETWORK();                \
    TW_REQUIRE_PROGRAM("ippeveprinter"); \
    TW_REQUIRE_PROGRAM("avahi-daemon");  \
    TW_REQUIRE_PROGRAM("dbus-daemon");   \
  } while (0)

// The queue with real time and the real backends (and a retry delay of its
// own, when given).
struct RealQueue {
  explicit RealQueue(printers::BackendFactory factory = nullptr,
                     base::Duration retryDelay = base::Duration(0)) {
    fs::create_directories(dir.Join("spool"));
    auto s = store::Open(dir.Join("tarnwick.db"));
    EXPECT_TRUE(s) << s.error().Text();
    if (s) st = std::move(*s);
    timing.pollEvery = 200ms;
    if (retryDelay > base::Duration(0)) timing.retryDelay = retryDelay;
    // The wall clock, or as far ahead of it as the test has set.
    timing.now = [this] { return base::Now() + std::chrono::seconds(ahead.load()); };
    factory_ = factory ? std::move(factory) : env.Factory();
    q = Queue::New(*st, dir.Join("spool"), PassThrough(), factory_, log, timing);
  }
  // A new queue on the same store and spool, as a start of the server
  // makes it after a stop or a crash; Recover has run.
  void Restart() {
    Stop();
    q = Queue::New(*st, dir.Join("spool"), PassThrough(), factory_, log, timing);
    auto st = q->Recover();
    EXPECT_TRUE(st) << st.error().Text();
  }
  // The data folder as a crash of other leaves it at this moment (its
  // store's files and its spool as they are on disk, while other's queue
  // goes on), taken over by a new queue of this one's, as the next start
  // after a kill -9 makes it; Recover has run.
  void TakeOverAfterCrash(const RealQueue& other) {
    Stop();
    q.reset();
    if (st) (void)st->Close();
    st.reset();
    std::error_code ec;
    for (const char* name : {"tarnwick.db", "tarnwick.db-wal"}) {
      fs::remove(dir.Join(name), ec);
      if (fs::exists(other.dir.Join(name))) fs::copy_file(other.dir.Join(name), dir.Join(name), ec);
      EXPECT_FALSE(ec) << name << ": " << ec.message();
    }
    fs::remove(dir.Join("tarnwick.db-shm"), ec);
    fs::remove_all(dir.Join("spool"), ec);
    fs::copy(other.dir.Join("spool"), dir.Join("spool"), ec);
    EXPECT_FALSE(ec) << "spool: " << ec.message();
    auto s = store::Open(dir.Join("tarnwick.db"));
    ASSERT_TRUE(s) << s.error().Text();
    st = std::move(*s);
    q = Queue::New(*st, dir.Join("spool"), PassThrough(), factory_, log, timing);
    auto rec = q->Recover();
    EXPECT_TRUE(rec) << rec.error().Text();
  }
  ~RealQueue() {
    Stop();
    q.reset();
    if (st) (void)st->Close();
  }
  void Start() {
    auto [c, f] = base::WithCancel(base::Context::Background());
    cancel = f;
    runner = std::thread([this, c] { q->Run(c); });
  }
  void Stop() {
    if (cancel) cancel();
    if (runner.joinable()) runner.join();
    cancel = nullptr;
  }
  int64_t Submit(int64_t printerID, const std::string& title) {
    model::Job j;
    j.Source = std::string(model::kSourceIPP);
    j.PrinterID = printerID;
    j.Title = title;
    j.Format = "application/pdf";
    j.Copies = 1;
    base::io::StringReader r(kPDF);
    auto id = q->SubmitIPP(base::Context::Background(), j, r);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  model::Job Job(int64_t id) {
    auto j = st->JobByID(id);
    return j ? *j : model::Job{};
  }

  testutil::TempDir dir{"tw-busy"};
  std::unique_ptr<store::Store> st;
  printers::Env env;
  std::shared_ptr<testutil::CaptureLogger> log = std::make_shared<testutil::CaptureLogger>();
  std::atomic<int64_t> ahead{0};  // seconds the queue's clock is ahead of the wall clock
  Timing timing;
  std::unique_ptr<Queue> q;
  base::CancelFunc cancel;
  std::thread runner;

 private:
  printers::BackendFactory factory_;
};

}  // namespace tarnwick::queue::testing
