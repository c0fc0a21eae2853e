// What serve tells the phones, as iOS asks it (ipptool over IPPS, the
// printer's page in a browser): why a job failed or waits, in the phone's
// language and without an address of the shop's inside, the printer's
// state on its page, and a printer's address that outlives a rename.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/test_admin.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using steady = std::chrono::steady_clock;

// The job's row in the store of data once pred holds for it, or as it
// stands after limit.
model::Job jobWhen(const std::string& data, int64_t id,
                   const std::function<bool(const model::Job&)>& pred,
                   std::chrono::milliseconds limit = 30s) {
  model::Job job;
  for (auto end = steady::now() + limit; steady::now() < end; std::this_thread::sleep_for(200ms)) {
    auto st = store::Open(data + "/tarnwick.db");
    if (!st) continue;
    if (auto j = (*st)->JobByID(id)) job = *j;
    if (pred(job)) break;
  }
  return job;
}

// A phone's print of pdf to uri with ipptool, as iOS sends it; its output.
testutil::ProcessResult phonePrints(const std::string& uri, const std::string& pdf) {
  return testutil::RunProcess(
      {"ipptool", "-tv", "-T", "30", "-f", pdf, uri, "/usr/share/cups/ipptool/print-job.test"}, "",
      60s);
}

// The phone's address of a printer on serve's public side.
std::string phoneURI(const std::string& key, const std::string& slug) {
  return "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + key + "/" + slug;
}

// The printer's page as a phone's browser opens it, in lang.
std::string printerPage(const std::string& key, const std::string& slug, const std::string& lang) {
  return testutil::RunProcessStdout(
             {"curl", "-sk", "-H", "Accept-Language: " + lang,
              "https://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + key + "/" + slug})
      .out;
}

// A job the printer aborts (its print command fails) is told to the phone
// in the phone's language, as the owner's pages tell its cause, and never
// with the printer's address, port or URI.
TEST(ServePhone, AFailedJobsCauseInThePhonesLanguageWithoutTheInsideAddress) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-phone-abort");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  const std::string script = testutil::WritePrintCommand(dir.path(), "exit 1");
  ASSERT_FALSE(script.empty());
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Hall",
                           {"-c", script});
  ASSERT_TRUE(eve.ok());
  const std::string data = dir.Join("data");
  const std::vector<std::string> keys = storePrintersAndPhones(data, {{"hall", eve.uri()}});
  ASSERT_EQ(keys.size(), 1u);
  ServeProcess srv(dir.path(),
                   {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
  const std::string uri = phoneURI(keys[0], "hall");
  auto sent = phonePrints(uri, onePagePDF(dir.path(), "aborted"));
  ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
  const model::Job job = jobWhen(
      data, 1, [](const model::Job& j) { return j.State == model::kStateFailed; }, 60s);
  ASSERT_EQ(job.State, model::kStateFailed) << job.Error << srv.Log();
  ASSERT_NE(job.Error.find(std::to_string(eve.port())), std::string::npos)
      << "the stored error names the printer's address: " << job.Error;

  struct Case {
    std::string lang, says;
  };
  for (const Case& c : std::vector<Case>{
           {"en", "The printer stopped the job before it was finished"},
           {"tr", "Yazıcı işi bitirmeden durdurdu"},
           {"ar", "أوقفت الطابعة المهمة قبل أن تكتمل"},
       }) {
    SCOPED_TRACE(c.lang);
    const std::string out = phoneReadsJob(dir.path(), uri, 1, c.lang);
    EXPECT_NE(out.find("job-state (enum) = aborted"), std::string::npos) << out;
    const size_t at = out.find("job-state-message");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string message = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    for (const std::string& inside : {std::string("://"), std::string("127.0.0.1"),
                                      std::to_string(eve.port()), std::string("ipp/print")})
      EXPECT_EQ(message.find(inside), std::string::npos) << inside << " in " << message;
  }
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// The printer's page that phones open (printer-more-info) says what the
// phone is told of the printer: not answering for a printer switched off,
// out of paper for one that holds another client's job for paper; and a
// phone's job that waits for the switched-off printer says why.
TEST(ServePhone, ThePrinterPageAndAWaitingJobSayWhatHoldsThePrinter) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "curl", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-phone-page");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  const std::string pdf = onePagePDF(dir.path(), "paper");
  auto held = printerHeldForPaper(dir.path(), pdf);
  ASSERT_TRUE(held) << "the printer or another client's job to it did not start";
  testutil::EvePrinter& eve = *held;
  const std::string off = "ipp://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/ipp/print";
  const std::string data = dir.Join("data");
  const std::vector<std::string> keys =
      storePrintersAndPhones(data, {{"hall", eve.uri()}, {"off", off}});
  ASSERT_EQ(keys.size(), 1u);
  ServeProcess srv(dir.path(),
                   {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(kPublicPort));

  // The first look asks the printer; what it says is on the page seconds later.
  auto pageSays = [&](const std::string& slug, const std::string& lang, const std::string& pill) {
    std::string page;
    for (auto end = steady::now() + 30s; steady::now() < end; std::this_thread::sleep_for(300ms)) {
      page = printerPage(keys[0], slug, lang);
      if (page.find(pill) != std::string::npos) return true;
    }
    ADD_FAILURE() << slug << " " << lang << ": no " << pill << " in " << page;
    return false;
  };
  EXPECT_TRUE(pageSays("off", "en", "class=\"pill stop\">Not answering<"));
  EXPECT_TRUE(pageSays("off", "tr", "class=\"pill stop\">Yanıt vermiyor<"));
  EXPECT_TRUE(pageSays("hall", "en", ">Out of paper<"));
  EXPECT_TRUE(pageSays("hall", "ar", ">نفد الورق<"));

  const std::string uri = phoneURI(keys[0], "off");
  auto sent = phonePrints(uri, pdf);
  ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
  const model::Job job = jobWhen(data, 1, [](const model::Job& j) { return !j.Error.empty(); });
  ASSERT_EQ(job.State, model::kStatePending) << job.Error << srv.Log();
  for (const auto& [lang, says] : std::vector<std::pair<std::string, std::string>>{
           {"en", "Waiting for the printer: it does not answer; it may be switched off"},
           {"tr", "Yazıcı bekleniyor: yanıt vermiyor; kapalı olabilir"},
           {"ar", "في انتظار الطابعة: لا تستجيب، وربما هي مطفأة"}}) {
    SCOPED_TRACE(lang);
    const std::string out = phoneReadsJob(dir.path(), uri, 1, lang);
    EXPECT_NE(out.find("job-state (enum) = pending"), std::string::npos) << out;
    EXPECT_NE(out.find(says), std::string::npos) << out;
  }
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

// The owner renames a printer in the admin UI: the address every enrolled
// phone was given still answers for that printer, under its new name, and
// prints there.
TEST(ServePhone, ARenameInTheAdminUIKeepsThePhonesAddress) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "curl", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-serve-phone-rename");
  testutil::DNSSD dnssd(dir.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Spare");
  ASSERT_TRUE(eve.ok());
  const std::string data = dir.Join("data");
  ASSERT_NO_FATAL_FAILURE(SeedAdmin(data, {{"lang", "en"}}));
  const std::vector<std::string> keys = storePrintersAndPhones(data, {{"spare-mono", eve.uri()}});
  ASSERT_EQ(keys.size(), 1u);
  const int admin = testutil::FreePort();
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
  AdminClient owner(dir.path(), admin);
  ASSERT_TRUE(owner.SignIn()) << srv.Log();
  int64_t id = 0;
  {
    auto st = store::Open(data + "/tarnwick.db");
    ASSERT_TRUE(st);
    auto p = (*st)->PrinterBySlug("spare-mono");
    ASSERT_TRUE(p);
    id = p->ID;
  }
  const auto [code, page] = owner.Submit("/printers/" + std::to_string(id),
                                         {"name=Spare Laser", "kind=ipp", "uri=" + eve.uri(),
                                          "language=pdf", "enabled=1", "media=iso_a4_210x297mm"});
  ASSERT_EQ(code, 303) << page << srv.Log();

  const std::string uri = phoneURI(keys[0], "spare-mono");
  const std::string test = dir.Join("name.test");
  std::ofstream(test) << "{\n NAME \"name\"\n OPERATION Get-Printer-Attributes\n"
                         " GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n"
                         " ATTR keyword requested-attributes printer-name\n"
                         " STATUS successful-ok\n}\n";
  auto named = testutil::RunProcess({"ipptool", "-tv", "-T", "20", uri, test}, "", 60s);
  EXPECT_EQ(named.exitCode, 0) << named.out;
  EXPECT_NE(named.out.find("printer-name (nameWithoutLanguage) = Spare Laser"), std::string::npos)
      << named.out;
  auto sent = phonePrints(uri, onePagePDF(dir.path(), "renamed"));
  ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
  EXPECT_TRUE(eve.WaitForDocuments(1)) << srv.Log();
  const model::Job job =
      jobWhen(data, 1, [](const model::Job& j) { return j.State == model::kStateDone; });
  EXPECT_EQ(job.State, model::kStateDone) << job.Error;
  EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
