// What serve tells of its printers' own condition, whatever the printers
// do: the printers page shows a printer that stops answering though no job
// went there, and a phone asking about a printer that never answers is
// answered at once, as it is about the printer beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/test_admin.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/devices/service.h"
#include "internal/net/tcp.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using steady = std::chrono::steady_clock;

// A printer that takes every connection and never answers: a host that
// hangs, or a service stuck after accept.
class MutePrinter {
 public:
  MutePrinter() {
    auto ln = net::Listen("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    const std::string addr = ln_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    accepter_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*c));
      }
    });
  }
  ~MutePrinter() {
    if (!ln_) return;
    (void)ln_->Close();
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& c : held_) (void)c->Close();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string uri() const {
    return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print";
  }

 private:
  std::unique_ptr<net::Listener> ln_;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;  // guards held_
  std::vector<std::unique_ptr<net::Conn>> held_;
};

// The printers page's state cell of the printer named name, tags left out.
std::string stateOnPage(const std::string& page, const std::string& name) {
  const size_t at = page.find(">" + name + "<");
  if (at == std::string::npos) return "";
  const size_t cell = page.find("class=\"printer-state\"", at);
  const size_t end = page.find("</td>", cell);
  if (cell == std::string::npos || end == std::string::npos) return "";
  return std::regex_replace(page.substr(cell, end - cell), std::regex("<[^>]*>"), "|");
}

// A printer that stops answering while no job goes there (its service
// stopped) is shown so on the printers page within a minute and a half, as
// the phones are told it; before, it shows plain "Enabled".
TEST(ServeCondition, APrinterThatStopsAnsweringShowsSoOnThePrintersPage) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "curl"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-cond-page");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  auto eve = std::make_unique<testutil::EvePrinter>(dir.Join("eve"), testutil::FreePort(),
                                                    "application/pdf", "Hall");
  ASSERT_TRUE(eve->ok());
  const std::string data = dir.Join("data");
  ASSERT_NO_FATAL_FAILURE(SeedAdmin(data, {{"lang", "en"}}));
  ASSERT_EQ(storePrintersAndPhones(data, {{"hall", eve->uri()}}).size(), 1u);
  const int admin = testutil::FreePort();
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  AdminClient owner(dir.path(), admin);
  ASSERT_TRUE(owner.SignIn()) << srv.Log();

  const std::string before = stateOnPage(owner.Get("/printers"), "hall");
  EXPECT_NE(before.find("|Enabled|"), std::string::npos) << before << srv.Log();
  EXPECT_EQ(before.find("not answering"), std::string::npos) << before;
  eve.reset();  // its service stopped
  const auto stopped = steady::now();
  std::string state;
  while (steady::now() - stopped < 90s) {
    state = stateOnPage(owner.Get("/printers"), "hall");
    if (state.find("not answering") != std::string::npos) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_NE(state.find("|not answering|"), std::string::npos) << state << srv.Log();
  EXPECT_EQ(state.find("Job "), std::string::npos) << "no job went there: " << state;
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// One Get-Printer-Attributes of a phone, on a fresh TLS connection as a
// print dialog sends it, with ipptool: how long it took and the
// printer-state-reasons it read ("" when the answer was no IPP success).
struct PhoneAnswer {
  std::chrono::milliseconds took{};
  std::string reasons;
};

PhoneAnswer askPrinter(const std::string& test, const std::string& uri) {
  const auto start = steady::now();
  auto r = testutil::RunProcess({"ipptool", "-tv", "-T", "20", uri, test}, "", 60s);
  PhoneAnswer a;
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
  std::smatch m;
  if (r.exitCode == 0 &&
      std::regex_search(r.out, m, std::regex(R"(printer-state-reasons \([^)]*\) = ([^\n]+))")))
    a.reasons = m[1];
  return a;
}

// Five phones polling Get-Printer-Attributes of a printer that takes its
// connection and never answers, every 0.3 s as a print dialog does, are
// answered at once: with what the printer last said (nothing yet, then
// that it does not answer) while the question to it goes on in the
// background. A phone asking about the printer beside it, which answers, is
// answered as quickly meanwhile.
TEST(ServeCondition, PhonesAreAnsweredAtOnceAboutAPrinterThatNeverAnswers) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-cond-phone");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Hall");
  ASSERT_TRUE(eve.ok());
  MutePrinter mute;
  ASSERT_NE(mute.port(), 0);
  const std::string data = dir.Join("data");
  constexpr int kPhones = 5;
  const std::vector<std::string> keys =
      storePrintersAndPhones(data, {{"mute", mute.uri()}, {"hall", eve.uri()}}, kPhones + 1);
  ASSERT_EQ(keys.size(), size_t{kPhones + 1});
  ServeProcess srv(dir.path(),
                   {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
  const std::string test = writeStateTest(dir.path());
  auto uri = [&](const std::string& key, const std::string& slug) {
    return "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + key + "/" + slug;
  };

  // Past the 5 s the first question to the mute printer lasts, and at
  // least ten answers a phone however slowly a loaded machine starts
  // ipptool.
  const auto end = steady::now() + 12s;
  const auto last = end + 60s;
  std::mutex mu;  // guards the answers
  std::vector<PhoneAnswer> muteAnswers, hallAnswers;
  std::vector<std::thread> phones;
  for (int i = 0; i <= kPhones; i++) {
    const bool hall = i == kPhones;
    phones.emplace_back([&, hall, target = uri(keys[i], hall ? "hall" : "mute")] {
      for (int n = 0; (steady::now() < end || n < 10) && steady::now() < last; n++) {
        PhoneAnswer a = askPrinter(test, target);
        {
          std::lock_guard lock(mu);
          (hall ? hallAnswers : muteAnswers).push_back(std::move(a));
        }
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  for (auto& t : phones) t.join();
  // At once: well within the 5 s the question to the mute printer lasts,
  // which a phone held up by it waits for; the rest is ipptool's start and
  // its handshake, which take up to a second or two on a loaded machine.
  auto quick = [](const std::vector<PhoneAnswer>& as) {
    return std::count_if(as.begin(), as.end(),
                         [](const PhoneAnswer& a) { return !a.reasons.empty() && a.took < 3s; });
  };
  std::string times;
  for (const PhoneAnswer& a : muteAnswers) times += " " + std::to_string(a.took.count());
  ASSERT_GE(muteAnswers.size(), size_t{kPhones * 10});
  EXPECT_GE(quick(muteAnswers) * 100, static_cast<int64_t>(muteAnswers.size()) * 98)
      << quick(muteAnswers) << " of " << muteAnswers.size() << " within 3 s; ms:" << times;
  EXPECT_TRUE(std::any_of(muteAnswers.begin(), muteAnswers.end(), [](const PhoneAnswer& a) {
    return a.reasons.find("offline-report") != std::string::npos;
  })) << "the printer's silence is told once its question gave up";
  EXPECT_GE(quick(hallAnswers) * 100, static_cast<int64_t>(hallAnswers.size()) * 98)
      << quick(hallAnswers) << " of " << hallAnswers.size();
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// A phone's job waits because its printer holds another client's job for
// paper (the printer answers busy, and says media-empty): the phone reads
// why in Get-Job-Attributes, in its own language, and that the printer is
// processing in Get-Printer-Attributes; the jobs page names the printer's
// reason, not a job that may be stuck.
TEST(ServeCondition, AJobBehindAnotherClientsJobHeldForPaperSaysWhy) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "curl", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-cond-paper");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  const std::string pdf = onePagePDF(dir.path(), "paper");
  auto held = printerHeldForPaper(dir.path(), pdf);
  ASSERT_TRUE(held) << "the printer or another client's job to it did not start";
  testutil::EvePrinter& eve = *held;

  const std::string data = dir.Join("data");
  ASSERT_NO_FATAL_FAILURE(SeedAdmin(data, {{"lang", "en"}}));
  const std::vector<std::string> keys = storePrintersAndPhones(data, {{"hall", eve.uri()}});
  ASSERT_EQ(keys.size(), 1u);
  const int admin = testutil::FreePort();
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
  const std::string uri =
      "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + keys[0] + "/hall";
  auto sent = testutil::RunProcess(
      {"ipptool", "-tv", "-T", "30", "-f", pdf, uri, "/usr/share/cups/ipptool/print-job.test"}, "",
      60s);
  ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
  model::Job job;
  for (auto end = steady::now() + 30s; steady::now() < end; std::this_thread::sleep_for(200ms)) {
    auto st = store::Open(data + "/tarnwick.db");
    ASSERT_TRUE(st) << st.error().Text();
    if (auto j = (*st)->JobByID(1)) job = *j;
    if (job.Error.find("server-error-busy") != std::string::npos) break;
  }
  ASSERT_EQ(job.State, "pending") << job.Error << srv.Log();
  ASSERT_NE(job.Error.find("server-error-busy"), std::string::npos) << job.Error << srv.Log();

  // What the phone reads of its job 1, in lang.
  auto jobMessage = [&](const std::string& lang) {
    return phoneReadsJob(dir.path(), uri, 1, lang);
  };
  // The printer's condition is asked in the background: a first answer may
  // come before its word on the paper.
  std::string english;
  for (auto end = steady::now() + 30s; steady::now() < end; std::this_thread::sleep_for(500ms)) {
    english = jobMessage("en");
    if (english.find("Waiting at the printer: out of paper") != std::string::npos) break;
  }
  EXPECT_NE(english.find("job-state (enum) = pending"), std::string::npos) << english;
  EXPECT_NE(english.find("Waiting at the printer: out of paper"), std::string::npos) << english;
  EXPECT_NE(jobMessage("tr").find("Yazıcıda bekliyor: kâğıt bitti"), std::string::npos);

  const std::string test = writeStateTest(dir.path());
  auto state = testutil::RunProcess({"ipptool", "-tv", "-T", "20", uri, test}, "", 60s).out;
  EXPECT_NE(state.find("printer-state (enum) = processing"), std::string::npos) << state;
  EXPECT_NE(state.find("media-empty"), std::string::npos) << state;

  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  AdminClient owner(dir.path(), admin);
  ASSERT_TRUE(owner.SignIn()) << srv.Log();
  const std::string jobs = owner.Get("/jobs");
  EXPECT_NE(jobs.find("says: out of paper. It holds another job until this is seen to; job 1 is "
                      "sent when the printer is free."),
            std::string::npos)
      << jobs;
  EXPECT_EQ(jobs.find("check whether a job is stuck"), std::string::npos);
  EXPECT_NE(stateOnPage(owner.Get("/printers"), "hall").find("|out of paper|"), std::string::npos);
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
