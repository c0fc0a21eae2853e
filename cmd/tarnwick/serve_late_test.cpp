// A crash of the real executable's serve command (kill -9) while an IPP
// printer has the whole document and holds its answer (an ippeveprinter
// behind a proxy that answers late), with serve started again at once on
// the same data folder: the job reaches the printer once, for a phone's
// job and an Odoo job alike, inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "cmd/tarnwick/test_serve.h"
#include "internal/devices/service.h"
#include "internal/model/job.h"
#include "internal/model/test_printer.h"
#include "internal/odoo/test_agent.h"
#include "internal/queue/test_late.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using queue::testing::LateProxy;

// How long the proxy holds the printer's answer to the document: the kill
// falls well inside it, also on a loaded machine.
constexpr auto kHeld = 12s;
// The proxy tells a document from the printer's questions by its size.
constexpr size_t kQuestionsBelow = 4 << 10;

// A one-page PDF showing word, padded past what any question weighs (and
// under what is worth compressing, so that it goes with its length).
std::string paddedPDF(const std::string& dir, const std::string& word) {
  std::string doc = readFile(onePagePDF(dir, word));
  if (doc.empty()) return "";
  doc.insert(doc.find('\n') + 1, "%" + std::string(20000, 'x') + "\n");
  const std::string path = dir + "/" + word + ".pdf";
  std::ofstream(path) << doc;
  return path;
}

std::vector<model::Job> rowsOf(const std::string& data) {
  std::vector<model::Job> out;
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return out;
  auto all = (*st)->ListJobs(50);
  EXPECT_TRUE(all) << all.error().Text();
  if (all) out = *all;
  return out;
}

bool ended(const model::Job& j) { return j.State == "done" || j.State == "failed"; }

std::vector<std::string> serveArgs() {
  return {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"};
}

// The printers the job goes to: one that takes the PDF as it is (one
// Print-Job), and one that takes PWG raster only, so that the document is
// drawn as it is sent (Create-Job, then Send-Document as it is made).
struct PrinterKind {
  std::string name;
  std::string formats;
};
const std::vector<PrinterKind> kPrinterKinds = {
    {"a printer of PDF", "application/pdf"},
    {"a printer of PWG raster", "image/pwg-raster"},
};

// An ippeveprinter of formats behind the late proxy, stored as the printer
// "late" in data with one phone enrolled for it, and the serve process the
// test kills and starts again.
struct LatePrinterShop {
  LatePrinterShop(const std::string& name, const std::string& formats)
      : dir("tw-serve-" + name),
        dnssd(dir.Join("dnssd")),
        data(dir.Join("data")),
        eve(dir.Join("eve"), testutil::FreePort(), formats, "Late", {"-c", "/bin/true"}),
        proxy("127.0.0.1:" + std::to_string(eve.port()), LateProxy::Mode::kLate, kHeld,
              kQuestionsBelow) {
    EXPECT_TRUE(dnssd.ok()) << dnssd.error();
    EXPECT_TRUE(eve.ok()) << "ippeveprinter did not start";
    fs::create_directories(data + "/spool");
    auto st = store::Open(data + "/tarnwick.db");
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return;
    model::Printer p = model::TestIPPPrinter("late", proxy.uri());
    p.Name = "late";
    p.Caps.Formats = std::vector<std::string>{formats};
    auto pid = (*st)->UpsertPrinter(p);
    EXPECT_TRUE(pid) << pid.error().Text();
    if (!pid) return;
    auto phone = devices::Service{st->get(), nullptr}.Enroll("Anna's iPhone", {*pid});
    EXPECT_TRUE(phone) << phone.error().Text();
    if (phone)
      phoneURI = "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + phone->key + "/late";
  }
  [[nodiscard]] bool ok() const {
    return dnssd.ok() && eve.ok() && proxy.port() > 0 && !phoneURI.empty();
  }

  // Waits until the printer has the whole document and the proxy holds its
  // answer, then kills serve (and its engine with it).
  void KillWhileTheAnswerIsHeld(ServeProcess& srv) {
    ASSERT_TRUE(
        waitUntil([&] { return proxy.documents() == 1 && eve.Documents().size() == 1; }, 60s))
        << srv.Log();
    ASSERT_NE(srv.proc().Signal(SIGKILL, 20s), -1) << srv.Log();
  }

  testutil::TempDir dir;
  testutil::DNSSD dnssd;
  const std::string data;
  testutil::EvePrinter eve;
  LateProxy proxy;
  std::string phoneURI;
};

// What a phone reads with Get-Jobs of its completed jobs through serve:
// "job-id job-state" per job.
std::vector<std::string> phoneReadsCompletedJobs(const std::string& dir, const std::string& uri) {
  const std::string test = dir + "/get-jobs.test";
  std::ofstream(test) << "{\n NAME \"jobs\"\n OPERATION Get-Jobs\n"
                         " GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n"
                         " ATTR name requesting-user-name anna\n"
                         " ATTR keyword which-jobs completed\n"
                         " ATTR keyword requested-attributes job-id,job-state\n"
                         " STATUS successful-ok\n}\n";
  auto r = testutil::RunProcess({"ipptool", "-tv", "-T", "20", uri, test}, "", 60s);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> jobs;
  const std::regex row(R"(job-id \(integer\) = (\d+)\s+job-state \(enum\) = (\S+))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it)
    jobs.push_back((*it)[1].str() + " " + (*it)[2].str());
  return jobs;
}

// A phone's job: kill -9 while the printer holds its answer to the
// document, serve again at once: the job is found at the printer (in its
// job list, or by the id it named before the document) and followed
// there, one copy, done, and the phone reads it completed.
TEST(ServeLate, AKillWhileThePrinterHoldsItsAnswerPrintsAPhonesJobOnce) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  for (const PrinterKind& kind : kPrinterKinds) {
    SCOPED_TRACE(kind.name);
    LatePrinterShop shop("late-phone", kind.formats);
    ASSERT_TRUE(shop.ok());
    const std::string pdf = paddedPDF(shop.dir.path(), "phonekill");
    ASSERT_FALSE(pdf.empty());
    {
      ServeProcess srv(shop.dir.path(), serveArgs(), {}, "before.log");
      ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
      ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
      auto sent = testutil::RunProcess({"ipptool", "-tv", "-T", "30", "-f", pdf, shop.phoneURI,
                                        "/usr/share/cups/ipptool/print-job.test"},
                                       "", 90s);
      ASSERT_EQ(sent.exitCode, 0) << sent.out << srv.Log();
      ASSERT_NO_FATAL_FAILURE(shop.KillWhileTheAnswerIsHeld(srv));
    }
    const auto rows = rowsOf(shop.data);
    ASSERT_EQ(rows.size(), 1u);
    const int64_t id = rows[0].ID;
    EXPECT_EQ(rows[0].State, "printing") << "the kill left it at the printer";

    ServeProcess again(shop.dir.path(), serveArgs(), {}, "after.log");
    ASSERT_TRUE(again.WaitFor("msg=\"app: public listener up\"", 60s)) << again.Log();
    model::Job end;
    ASSERT_TRUE(waitUntil(
        [&] {
          auto now = rowsOf(shop.data);
          if (now.size() != 1) return true;
          end = now[0];
          return ended(end);
        },
        60s))
        << end.State << again.Log();
    ASSERT_EQ(rowsOf(shop.data).size(), 1u);
    EXPECT_EQ(end.State, "done") << end.Error << again.Log();
    EXPECT_NE(phoneReadsJob(shop.dir.path(), shop.phoneURI, id, "en")
                  .find("job-state (enum) = completed"),
              std::string::npos);
    EXPECT_EQ(phoneReadsCompletedJobs(shop.dir.path(), shop.phoneURI),
              std::vector<std::string>{std::to_string(id) + " completed"});
    std::this_thread::sleep_for(2s);  // nothing goes out after the end
    EXPECT_EQ(shop.proxy.documents(), 1) << "sent again";
    EXPECT_EQ(shop.eve.Documents().size(), 1u) << "printed once";
    EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
  }
}

// An Odoo job: kill -9 while the printer holds its answer, serve again at
// once; Odoo, which offers the job again, has it matched to the row the
// job has: one copy, one row, one result (printed).
TEST(ServeLate, AKillWhileThePrinterHoldsItsAnswerPrintsAnOdooJobOnceWithOneResult) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "python3", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  for (const PrinterKind& kind : kPrinterKinds) {
    SCOPED_TRACE(kind.name);
    LatePrinterShop shop("late-odoo", kind.formats);
    ASSERT_TRUE(shop.ok());
    odoo::testing::Agent agent(shop.dir.path());
    ASSERT_TRUE(agent.ok());
    {
      auto st = store::Open(shop.data + "/tarnwick.db");
      ASSERT_TRUE(st) << st.error().Text();
      auto link = (*st)->UpsertOdooLink(odoo::testing::LinkTo(agent.url()));
      ASSERT_TRUE(link) << link.error().Text();
    }
    const std::string pdf = readFile(paddedPDF(shop.dir.path(), "odookill"));
    ASSERT_FALSE(pdf.empty());
    agent.SetJobs(nlohmann::json::array({odoo::testing::Job(7, "pdf", "late", pdf)}));
    {
      ServeProcess srv(shop.dir.path(), serveArgs(), {}, "before.log");
      ASSERT_NO_FATAL_FAILURE(shop.KillWhileTheAnswerIsHeld(srv));
    }
    EXPECT_TRUE(agent.Results().empty()) << agent.State().dump();

    ServeProcess again(shop.dir.path(), serveArgs(), {}, "after.log");
    ASSERT_TRUE(waitUntil([&] { return !agent.Results().empty(); }, 60s))
        << agent.State().dump() << again.Log();
    std::this_thread::sleep_for(5s);  // a few more polls: nothing more
    const auto results = agent.Results();
    ASSERT_EQ(results.size(), 1u) << "reported once: " << results.dump();
    EXPECT_EQ(results[0]["ok"], true) << results[0].dump() << again.Log();
    EXPECT_EQ(shop.proxy.documents(), 1) << "sent again";
    EXPECT_EQ(shop.eve.Documents().size(), 1u) << "printed once";
    const auto rows = rowsOf(shop.data);
    ASSERT_EQ(rows.size(), 1u) << "a second row for the job offered again";
    EXPECT_EQ(rows[0].OdooJobID, 7);
    EXPECT_EQ(rows[0].State, "done") << rows[0].Error;
    EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
  }
}

}  // namespace
}  // namespace tarnwick::cmd
