// End to end with real peers, in a private network namespace: the print
// service on TLS in front of the real queue, whose workers print to
// ippeveprinter; ipptool's conformance suites and CUPS as the clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "internal/app/app.h"
#include "internal/convert/convert.h"
#include "internal/ippserver/test_service.h"
#include "internal/printers/backend.h"
#include "internal/render/render.h"
#include "internal/testutil/cupsd.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT
namespace tu = tarnwick::testutil;
namespace fs = std::filesystem;

// ---- documents ----

// A page program with colour and text; pages pages of it.
std::string pageProgram(int pages) {
  std::string ps = "%!PS-Adobe-3.0\n/Helvetica findfont 28 scalefont setfont\n";
  for (int p = 1; p <= pages; p++) {
    ps +=
        "1 0 0 setrgbcolor 72 72 200 100 rectfill\n"
        "0 0.6 0.2 setrgbcolor 300 300 150 150 rectfill\n"
        "0 0 1 setrgbcolor 100 450 80 80 rectfill\n"
        "0 setgray 72 650 moveto (Tarnwick test page " +
        std::to_string(p) + ") show\nshowpage\n";
  }
  return ps;
}

bool gs(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
  std::vector<std::string> argv = {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-sOutputFile=" + out);
  argv.push_back(in);
  auto r = tu::RunProcess(argv, "", std::chrono::seconds(120));
  if (r.exitCode != 0) ADD_FAILURE() << "gs " << out << ": " << r.out;
  return r.exitCode == 0 && fs::exists(out);
}

// Every document the conformance suites name, made once per build folder.
// The PWG raster samples the service takes (300 dpi, sgray_8 and srgb_8)
// are rendered at their size; the others are never sent to a printer that
// does not list their resolution or type, and are small pages of the right
// kind, since ipptool wants every named file to exist.
std::string suiteDocuments() {
  static const std::string dir = [] {
    const std::string dest = std::string(TW_BINARY_DIR) + "/ippserver-suite-docs";
    if (fs::exists(dest + "/.complete")) return dest;
    // Several test processes may ask at once on a fresh build: each makes
    // the documents in a folder of its own and moves it into place whole,
    // so that none reads a file another is still writing.
    const std::string d = dest + ".tmp-" + std::to_string(::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(d + "/" + name) << text;
    };
    write("document-a4.ps", pageProgram(2));
    write("document-letter.ps", pageProgram(2));
    write("onepage.ps", pageProgram(1));
    std::string ps = d + "/document-a4.ps", one = d + "/onepage.ps";
    bool ok =
        gs({"-sDEVICE=pdfwrite", "-sPAPERSIZE=a4", "-dFIXEDMEDIA"}, ps, d + "/document-a4.pdf") &&
        gs({"-sDEVICE=pdfwrite", "-sPAPERSIZE=letter", "-dFIXEDMEDIA"}, ps,
           d + "/document-letter.pdf") &&
        gs({"-sDEVICE=jpeg", "-r100", "-dDEVICEWIDTHPOINTS=432", "-dDEVICEHEIGHTPOINTS=288",
            "-dFIXEDMEDIA"},
           one, d + "/color.jpg") &&
        gs({"-sDEVICE=jpeggray", "-r100", "-dDEVICEWIDTHPOINTS=432", "-dDEVICEHEIGHTPOINTS=288",
            "-dFIXEDMEDIA"},
           one, d + "/gray.jpg");
    struct Type {
      std::string name;
      int space, bits;
    };
    const std::vector<Type> types = {{"black-1", 3, 1},
                                     {"cmyk-8", 6, 8},
                                     {"sgray-8", 18, 8},
                                     {"srgb-8", 19, 8},
                                     {"srgb-16", 19, 16}};
    struct Sample {
      std::string name;  // before -<type>-<dpi>dpi.pwg
      std::vector<std::string> page;
      int pages;
    };
    const std::vector<Sample> samples = {
        {"color.jpg-4x6", {"-dDEVICEWIDTHPOINTS=288", "-dDEVICEHEIGHTPOINTS=432"}, 1},
        {"gray.jpg-4x6", {"-dDEVICEWIDTHPOINTS=288", "-dDEVICEHEIGHTPOINTS=432"}, 1},
        {"document-a4", {"-sPAPERSIZE=a4"}, 2},
        {"document-letter", {"-sPAPERSIZE=letter"}, 2},
        {"onepage-a4", {"-sPAPERSIZE=a4"}, 1},
        {"onepage-letter", {"-sPAPERSIZE=letter"}, 1},
    };
    for (int dpi : {150, 180, 300, 360, 600, 720}) {
      for (const auto& t : types) {
        std::string sub = d + "/pwg-raster-samples-" + std::to_string(dpi) + "dpi/" + t.name;
        fs::create_directories(sub);
        bool real = dpi == 300 && (t.name == "sgray-8" || t.name == "srgb-8");
        std::string small;  // one small page of this kind, copied under every name
        for (const auto& s : samples) {
          std::string out =
              sub + "/" + s.name + "-" + t.name + "-" + std::to_string(dpi) + "dpi.pwg";
          std::vector<std::string> args = {"-sDEVICE=pwgraster", "-r" + std::to_string(dpi),
                                           "-dcupsColorSpace=" + std::to_string(t.space),
                                           "-dcupsBitsPerColor=" + std::to_string(t.bits),
                                           "-dFIXEDMEDIA"};
          if (real) {
            args.insert(args.end(), s.page.begin(), s.page.end());
            ok = ok && gs(args, s.pages == 2 ? ps : one, out);
          } else {
            if (small.empty()) {
              small = sub + "/.small.pwg";
              args.push_back("-dDEVICEWIDTHPOINTS=72");
              args.push_back("-dDEVICEHEIGHTPOINTS=72");
              ok = ok && gs(args, one, small);
            }
            std::error_code ec;
            fs::copy_file(small, out, fs::copy_options::overwrite_existing, ec);
            ok = ok && !ec;
          }
        }
      }
    }
    if (!ok) return d;
    write(".complete", "");
    std::error_code ec;
    fs::rename(d, dest, ec);
    if (ec && !fs::exists(dest + "/.complete")) {  // a torn folder of an earlier run
      fs::remove_all(dest, ec);
      fs::rename(d, dest, ec);
    }
    if (ec) fs::remove_all(d, ec);  // another process moved its folder into place first
    return dest;
  }();
  return dir;
}

// ---- the world: printers behind ippeveprinter, the queue running ----

// The real backend of a printer, followed by a short pause: ippeveprinter
// answers "busy" to a job that comes within a few milliseconds of the one
// before, and the queue then waits a pause of a second or more for it; the
// suites' many short jobs would spend most of their time in such pauses.
class pacedBackend final : public printers::Backend {
 public:
  explicit pacedBackend(std::unique_ptr<printers::Backend> inner) : inner_(std::move(inner)) {}
  base::Status Print(const base::Context& ctx, const printers::Doc& doc) override {
    auto s = inner_->Print(ctx, doc);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return s;
  }

 private:
  std::unique_ptr<printers::Backend> inner_;
};

struct E2E {
  tu::TempDir h{"ippsrv-e2e"};
  std::unique_ptr<tu::DNSSD> dnssd;
  std::unique_ptr<tu::EvePrinter> eve1, eve2;
  std::unique_ptr<store::Store> st;
  devices::Service devs;
  std::unique_ptr<devices::Guard> guard;
  std::shared_ptr<render::Renderer> renderer;
  printers::Env env;
  std::unique_ptr<queue::Queue> q;
  std::unique_ptr<Submitter> sub;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  std::thread runner;
  std::unique_ptr<TLSServer> srv;
  model::Printer office, lab;
  std::string key;
  bool ready = false;

  E2E() {
    dnssd = std::make_unique<tu::DNSSD>(h.Join("dnssd"));
    if (!dnssd->ok()) {
      ADD_FAILURE() << "DNS-SD: " << dnssd->error();
      return;
    }
    // Two-sided like the stored printers, and quick: while it simulates
    // printing it answers "busy" to the next job for seconds; a command that
    // ends at once makes each job complete as soon as it has arrived.
    const std::vector<std::string> args = {"-2", "-c", "/bin/true"};
    const std::string formats = "application/pdf,image/pwg-raster,image/urf,image/jpeg";
    eve1 = std::make_unique<tu::EvePrinter>(h.Join("eve1"), tu::FreePort(), formats, "Eve1", args);
    eve2 = std::make_unique<tu::EvePrinter>(h.Join("eve2"), tu::FreePort(), formats, "Eve2", args);
    if (!eve1->ok() || !eve2->ok()) {
      ADD_FAILURE() << "ippeveprinter did not start";
      return;
    }
    std::string spool = h.Join("spool");
    fs::create_directories(spool);
    auto s = store::Open(h.Join("tarnwick.db"));
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    st = std::move(*s);
    devs.St = st.get();
    guard = devices::NewGuard();
    auto r = render::Renderer::New(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << "renderer: " << r.error().Text();
      return;
    }
    renderer = *r;
    q = queue::Queue::New(
        *st, spool,
        [this](const base::Context& c, const std::string& path, std::string_view format,
               const model::Caps& caps, const convert::Options& opts) {
          return convert::Prepare(c, *renderer, path, format, caps, opts);
        },
        [this](const model::Printer& p) -> base::Result<std::unique_ptr<printers::Backend>> {
          TW_ASSIGN_OR_RETURN(auto b, env.For(p));
          return std::unique_ptr<printers::Backend>(std::make_unique<pacedBackend>(std::move(b)));
        },
        nullptr);
    sub = std::make_unique<app::QueueSubmitter>(*q);
    office = addPrinter("office", "Office", eve1->uri());
    lab = addPrinter("lab", "Lab", eve2->uri());
    auto e = devs.Enroll("Test iPad", {});
    if (!e) {
      ADD_FAILURE() << e.error().Text();
      return;
    }
    key = e->key;
    if (auto rec = q->Recover(); !rec) ADD_FAILURE() << rec.error().Text();
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    runner = std::thread([this] { q->Run(ctx); });
    srv = std::make_unique<TLSServer>([this](int port) {
      return New(Deps{&devs, guard.get(), st.get(), sub.get(), "127.0.0.1", port, 0});
    });
    ready = true;
  }
  ~E2E() {
    srv.reset();
    if (stop) stop();
    if (runner.joinable()) runner.join();
    q.reset();
    if (renderer) (void)renderer->Close();
  }

  model::Printer addPrinter(std::string slug, std::string name, std::string uri) {
    model::Printer p;
    p.Slug = std::move(slug);
    p.Name = std::move(name);
    p.Kind = std::string(model::kKindIPP);
    p.URI = std::move(uri);
    p.Language = "pdf";
    p.Site = "main";
    p.Caps.Formats =
        std::vector<std::string>{"application/pdf", "image/pwg-raster", "image/urf", "image/jpeg"};
    p.Caps.Media = std::vector<model::Media>{{"iso_a4_210x297mm", 210, 297},
                                             {"na_letter_8.5x11in", 215.9, 279.4}};
    p.Caps.DefaultMedia = "iso_a4_210x297mm";
    p.Caps.Color = true;
    p.Caps.Duplex = true;
    p.Caps.Resolutions = std::vector<int64_t>{300};
    p.Enabled = true;
    auto id = st->UpsertPrinter(p);
    EXPECT_TRUE(id.has_value());
    p.ID = id.value_or(0);
    return p;
  }

  std::string uri(const std::string& slug = "office") const {
    return "ipps://127.0.0.1:" + std::to_string(srv->port()) + "/p/" + key + "/" + slug;
  }
  size_t jobsIn(std::string_view state) {
    auto j = st->JobsInState(state);
    return j ? j->size() : 0;
  }
  // Waits until no job is pending or printing (a passing failure is
  // retried 30 s later, so this can take a while).
  bool settled(std::chrono::seconds limit = std::chrono::seconds(240)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (jobsIn(model::kStatePending) + jobsIn(model::kStatePrinting) +
              jobsIn(model::kStateReceiving) ==
          0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A job of the device that waits for its document.
  // One is enough, and a device may keep only a few waiting at once: the
  // one made for an earlier suite stands until the sweep ends it.
  int64_t createdJob() {
    if (auto waiting = st->JobsInState(model::kStateCreated); waiting && !waiting->empty())
      return waiting->back().ID;
    auto c = Client::Dial(srv->addr());
    if (!c) return 0;
    auto a = c->Do("POST", "/p/" + key + "/office", Req(ippwire::kCreateJob).Bytes());
    if (!a) return 0;
    return IntOf(a->IPP(), ippwire::kJobAttributes, "job-id").value_or(0);
  }
};

// The documents a test printer received (its own output files left out).
std::vector<std::string> received(const tu::EvePrinter& eve) {
  std::vector<std::string> out;
  for (auto& d : eve.Documents())
    if (!d.ends_with(".prn")) out.push_back(d);
  return out;
}

#define E2E_PEERS()                    \
  TW_PRIVATE_NETWORK();                \
  TW_REQUIRE_PROGRAM("ippeveprinter"); \
  TW_REQUIRE_PROGRAM("avahi-daemon");  \
  TW_REQUIRE_PROGRAM("dbus-daemon");   \
  TW_REQUIRE_PROGRAM("gs")

// ---- ipptool ----

// The failed tests of one ipptool run, by suite file and test name.
struct SuiteResult {
  std::set<std::pair<std::string, std::string>> failed;
  std::string out;
  int exitCode = -1;
};

// Runs ipptool in test mode over suites (each with the suites it includes)
// against uri. ipptool finds FILE names beside the test file, so the suites
// are copied next to the documents.
SuiteResult runSuites(const std::string& uri, const std::vector<std::string>& suites) {
  std::string docs = suiteDocuments();
  std::set<std::string> copy = {"ipp-1.1.test", "ipp-2.0.test", "ipp-2.1.test"};
  copy.insert(suites.begin(), suites.end());
  for (const auto& t : copy)
    fs::copy_file("/usr/share/cups/ipptool/" + t, docs + "/" + t,
                  fs::copy_options::overwrite_existing);
  // Some suites name ../data/testprint.ps.
  fs::create_directories(docs + "/../data");
  fs::copy_file(docs + "/document-a4.ps", docs + "/../data/testprint.ps",
                fs::copy_options::overwrite_existing);
  SuiteResult res;
  res.exitCode = 0;
  std::regex fail(R"(^\s*(.*?)\s+\[FAIL\]\s*$)");
  // One run per suite, so that every failure is known by its suite.
  for (const auto& suite : suites) {
    auto r = tu::RunProcess({"ipptool", "-t", "-I", "-R", "-T", "30", "-f",
                             docs + "/document-a4.pdf", uri, docs + "/" + suite},
                            "", std::chrono::minutes(10));
    res.out += "==== " + suite + "\n" + r.out;
    if (r.exitCode != 0) res.exitCode = r.exitCode;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, fail)) res.failed.insert({suite, m[1]});
    }
  }
  return res;
}

// The jobs as the store has them, for a failure's report.
std::string jobTable(store::Store& st) {
  std::string out;
  auto jobs = st.ListJobs(1000);
  if (!jobs) return jobs.error().Text();
  for (const auto& j : *jobs)
    out += std::to_string(j.ID) + " " + j.State + " attempts=" + std::to_string(j.Attempts) +
           " format=" + j.Format + " title=" + j.Title + " err=" + j.Error + "\n";
  return out;
}

// Where ipptool's generic expectations and the print service's contract
// part ways on purpose: the tests that fail for that reason, each with the
// rule of the service it meets instead.
struct Deviation {
  std::string suite, test, why;
};
const std::vector<Deviation>& deviations() {
  static const std::vector<Deviation> list = {
      {"ipp-2.2.test", "PWG 5100.12 section 6.3 - Required Printer Description Attributes",
       "the service is IPP 1.1 and 2.0 (ipp-versions-supported \"1.1\", \"2.0\"): no job "
       "hold, priority, sheets or notification attributes"},
      {"ipp-2.2.test", "PWG 5100.12 section 6.4 - Required Printer Description Attributes",
       "the service is IPP 1.1 and 2.0: no number-up, printer alerts, proof print, and one "
       "document per job (multiple-document-jobs-supported false)"},
      {"ipp-everywhere.test", "RFC 8011 section 4.2.6: Get-Jobs Operation (my-jobs different user)",
       "a device sees all of its own jobs on the printer; my-jobs and requesting-user-name do not "
       "narrow the list"},
      {"ipp-2.2.test", "RFC 8011 section 4.2.6: Get-Jobs Operation (my-jobs different user)",
       "a device sees all of its own jobs on the printer; my-jobs and requesting-user-name do not "
       "narrow the list"},
      {"print-job-gzip.test", "Print file using Print-Job and compression=gzip",
       "compression other than none gets 0x040F \"only compression none is supported\""},
      {"print-job-deflate.test", "Print file using Print-Job and compression=deflate",
       "compression other than none gets 0x040F \"only compression none is supported\""},
      {"print-job-media-col.test", "Print test page using Print-Job + media-col",
       "a media-col size that matches no offered media is refused (0x040B), never substituted"},
      {"create-job-format.test", "... and send-document",
       "a document-format outside the accepted list (here PostScript) gets 0x040A"},
      {"create-job-timeout.test", "... and send-document",
       "Send-Document without last-document gets 0x0400 \"last-document is required\""},
      {"get-printer-attributes-suite.test", "Get-Printer-Attributes (no requested-attributes)",
       "without requested-attributes every printer attribute is returned, media-col-database "
       "included"},
      {"get-printer-attributes-suite.test", "Get-Printer-Attributes (requested-attributes='all')",
       "\"all\" returns every printer attribute, media-col-database included"},
      {"get-printer-attributes-suite.test",
       "Get-Printer-Attributes (requested-attributes='printer-description')",
       "\"printer-description\" returns every printer attribute"},
      {"get-printer-attributes-suite.test",
       "Get-Printer-Attributes (requested-attributes='job-template')",
       "\"job-template\" selects every name ending in -default, -supported, -ready or "
       "-database, also description attributes such as charset-supported"},
      {"get-printer-attributes-suite.test",
       "Get-Printer-Attributes (requested-attributes='media-col-database')",
       "the suite asks for 'all' in this test yet expects media-col-database alone; no printer "
       "can pass it"},
      {"get-printer-description-attributes.test",
       "Get Printer Description attributes using Get-Printer-Attributes",
       "\"printer-description\" returns every printer attribute"},
  };
  return list;
}

TEST(E2E, IPPToolSuitesPassExceptWhereTheServiceDiffersOnPurpose) {
  E2E_PEERS();
  TW_REQUIRE_PROGRAM("ipptool");
  E2E e;
  ASSERT_TRUE(e.ready);
  // print-job-media-needed.test waits for a printer to run out of paper:
  // a manual test that cannot end here. Print-URI, Send-URI, Hold-Job and
  // the CUPS administration suites test operations the service does not
  // offer.
  const std::vector<std::string> suites = {
      "ipp-everywhere.test",  // with ipp-2.0.test and ipp-1.1.test
      "ipp-2.2.test",         // with ipp-2.1.test
      "print-job.test",
      "print-job-letter.test",
      "print-job-and-wait.test",
      "print-job-manual.test",
      "print-job-password.test",
      "print-job-gzip.test",
      "print-job-deflate.test",
      "print-job-media-col.test",
      "create-job.test",
      "create-job-format.test",
      "create-job-timeout.test",
      "validate-job.test",
      "get-jobs.test",
      "get-completed-jobs.test",
      "get-printer-attributes.test",
      "get-printer-attributes-suite.test",
      "get-printer-description-attributes.test",
      "get-job-template-attributes.test",
      "identify-printer.test",
      "identify-printer-display.test",
      "identify-printer-multiple.test",
      "cancel-current-job.test",
  };
  // Each suite starts with the printer idle, so that its first job, which
  // some suites follow to its end, does not wait for a retry. A job that
  // waits for its document stands in the device's list meanwhile: the
  // device sees every job of its own, whatever user name a request gives.
  SuiteResult r;
  for (const auto& suite : suites) {
    ASSERT_TRUE(e.settled()) << jobTable(*e.st);
    ASSERT_GT(e.createdJob(), 0);
    SuiteResult one = runSuites(e.uri(), {suite});
    r.failed.insert(one.failed.begin(), one.failed.end());
    r.out += one.out;
  }
  std::set<std::pair<std::string, std::string>> want;
  for (const auto& d : deviations()) want.insert({d.suite, d.test});
  for (const auto& f : r.failed)
    EXPECT_TRUE(want.contains(f)) << "unexpected failure: " << f.first << ": " << f.second;
  for (const auto& w : want)
    EXPECT_TRUE(r.failed.contains(w))
        << "now passes (update the list): " << w.first << ": " << w.second;
  EXPECT_NE(r.out.find("ipp-everywhere.test"), std::string::npos) << r.out;

  // Every job the suites sent reached the printer or ended as the suite
  // asked (cancelled, closed); none is left in between. A job cancelled
  // while it printed may have reached the printer before its cancel.
  ASSERT_TRUE(e.settled()) << jobTable(*e.st);
  auto done = e.st->JobsInState(model::kStateDone);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->empty());
  auto failed = e.st->JobsInState(model::kStateFailed);
  ASSERT_TRUE(failed.has_value());
  const size_t cancelled = static_cast<size_t>(std::count_if(
      failed->begin(), failed->end(),
      [](const model::Job& j) { return j.Error == model::kErrCanceled; }));
  const size_t arrived = received(*e.eve1).size();
  EXPECT_GE(arrived, done->size()) << jobTable(*e.st);
  EXPECT_LE(arrived, done->size() + cancelled) << jobTable(*e.st);

  // The job queries want a job URI: one of a job that has printed.
  SuiteResult q = runSuites(e.uri() + "/" + std::to_string(done->back().ID),
                            {"get-job-attributes.test", "get-job-attributes2.test"});
  EXPECT_TRUE(q.failed.empty()) << q.out;
  EXPECT_EQ(q.exitCode, 0) << q.out;
  if (::testing::Test::HasFailure()) std::cout << r.out << "\n" << jobTable(*e.st) << std::endl;
}

// ---- CUPS as the client ----

using tu::Cupsd;

void openUp(const std::string& path) { tu::OpenToCupsFilters(path); }

TEST(E2E, CUPSPrintsThroughTheServiceToThePrinter) {
  E2E_PEERS();
  TW_REQUIRE_PROGRAM("cupsd");
  TW_REQUIRE_PROGRAM("lpadmin");
  TW_REQUIRE_PROGRAM("lp");
  E2E e;
  ASSERT_TRUE(e.ready);
  openUp(e.h.path());
  std::string docs = suiteDocuments();
  Cupsd cups(e.h.Join("cups"));
  ASSERT_TRUE(cups.ok) << "cupsd did not start";

  // The queue is made from what the service says about the printer.
  auto add = tu::RunProcess(
      {"lpadmin", "-h", cups.server(), "-p", "tw", "-E", "-v", e.uri(), "-m", "everywhere"}, "",
      std::chrono::seconds(90));
  ASSERT_EQ(add.exitCode, 0) << add.out << cups.errorLog();
  ASSERT_TRUE(cups.waitSettled("tw", {"application/pdf"})) << cups.errorLog();
  auto lp = tu::RunProcess(
      {"lp", "-h", cups.server(), "-d", "tw", "-t", "from CUPS", docs + "/document-letter.pdf"}, "",
      std::chrono::seconds(60));
  ASSERT_EQ(lp.exitCode, 0) << lp.out;

  // The document goes from CUPS through the service and the queue to the
  // printer behind it.
  ASSERT_TRUE(e.eve1->WaitForDocuments(1, std::chrono::seconds(90)))
      << jobTable(*e.st) << cups.errorLog();
  ASSERT_TRUE(e.settled()) << jobTable(*e.st);
  auto jobs = e.st->ListJobs(10);
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 1u) << jobTable(*e.st);
  const model::Job& j = jobs->front();
  EXPECT_EQ(j.State, model::kStateDone) << j.Error;
  EXPECT_EQ(j.PrinterID, e.office.ID);
  EXPECT_EQ(j.Format, "application/pdf");
  EXPECT_EQ(j.Title, "from CUPS");
  EXPECT_EQ(j.DeviceLabel, "Test iPad");
  auto got = received(*e.eve1);
  ASSERT_EQ(got.size(), 1u);
  auto bytes = base::io::ReadFile(got[0]);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->starts_with("%PDF")) << got[0];
  if (tu::HaveProgram("qpdf")) {
    auto pages = tu::RunProcess({"qpdf", "--show-npages", got[0]});
    EXPECT_EQ(pages.exitCode, 0) << pages.out;
    EXPECT_EQ(std::string(base::TrimSpace(pages.out)), "2");
  }
}

// ---- many clients ----

TEST(E2E, FiftyClientsAtOnceToTwoPrintersAllPrint) {
  E2E_PEERS();
  E2E e;
  ASSERT_TRUE(e.ready);
  std::string pdf = *base::io::ReadFile(suiteDocuments() + "/document-a4.pdf");
  constexpr int kClients = 50;
  std::mutex mu;
  std::map<int64_t, std::string> sent;  // job id -> printer slug
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      std::string slug = i % 2 == 0 ? "office" : "lab";
      auto c = Client::Dial(e.srv->addr());
      if (!c) {
        failures++;
        return;
      }
      Req r(ippwire::kPrintJob, e.uri(slug));
      r.Op(nameA("job-name", "load " + std::to_string(i)));
      auto a = c->Do("POST", "/p/" + e.key + "/" + slug, r.Bytes(pdf));
      std::optional<int32_t> id;
      if (a && a->code == 200) id = IntOf(a->IPP(), ippwire::kJobAttributes, "job-id");
      if (!id) {
        failures++;
        return;
      }
      std::lock_guard lock(mu);
      sent[*id] = slug;
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(sent.size(), static_cast<size_t>(kClients));

  // Every job is printed once, by the printer it was sent to.
  ASSERT_TRUE(e.settled(std::chrono::seconds(280))) << jobTable(*e.st);
  for (const auto& [id, slug] : sent) {
    auto j = e.st->JobByID(id);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->State, model::kStateDone) << id << " " << j->Error;
    EXPECT_EQ(j->PrinterID, slug == "office" ? e.office.ID : e.lab.ID);
    EXPECT_EQ(j->SpoolPath, "");
  }
  EXPECT_EQ(received(*e.eve1).size(), static_cast<size_t>(kClients / 2));
  EXPECT_EQ(received(*e.eve2).size(), static_cast<size_t>(kClients / 2));
  // Nothing is left in the spool folder.
  EXPECT_TRUE(FilesIn(e.h.Join("spool")).empty());
}

// ---- the whole server ----

TEST(E2E, TheServerTakesAJobFromCUPSOnItsPublicSide) {
  E2E_PEERS();
  TW_REQUIRE_PROGRAM("cupsd");
  TW_REQUIRE_PROGRAM("lpadmin");
  LogCapture log;
  tu::TempDir h{"ippsrv-app"};
  openUp(h.path());
  tu::DNSSD dnssd(h.Join("dnssd"));
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  tu::EvePrinter eve(h.Join("eve"), tu::FreePort(),
                     "application/pdf,image/pwg-raster,image/urf,image/jpeg", "Eve",
                     {"-2", "-c", "/bin/true"});
  ASSERT_TRUE(eve.ok());

  // The data folder as the administrator left it: one printer, one
  // enrolled device, the public port.
  std::string data = h.Join("data");
  fs::create_directories(data);
  int port = tu::FreePort();
  std::string key;
  {
    auto st = store::Open(data + "/tarnwick.db");
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    model::Printer p;
    p.Slug = "office";
    p.Name = "Office";
    p.Kind = std::string(model::kKindIPP);
    p.URI = eve.uri();
    p.Language = "pdf";
    p.Site = "main";
    p.Caps.Formats = std::vector<std::string>{"application/pdf", "image/pwg-raster", "image/jpeg"};
    p.Caps.Media = std::vector<model::Media>{{"iso_a4_210x297mm", 210, 297},
                                             {"na_letter_8.5x11in", 215.9, 279.4}};
    p.Caps.Duplex = true;
    p.Enabled = true;
    ASSERT_TRUE((*st)->UpsertPrinter(p).has_value());
    devices::Service devs{st->get(), nullptr};
    auto e = devs.Enroll("Phone", {});
    ASSERT_TRUE(e.has_value());
    key = e->key;
    ASSERT_TRUE((*st)->SetSetting("public_port", std::to_string(port)).has_value());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  app::Options opts;
  opts.AdminAddr = "127.0.0.1:0";
  opts.HTTPAddr = "127.0.0.1:0";
  std::thread server([&, c = ctx] { result = app::Run(c, data, opts); });
  struct stopper {
    base::CancelFunc cancel;
    std::thread& t;
    ~stopper() {
      cancel();
      if (t.joinable()) t.join();
    }
  } stop{cancel, server};
  ASSERT_TRUE(tu::WaitForPort(port, std::chrono::seconds(30)));

  std::string uri = "ipps://127.0.0.1:" + std::to_string(port) + "/p/" + key + "/office";
  // A wrong key is refused with the empty 404 on the public side too.
  auto c = Client::Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  auto refused = c->Do("POST", "/p/" + std::string(43, 'x') + "/office",
                       Req(ippwire::kGetPrinterAttributes, uri).Bytes());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 404);
  EXPECT_EQ(refused->body, "");

  Cupsd cups(h.Join("cups"));
  ASSERT_TRUE(cups.ok);
  auto add = tu::RunProcess(
      {"lpadmin", "-h", cups.server(), "-p", "tw", "-E", "-v", uri, "-m", "everywhere"}, "",
      std::chrono::seconds(90));
  ASSERT_EQ(add.exitCode, 0) << add.out << cups.errorLog();
  ASSERT_TRUE(cups.waitSettled("tw", {"application/pdf"})) << cups.errorLog();
  auto lp =
      tu::RunProcess({"lp", "-h", cups.server(), "-d", "tw", suiteDocuments() + "/document-a4.pdf"},
                     "", std::chrono::seconds(60));
  ASSERT_EQ(lp.exitCode, 0) << lp.out;
  ASSERT_TRUE(eve.WaitForDocuments(1, std::chrono::seconds(90))) << cups.errorLog();
  auto got = received(eve);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(base::io::ReadFile(got[0]).value_or("").starts_with("%PDF"));

  stop.cancel();
  server.join();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  // The log saw the run (the refusal among it) and never the key.
  EXPECT_FALSE(log->With("app: public listener up").empty());
  EXPECT_EQ(log->With("ipp: access denied").size(), 1u);
  EXPECT_FALSE(log->Mentions(key)) << "a device key was logged";
}

}  // namespace
}  // namespace tarnwick::ippserver
