/*
 * Drives the printer pages through a signed-in test browser and compares the status, redirect and
 * HTML of each answer with what the store then holds; the remaining tests call samePrinter,
 * samePrinterByUUID, mediaNamed and fillTarget directly with tables of cases. A page test that
 * replaces a dependency fills deps_ first, then calls Build() and only then signs in. Forms come
 * from small builders, and the add form is posted either through Add, which expects success, or by
 * hand where a refusal or a repeated submission is the point. Waits and latches in the replaced
 * probes put concurrent requests into a known order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/printers/ipp.h"
#include "internal/testutil/latch.h"
#include "internal/web/admin/printer_view.h"
#include "internal/web/admin/same_uuid.h"
#include "internal/web/admin/server.h"
#include "internal/web/admin/test_site.h"
#include "internal/web/html/escape.h"

namespace tarnwick::web::admin {
namespace {

// The search covers the whole body byte for byte, so expected strings must match the rendered
// markup exactly, including attribute order and escaping, and a negative check speaks for the
// entire page.
bool Has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }

// A stored IPP printer (id 0: one being added).
model::Printer ipp(int64_t id, std::string name, std::string uri) {
  // Slug, Site and Caps keep their default values: these printers are only handed to the comparing
  // functions and are not written to a store.
  model::Printer p;
  p.ID = id;
  p.Name = std::move(name);
  p.Kind = std::string(model::kKindIPP);
  p.URI = std::move(uri);
  return p;
}

// The fixture gives each page test a site with an admin, form builders and two views of the
// result: the redirect of an add and the rows read straight from the store.
class PrintersTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    MakeAdmin();
    // The expected messages are English, so the language is fixed here; tests of other languages
    // change the setting themselves and need no new site, since the pages that follow already use
    // it.
    ASSERT_TRUE(st_->SetSetting("lang", "en"));
  }
  // Values are strings because they stand for posted text, which lets a test send a port such as
  // 91x. The default address is the same for each call, so a second add of it meets the
  // same-printer check. Neither "enabled" nor "media" is set: for a save, printerSave reads the
  // first as switched off and refuses the missing sizes unless the target changes.
  static http::Values Raw(std::string name, std::string host = "10.0.0.5",
                          std::string port = "9100") {
    http::Values f;
    f.Set("kind", "raw");
    f.Set("name", std::move(name));
    f.Set("host", std::move(host));
    f.Set("port", std::move(port));
    f.Set("language", "pdf");
    return f;
  }
  // An add or a retarget with this form asks the printer for its capabilities, so a test that
  // expects success has to replace deps_.Probe before Build().
  static http::Values IPP(std::string name, std::string uri) {
    http::Values f;
    f.Set("kind", "ipp");
    f.Set("name", std::move(name));
    f.Set("uri", std::move(uri));
    f.Set("language", "pdf");
    return f;
  }
  // Reads the store and not the page, so a count made from it shows what was really saved. A
  // failed read is recorded as a test failure and gives an empty list, which lets the calling test
  // go on.
  std::vector<model::Printer> Printers() {
    auto ps = st_->ListPrinters();
    EXPECT_TRUE(ps) << ps.error().Text();
    return ps ? *ps : std::vector<model::Printer>{};
  }
  // The add form f as a fresh printers page gives it, with the page's csrf
  // and once tokens.
  http::Values FromPage(Browser& b, http::Values f) {
    // Both tokens must come from one page load. The result is then posted with b.Do, so that
    // sending it again repeats the same "once" token and counts as the same form.
    std::string page = b.Do("GET", "/printers").body;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page, m, std::regex(R"re(name="once" value="([^"]+)")re")))
        << page;
    f.Set("csrf", Browser::CSRF(page));
    // Without a match m is empty and m[1] would hold nothing useful, so an empty token is posted.
    // printerAdd leaves out the double-submission key for an empty token, which is why tests of
    // that check first assert that the token is not empty.
    f.Set("once", m.empty() ? "" : m[1].str());
    return f;
  }
  // Adds through the form, past the warning of an address already added
  // (these tests add one address many times); the new printer's id.
  int64_t Add(Browser& b, http::Values f) {
    // A value the test has set itself is kept. With "1", printerAdd skips both comparisons with
    // stored printers, the one by address and the one by UUID.
    if (f.Get("again").empty()) f.Set("again", "1");
    Answer a = b.Post("/printers/add", f, "/printers");
    EXPECT_EQ(a.code, 303) << a.body;
    std::string loc = a.Location();
    EXPECT_TRUE(loc.starts_with("/printers/")) << loc;
    // A successful add redirects to the new printer's page: from "/printers/12" the 10 characters
    // of "/printers/" are cut and 12 is returned. Another location gives 0, an id that the pages
    // answer with 404.
    return loc.starts_with("/printers/") ? std::stoll(loc.substr(10)) : 0;
  }
};

// One printer reached over ipp:// and ipps://, with or without its default
// port, by a host name in other capitals, or at another address that it
// announces under the same UUID, is the printer already added; another port
// or path is another printer.
TEST(SamePrinter, AnAddressAlreadyAddedIsThatPrinter) {
  model::Printer raw;
  raw.ID = 2;
  raw.Name = "Labels";
  raw.Kind = std::string(model::kKindRaw);
  raw.Host = "10.0.0.5";
  raw.Port = 9100;
  const std::vector<model::Printer> stored = {ipp(1, "Office", "ipps://10.77.0.2:8632/ipp/print"),
                                              raw, ipp(3, "Hall", "ipp://printer.lan/ipp/print"),
                                              ipp(4, "Annex", "ipp://10.77.0.9:631/ipp/print")};
  discovery::Found overIPP, overIPPS;
  overIPP.Conn = "ipp";
  overIPP.URI = "ipp://10.77.0.9:631/ipp/print";
  overIPP.UUID = "6f0c2e6a-0000-4000-8000-000000000001";
  overIPPS = overIPP;
  overIPPS.Conn = "ipps";
  overIPPS.URI = "ipps://10.77.0.9:443/ipp/secure";
  const std::vector<discovery::Found> found = {overIPP, overIPPS};
  struct Case {
    model::Printer p;
    bool withFound;
    std::string want;  // the name of the printer it is, or empty
  } cases[] = {
      {ipp(0, "", "ipp://10.77.0.2:8632/ipp/print"), false, "Office"},
      {ipp(0, "", "ipps://10.77.0.2:8632/ipp/print"), false, "Office"},
      {ipp(0, "", "ipp://10.77.0.2/ipp/print"), false, ""},
      {ipp(0, "", "ipp://10.77.0.2:8632/ipp/other"), false, ""},
      {ipp(0, "", "ipps://PRINTER.lan:631/ipp/print"), false, "Hall"},
      {ipp(0, "", "ipps://10.77.0.9:443/ipp/secure"), true, "Annex"},
      {ipp(0, "", "ipps://10.77.0.9:443/ipp/secure"), false, ""},
      // A printer being saved is not a copy of itself.
      {ipp(1, "", "ipp://10.77.0.2:8632/ipp/print"), false, ""},
      {raw, false, "Labels"},
  };
  // The ninth row is a copy of the stored raw printer and still carries its id 2, so it would
  // count as that printer being saved. Id 0 makes it a new one. The index follows the order of the
  // rows, so a row put before it moves the index too.
  cases[8].p.ID = 0;
  model::Printer otherPort = raw;
  otherPort.ID = 0;
  otherPort.Port = 9101;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.URI + " " + c.p.Host);
    auto same = samePrinter(c.p, stored, c.withFound ? found : std::vector<discovery::Found>{});
    EXPECT_EQ(same ? same->Name : "", c.want);
  }
  EXPECT_FALSE(samePrinter(otherPort, stored, {}));
}

// A printer is the one already added at another address when it says the
// same printer-uuid there (in any capitals, with or without urn:uuid:), or
// when the found list shows that UUID at that printer's address. A printer
// that does not answer is no match and holds the answer only to the limit.
TEST(SamePrinterByUUID, APrinterThatSaysItIsOneAlreadyAddedIsThatPrinter) {
  const std::string kOffice = "6f0c2e6a-0000-4000-8000-00000000000a";
  const std::string kHall = "6f0c2e6a-0000-4000-8000-00000000000b";
  const std::vector<model::Printer> stored = {ipp(1, "Office", "ipp://10.77.0.2:631/ipp/print"),
                                              ipp(2, "Hall", "ipps://10.77.0.3:443/ipp/print"),
                                              ipp(3, "Silent", "ipp://10.77.0.4:631/ipp/print")};
  // What each address says it is; the silent one answers when asked no more.
  const std::map<std::string, std::string> says = {
      {"ipp://10.77.0.2:631/ipp/print", "urn:uuid:" + base::ToUpper(kOffice)},
      {"ipps://10.77.0.3:443/ipp/print", kHall}};
  // The counters are atomic so that they stay right if identify is called from several threads at
  // once. The first is reset for each case, while the second adds up over the whole test and must
  // end at 0.
  std::atomic<int> asked{0}, unbounded{0};
  identifyFunc identify = [&](const base::Context& ctx,
                              const std::string& uri) -> base::Result<printers::Info> {
    asked++;
    // An empty Remaining() means that the context has no deadline. Such a call, or one with more
    // than five seconds left, counts as asked without a proper limit.
    if (auto left = ctx.Remaining(); !left || *left > std::chrono::seconds(5)) unbounded++;
    auto it = says.find(uri);
    if (it == says.end()) {
      // An address missing from the map stays silent until its context ends, as a printer that is
      // switched off would. The error then reads like a timed-out request.
      ctx.Wait();
      return base::Fail(base::NewError("ipp " + uri + ": context deadline exceeded"));
    }
    printers::Info info;
    info.UUID = it->second;
    return info;
  };
  discovery::Found atHall;
  atHall.Conn = "ipps";
  atHall.URI = "ipps://10.77.0.3:443/ipp/print";
  atHall.UUID = kHall;
  // The expected number of questions shows which way the answer was found: 3 means that each
  // stored printer was asked once, 0 that the found list settled it or that there was no UUID to
  // compare. The UUID of "another printer" is Hall's with one more digit, so comparing only the
  // beginning would wrongly report Hall.
  struct Case {
    std::string name, uri, uuid;
    std::vector<discovery::Found> found;
    std::string want;  // the name of the printer it is, or empty
    int asks;          // how many printers were asked
  } cases[] = {
      {"by its host name",
       "ipp://office.lan:631/ipp/print",
       "urn:uuid:" + kOffice,
       {},
       "Office",
       3},
      {"by its IPv6 address", "ipp://[fd77::2]:631/ipp/print", kOffice, {}, "Office", 3},
      {"as the found list says", "ipps://hall.local:443/ipp/print", kHall, {atHall}, "Hall", 0},
      {"another printer", "ipp://10.77.0.9:631/ipp/print", "urn:uuid:" + kHall + "0", {}, "", 3},
      {"a printer that says no UUID", "ipp://10.77.0.9:631/ipp/print", "", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    // The context passed in has no deadline of its own, so the limit seen by identify has to be
    // set inside samePrinterByUUID.
    auto same = samePrinterByUUID(base::Context::Background(), ipp(0, "", c.uri), c.uuid, stored,
                                  c.found, identify);
    EXPECT_EQ(same ? same->Name : "", c.want);
    EXPECT_EQ(asked.load(), c.asks);
  }
  EXPECT_EQ(unbounded.load(), 0) << "a printer was asked without a limit";
  // A printer being saved is not a copy of itself.
  EXPECT_FALSE(samePrinterByUUID(base::Context::Background(), stored[0], kOffice, {stored[0]}, {},
                                 identify));
}

// A second add of an address says which printer it already is, links to
// it and adds nothing; "Add anyway" adds it.
TEST_F(PrintersTest, ASecondAddOfOneAddressWarns) {
  auto b = SignedIn();
  const int64_t first = Add(b, Raw("Front desk"));
  // The form is taken from a page and posted by hand, because Add would set "again" and so step
  // past the warning this test is about.
  http::Values f = FromPage(b, Raw("Desk again"));
  Answer a = b.Do("POST", "/printers/add", f.Encode());
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(
      Has(a, "This printer is already added as “<bdi>Front desk</bdi>” (<bdi>10.0.0.5:9100</bdi>)"))
      << a.body;
  EXPECT_TRUE(Has(a, "href=\"/printers/" + std::to_string(first) + "\"")) << a.body;
  EXPECT_TRUE(Has(a, R"(name="again" value="1")")) << a.body;
  EXPECT_EQ(Printers().size(), 1u);
  // The token and the other fields stay as they were, so this is the same submission to the
  // double-post check, whose key leaves "again" out. It still gets through, because the refused
  // post never reached claim.done and left no outcome to redirect to.
  f.Set("again", "1");
  EXPECT_EQ(b.Do("POST", "/printers/add", f.Encode()).code, 303);
  EXPECT_EQ(Printers().size(), 2u);
}

// The printers page says what the newest job of each printer met there,
// beside "Enabled" (and what that means): out of paper, no answer; a
// printer whose newest job printed or was cancelled says nothing more.
TEST_F(PrintersTest, EachPrinterSaysWhatItsNewestJobMet) {
  auto b = SignedIn();
  const int64_t office = Add(b, Raw("Office", "10.0.0.5"));
  const int64_t hall = Add(b, Raw("Hall", "10.0.0.6"));
  const int64_t annex = Add(b, Raw("Annex", "10.0.0.7"));
  auto job = [&](int64_t printer, std::string state, std::string error) {
    model::Job j;
    j.Source = "ipp";
    j.PrinterID = printer;
    j.State = std::move(state);
    j.Error = std::move(error);
    auto id = st_->CreateJob(j);
    EXPECT_TRUE(id);
    return id.value_or(0);
  };
  // Office gets a finished job first and a waiting one after it. printersView takes the first job
  // of the list that belongs to the printer, which is the newest, so the older success must not
  // hide the empty paper tray.
  job(office, "done", "");
  // A printing job gives a condition through waitingWords when its error starts with the waiting
  // prefix. The prefix is cut off and the remaining reason, media-empty, becomes "out of paper".
  const int64_t waiting = job(office, "printing", "waiting at the printer: media-empty");
  const int64_t silent =
      job(hall, "failed", "raw 10.0.0.6:9100: dial tcp 10.0.0.6:9100: connect: connection refused");
  // The job has failed, but a cancelled job is no condition of the printer, so Annex shows
  // nothing. That is why two links are expected below for three printers.
  job(annex, "failed", "canceled");
  for (std::string lang : {"en", "tr", "ar"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(st_->SetSetting("lang", lang));
    Answer a = b.Do("GET", "/printers");
    ASSERT_EQ(a.code, 200);
    EXPECT_TRUE(Has(a, "href=\"/jobs#job-" + std::to_string(waiting) + "\"")) << a.body;
    EXPECT_TRUE(Has(a, "href=\"/jobs#job-" + std::to_string(silent) + "\"")) << a.body;
    size_t links = 0;
    // Counting the class name finds a condition that should not be there, which looking for the
    // two expected links alone would miss. The links and the class do not depend on the language,
    // so one check serves all three.
    for (size_t at = a.body.find("class=\"printer-condition\""); at != std::string::npos;
         at = a.body.find("class=\"printer-condition\"", at + 1))
      links++;
    EXPECT_EQ(links, 2u) << a.body;
  }
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  Answer a = b.Do("GET", "/printers");
  EXPECT_TRUE(Has(a, "Job " + std::to_string(waiting) + ": out of paper")) << a.body;
  EXPECT_TRUE(Has(a, "Job " + std::to_string(silent) + ": refuses the connection")) << a.body;
  EXPECT_TRUE(Has(a, "jobs already waiting for it still print")) << a.body;
  ASSERT_TRUE(st_->SetSetting("lang", "tr"));
  EXPECT_TRUE(Has(b.Do("GET", "/printers"), ": kâğıt bitti"));
}

// The printers page says what each printer says of itself now, as the
// phones hear it, before what its newest job met: not answering, out of
// paper, stopped, in the page's language and not linked to a job; a
// printer that says nothing of that (or that nothing is known of) shows
// its newest job's condition as before. All printers are asked at once.
TEST_F(PrintersTest, EachPrinterSaysWhatItSaysOfItselfNow) {
  std::map<std::string, PrinterCondition> says = {
      {"Gone", {true, true, {"offline-report"}}},
      {"Paper", {true, false, {"media-empty-error", "toner-low-report"}}},
      {"Jam", {true, true, {"media-jam-error"}}},
      {"Halt", {true, true, {}}},
      {"Fine", {true, false, {"toner-low-report"}}},
  };
  int calls = 0;
  size_t askedFor = 0;
  // The answer runs parallel to ps: printersView gives entry i to printer i, so one entry is
  // needed for each printer, in the same order. A printer without a prepared answer gets a default
  // PrinterCondition, which yields no words and lets its newest job speak.
  deps_.Conditions = [&](const std::vector<model::Printer>& ps) {
    calls++;
    askedFor = ps.size();
    std::vector<PrinterCondition> out;
    for (const auto& p : ps)
      out.push_back(says.contains(p.Name) ? says[p.Name] : PrinterCondition{});
    return out;
  };
  // The site is built after deps_ is filled in and before the browser signs in, so the requests
  // below run against the replaced Conditions.
  Build();
  auto b = SignedIn();
  std::map<std::string, int64_t> id;
  for (std::string name : {"Gone", "Paper", "Jam", "Halt", "Fine", "Unknown"})
    id[name] = Add(b, Raw(name, "10.0.0." + std::to_string(id.size() + 5)));
  auto job = [&](int64_t printer, std::string error) {
    model::Job j;
    j.Source = "ipp";
    j.PrinterID = printer;
    j.State = "failed";
    j.Error = std::move(error);
    auto created = st_->CreateJob(j);
    EXPECT_TRUE(created);
    return created.value_or(0);
  };
  const std::string refused = "raw 10.0.0.5:9100: dial tcp 10.0.0.5:9100: connection refused";
  // Gone has a failed job as well as a condition of its own. The page must show "not answering"
  // without a link, which proves that the printer's own word comes before the job's.
  job(id["Gone"], refused);
  const int64_t fineJob = job(id["Fine"], refused);
  const int64_t unknownJob = job(id["Unknown"], refused);
  // The cell of printer name's state, tags and isolates left out.
  auto state = [&](const Answer& a, const std::string& name) {
    // The name is looked for between > and <, so it has to be the whole text of an element. The
    // state is then the first printer-state cell after it, up to the end of that cell; a name that
    // is not on the page gives "?".
    const size_t at = a.body.find(">" + name + "<");
    if (at == std::string::npos) return std::string("?");
    const size_t cell = a.body.find("class=\"printer-state\"", at);
    const size_t end = a.body.find("</td>", cell);
    // Each tag becomes a bar, so that every run of text in the cell stands between two bars and
    // can be compared as a whole.
    std::string text =
        std::regex_replace(a.body.substr(cell, end - cell), std::regex("<[^>]*>"), "|");
    // The invisible direction marks are removed, since they can stand inside a sentence such as
    // the one with the job number and would break a plain comparison.
    for (std::string_view iso : {"\u2066", "\u2067", "\u2068", "\u2069"})
      for (size_t i; (i = text.find(iso)) != std::string::npos;) text.erase(i, iso.size());
    return text;
  };
  struct Case {
    std::string lang;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"en",
       {{"Gone", "not answering"},
        {"Paper", "out of paper"},
        {"Jam", "paper jam"},
        {"Halt", "stopped"},
        {"Fine", "Job " + std::to_string(fineJob) + ": refuses the connection"},
        {"Unknown", "Job " + std::to_string(unknownJob) + ": refuses the connection"}}},
      {"tr", {{"Gone", "şu anda yanıt vermiyor"}, {"Paper", "kâğıt bitti"}, {"Halt", "durdu"}}},
      {"ar", {{"Gone", "لا تستجيب حاليًا"}, {"Paper", "نفد الورق"}, {"Halt", "متوقفة"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(st_->SetSetting("lang", c.lang));
    // Starting from zero makes the count belong to this one page load: a single call that carries
    // all six printers, not one call for each.
    calls = 0;
    Answer a = b.Do("GET", "/printers");
    ASSERT_EQ(a.code, 200);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(askedFor, 6u);
    for (const auto& [name, words] : c.want) {
      SCOPED_TRACE(name);
      // With the bars around it the expected text must be a complete run, so "stopped" would not
      // match inside a longer sentence.
      EXPECT_NE(state(a, name).find("|" + words + "|"), std::string::npos) << state(a, name);
    }
  }
  Answer a = b.Do("GET", "/printers");
  // Gone's job was the first one created in this test's new store, so it has id 1. The closing
  // quote in the pattern keeps job 10 and later ones from matching.
  EXPECT_FALSE(Has(a, "href=\"/jobs#job-1\"")) << "the printer's own word is no job's";
  EXPECT_TRUE(Has(a, "href=\"/jobs#job-" + std::to_string(fineJob) + "\""));
}

// Sizes with a name are called by it, as the PWG media names say; sizes
// without one are their dimensions.
TEST(MediaNamed, SizesAreCalledByTheirNames) {
  // An empty label stands for no result from mediaNamed, in which case editView writes the
  // dimensions instead. The last rows are near misses: iso_a4-extra must not be called A4,
  // na_number-x has no envelope number, and "legal" alone is not a full media name.
  struct Case {
    std::string pwg, label;
    bool envelope;
  } cases[] = {
      {"na_legal_8.5x14in", "Legal", false},
      {"na_number-10_4.125x9.5in", "#10", true},
      {"iso_dl_110x220mm", "DL", true},
      {"iso_c5_162x229mm", "C5", true},
      {"iso_a6_105x148mm", "A6", false},
      {"iso_b5_176x250mm", "B5", false},
      {"jis_b5_182x257mm", "JIS B5", false},
      {"na_executive_7.25x10.5in", "Executive", false},
      {"na_monarch_3.875x7.5in", "Monarch", true},
      {"jpn_hagaki_100x148mm", "Hagaki", false},
      {"om_100x60mm_100x60mm", "", false},
      {"na_index-4x6_4x6in", "", false},
      {"custom_min_25.4x25.4mm", "", false},
      {"iso_a4-extra_235.5x322.3mm", "", false},
      {"jis_exec_216x330mm", "", false},
      {"na_number-x_4x9in", "", false},
      {"legal", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pwg);
    auto n = mediaNamed(c.pwg);
    EXPECT_EQ(n ? n->Label : "", c.label);
    EXPECT_EQ(n && n->Envelope, c.envelope);
  }
}

// Checks which fields each kind needs and which it clears. The last column is the failure key,
// empty when the target is accepted; each refused row spoils one thing, such as port 65536, one
// above the highest allowed.
TEST(FillTarget, EachKindTakesOnlyItsOwnFields) {
  struct Case {
    std::string kind, uri, queue, host, port, language, key;
  } cases[] = {
      {"ipp", "ipp://10.0.0.9/ipp/print", "", "", "", "pdf", ""},
      {"ipp", "IPPS://printer.local:443/ipp/print", "", "", "", "zpl", ""},
      {"ipp", "ipp://localhost:631/ipp/print", "", "", "", "pdf", ""},
      {"ipp", "ipp://localhost:60001/ipp/print", "", "", "", "pdf", "err.ipp_usb_port"},
      {"ipp", "ipp://127.0.0.1:60015/ipp/print", "", "", "", "pdf", "err.ipp_usb_port"},
      {"ipp", "http://10.0.0.9/ipp/print", "", "", "", "pdf", "err.uri"},
      {"ipp", "ipp:10.0.0.9", "", "", "", "pdf", "err.uri"},
      {"ipp", "ipp:///ipp/print", "", "", "", "pdf", "err.uri"},
      {"ipp", "javascript:alert(1)", "", "", "", "pdf", "err.uri"},
      {"ipp", "ipp://10.0.0.9/a b\n", "", "", "", "pdf", "err.uri"},
      {"ipp", "", "", "", "", "pdf", "err.uri"},
      {"raw", "", "", "10.0.0.5", "9100", "pdf", ""},
      {"raw", "", "", "10.0.0.5", "0", "pdf", "err.hostport"},
      {"raw", "", "", "10.0.0.5", "65536", "pdf", "err.hostport"},
      {"raw", "", "", "10.0.0.5", "91x", "pdf", "err.hostport"},
      {"raw", "", "", "10.0.0.5", "", "pdf", "err.hostport"},
      {"raw", "", "", "printer 5", "9100", "pdf", "err.hostport"},
      {"raw", "", "", "10.0.0.5/x", "9100", "pdf", "err.hostport"},
      {"raw", "", "", "", "9100", "pdf", "err.hostport"},
      {"system", "", "Office", "", "", "pdf", ""},
      {"system", "", "\\\\srv\\Office", "", "", "pdf", ""},
      {"system", "", "a,b", "", "", "pdf", "err.queue"},
      {"system", "", "", "", "", "pdf", "err.queue"},
      {"usb-ipp", "ipp://localhost:60000/ipp/print", "sn:ABC123", "", "", "pdf", ""},
      {"usb-ipp", "ipp://10.0.0.9:60000/ipp/print", "sn:ABC123", "", "", "pdf", "err.usb_ipp"},
      {"usb-ipp", "ipp://localhost/ipp/print", "sn:ABC123", "", "", "pdf", "err.usb_ipp"},
      {"usb-ipp", "ipp://localhost:60000/ipp/print", "serial", "", "", "pdf", "err.usb_ipp_ident"},
      {"usb-raw", "usb:04f9:2042:X1", "", "", "", "pdf", ""},
      {"usb-raw", "usb:04F9:2042:X1", "", "", "", "pdf", "err.usb_id"},
      {"fax", "", "", "", "", "pdf", "err.kind"},
      {"raw", "", "", "10.0.0.5", "9100", "ps", "err.language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.uri + c.queue + c.host + ":" + c.port + " " + c.language);
    model::Printer p;
    // Each field starts with a value that no case posts. After the call, anything still "old" is a
    // field that fillTarget failed to clear, and "zpl" shows whether the language was left alone.
    p.URI = "old";
    p.Queue = "old";
    p.Host = "old";
    p.Port = 1;
    p.Language = "zpl";
    EXPECT_EQ(fillTarget(p, c.kind, c.uri, c.queue, c.host, c.port, c.language), c.key);
    // The kind is taken over even when the target is refused, also for an unknown kind such as
    // "fax", so the form shown again keeps the choice that was posted.
    EXPECT_EQ(p.Kind, c.kind);
    if (!c.key.empty()) {
      // The language is checked after the target, so in that case the host has already been filled
      // in. A failure of the target itself leaves the address fields empty.
      if (c.key != "err.language") {
        EXPECT_EQ(p.URI, "");
        EXPECT_EQ(p.Host, "");
      }
      // A refused form leaves the printer's earlier language in place. The edit page relies on it:
      // it shows the stored language again after a failed save.
      EXPECT_EQ(p.Language, "zpl");
      continue;
    }
    EXPECT_EQ(p.Language, c.language);
    bool uri = c.kind == "ipp" || c.kind == "usb-ipp" || c.kind == "usb-raw";
    EXPECT_EQ(p.URI, uri ? c.uri : "");
    EXPECT_EQ(p.Queue, c.kind == "system" || c.kind == "usb-ipp" ? c.queue : "");
    EXPECT_EQ(p.Host, c.kind == "raw" ? c.host : "");
    EXPECT_EQ(p.Port, c.kind == "raw" ? 9100 : 0);
  }
}

TEST_F(PrintersTest, ARawPrinterWithoutANameIsNamedAfterItsAddress) {
  auto b = SignedIn();
  int64_t id = Add(b, Raw(""));
  // A name of blanks is trimmed to nothing and treated like a missing one. The IPv6 address is put
  // in brackets, as the colon before the port could not be told from those of the address
  // otherwise.
  int64_t id6 = Add(b, Raw("  ", "fe80::1", "9101"));
  auto p = st_->PrinterByID(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "10.0.0.5:9100");
  EXPECT_EQ(p->Slug, "10-0-0-5-9100");
  EXPECT_EQ(p->Site, "main");
  EXPECT_TRUE(p->Enabled);
  // A raw printer cannot be asked what it takes, so its capabilities come from the language alone:
  // A4 for pdf, and a 100 by 150 mm label at 203 dpi for zpl.
  EXPECT_EQ(p->Caps, defaultCaps("pdf"));
  EXPECT_EQ(p->Caps.DefaultMedia, "iso_a4_210x297mm");
  EXPECT_EQ(st_->PrinterByID(id6)->Name, "[fe80::1]:9101");
  auto list = b.Do("GET", "/printers");
  EXPECT_EQ(list.code, 200);
  EXPECT_TRUE(Has(list, "[fe80::1]:9101"));
  // The kind's name says port 9100: the printer on 9101 is just "Raw".
  EXPECT_TRUE(Has(list, R"(data-label="Type">Raw (port 9100)</td>)")) << list.body;
  EXPECT_TRUE(Has(list, R"(data-label="Type">Raw</td>)"));
  EXPECT_TRUE(Has(list, "/10-0-0-5-9100"));
  EXPECT_TRUE(Has(list, R"(href="/printers/)" + std::to_string(id) + "\""));
  // A ZPL printer gets the label defaults.
  http::Values z = Raw("Labels", "10.0.0.6");
  z.Set("language", "zpl");
  auto zp = st_->PrinterByID(Add(b, z));
  EXPECT_EQ(zp->Caps.DefaultMedia, "om_100x150mm_100x150mm");
  EXPECT_EQ(zp->Caps.Resolutions, (model::List<int64_t>{203}));
  EXPECT_FALSE(zp->Caps.Color);
}

TEST_F(PrintersTest, SlugsOfTheSameNameGetSuffixes) {
  auto b = SignedIn();
  EXPECT_EQ(st_->PrinterByID(Add(b, Raw("Front desk")))->Slug, "front-desk");
  EXPECT_EQ(st_->PrinterByID(Add(b, Raw("Front desk")))->Slug, "front-desk-2");
  // Case, repeated blanks and punctuation vanish in the slug, so this is "front-desk" once more.
  // That and "front-desk-2" are taken, and the search stops at 3.
  EXPECT_EQ(st_->PrinterByID(Add(b, Raw("FRONT  desk!")))->Slug, "front-desk-3");
  // 40 characters: the suffix goes on the first 36 bytes, hyphens trimmed.
  std::string forty = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbb";  // 35 a, blank, 4 b
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(st_->PrinterByID(Add(b, Raw(forty)))->Slug, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-bbbb");
  // The first 36 bytes are the 35 letters and the hyphen; the hyphen is trimmed before "-2" is
  // added, so no double hyphen appears and the result has 37 characters.
  EXPECT_EQ(st_->PrinterByID(Add(b, Raw(forty)))->Slug, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-2");
  // No letters or digits: the id names it.
  int64_t id = Add(b, Raw("***"));
  // Such a name gives the same slug as an empty one, and the id is not known before the insert.
  // The printer is therefore stored under a random temporary slug first and stored again with its
  // id in the slug.
  EXPECT_EQ(st_->PrinterByID(id)->Slug, "printer-" + std::to_string(id));
}

// Many adds of one name at the same moment: the store refuses a slug taken
// between the search and the write, and each add looks again.
TEST_F(PrintersTest, SimultaneousAddsOfOneNameGiveDistinctPrinters) {
  constexpr int kN = 8;
  std::atomic<int> arrived{0};
  testutil::Latch go;
  // The probe holds each request until all eight have arrived, so they leave it together and look
  // for a free slug at nearly the same moment. The probe runs after the check for an address
  // already added and before the insert, which makes it the right place to gather them.
  deps_.Probe = [&](const base::Context&, const std::string&) -> base::Result<model::Caps> {
    if (++arrived == kN) go.Open();
    go.Wait();
    return defaultCaps("pdf");
  };
  Build();
  auto b = SignedIn();
  // The page's csrf token alone is posted. Without a "once" token no request is taken for a repeat
  // of another, and the different addresses keep the same-printer check out of the way.
  std::string csrf = Browser::CSRF(b.Do("GET", "/printers").body);
  std::vector<int> codes(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; i++) {
    // Each thread works on its own copy of the signed-in browser and writes its own element of
    // codes, so the threads share nothing that would need a lock.
    ts.emplace_back([&, i, c = b] mutable {
      http::Values f = IPP("Front desk", "ipp://10.0.0." + std::to_string(10 + i) + "/ipp/print");
      f.Set("csrf", csrf);
      codes[i] = c.Do("POST", "/printers/add", f.Encode()).code;
    });
  }
  for (auto& t : ts) t.join();
  for (int c : codes) EXPECT_EQ(c, 303);
  auto ps = Printers();
  ASSERT_EQ(ps.size(), size_t{kN});
  std::set<std::string> slugs, uris;
  for (const auto& p : ps) {
    slugs.insert(p.Slug);
    uris.insert(p.URI);
  }
  EXPECT_EQ(slugs.size(), size_t{kN});
  EXPECT_EQ(uris.size(), size_t{kN});
  EXPECT_TRUE(slugs.contains("front-desk"));
  EXPECT_TRUE(slugs.contains("front-desk-2"));
}

TEST_F(PrintersTest, BadIDsAre404) {
  auto b = SignedIn();
  int64_t id = Add(b, Raw("Office"));
  std::string csrf = Browser::CSRF(b.Do("GET", "/printers").body);
  // All but one of these fail as numbers: letters, zero, a sign, a trailing letter, more digits
  // than 64 bits hold, a leading blank. The id one above the real one is well formed and is
  // refused only because the store does not know it.
  for (std::string path : std::vector<std::string>{"/printers/abc", "/printers/0", "/printers/-1",
                                                   "/printers/1x", "/printers/99999999999999999999",
                                                   "/printers/" + std::to_string(id + 1),
                                                   "/printers/%20" + std::to_string(id)}) {
    for (std::string suffix : {"", "/probe"}) {
      SCOPED_TRACE(path + suffix);
      if (suffix.empty()) {
        auto g = b.Do("GET", path);
        EXPECT_EQ(g.code, 404);
        EXPECT_EQ(g.body, "404 page not found\n");
      }
      // The form is a valid one, so a path wrongly read as the real id would rename the printer,
      // which the last check would notice.
      http::Values f = Raw("x");
      f.Set("csrf", csrf);
      auto p = b.Do("POST", path + suffix, f.Encode());
      EXPECT_EQ(p.code, 404);
      EXPECT_EQ(p.body, "404 page not found\n");
    }
  }
  EXPECT_EQ(st_->PrinterByID(id)->Name, "Office");
}

TEST_F(PrintersTest, HostileNamesAreEscapedEverywhere) {
  // The name contains every character that HTML escaping has to replace: both angle brackets, both
  // quotes and the ampersand.
  const std::string evil = R"(<script>alert("x")</script>&'<img src=x onerror=alert(1)>)";
  discovery::Found found;
  found.Key = "k1";
  found.Name = evil;
  found.Make = "<b>Make</b>";
  found.Model = "<i>M</i>";
  found.Conn = "raw9100";
  found.URI = "raw://10.0.0.7:9100";
  found.Host = "10.0.0.7";
  found.Port = 9100;
  found.Lang = "pdf";
  // The watcher gets a scan function that returns the one prepared printer, so nothing is searched
  // on the network. One Rescan fills its list before the site is built, and deps_ keeps a pointer
  // to this local object.
  discovery::Watcher w(discovery::Options{}, [&](const base::Context&, const discovery::Options&) {
    return base::Result<std::vector<discovery::Found>>(std::vector<discovery::Found>{found});
  });
  (void)w.Rescan(base::Context::Background());
  deps_.Discovery = &w;
  Build();
  auto b = SignedIn();
  int64_t id = Add(b, Raw(evil));
  for (std::string path :
       std::vector<std::string>{"/printers", "/printers/" + std::to_string(id)}) {
    SCOPED_TRACE(path);
    auto a = b.Do("GET", path);
    EXPECT_EQ(a.code, 200);
    EXPECT_FALSE(Has(a, "<script>")) << a.body;
    EXPECT_FALSE(Has(a, "<img src=x")) << a.body;
    EXPECT_FALSE(Has(a, "<b>Make")) << a.body;
    EXPECT_TRUE(Has(a, "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&amp;&#39;")) << a.body;
  }
  // The banner and the card name the found printer, escaped.
  auto a = b.Do("GET", "/printers");
  EXPECT_TRUE(Has(a, "New printer found: <bdi>&lt;script&gt;"));
  EXPECT_TRUE(Has(a, R"(name="name" value="&lt;script&gt;alert(&#34;x&#34;))"));
  // A form refused with the hostile text refills it escaped.
  http::Values f = Raw(evil, "bad host");
  a = b.Post("/printers/add", f, "/printers");
  EXPECT_EQ(a.code, 400);
  EXPECT_FALSE(Has(a, "<script>"));
}

TEST_F(PrintersTest, RefusedTargetsShowTheFormAgainAndSaveNothing) {
  auto b = SignedIn();
  // The field names the input that must be marked. When host and port are both wrong the host is
  // marked, because printerField looks at the port only once the host is acceptable; the
  // 101-character name is one over the limit.
  struct Case {
    http::Values form;
    std::string message, field;
  } cases[] = {
      {IPP("Web", "http://10.0.0.9/ipp/print"), "An IPP address must start with ipp://", "uri"},
      {IPP("No host", "ipp:///ipp/print"), "An IPP address must start with ipp://", "uri"},
      {IPP("USB port", "ipp://localhost:60001/ipp/print"), "a USB port of the ipp-usb service",
       "uri"},
      {Raw("Port", "10.0.0.5", "65536"), "a port from 1 to 65535", "port"},
      {Raw("Port", "10.0.0.5", "91x"), "a port from 1 to 65535", "port"},
      {Raw("Both", "", "91x"), "a port from 1 to 65535", "host"},
      {Raw("Slash", "10.0.0.5/x"), "a port from 1 to 65535", "host"},
      {Raw(std::string(101, 'n')), "at most 100 characters", "name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.form.Encode());
    auto a = b.Post("/printers/add", c.form, "/printers");
    EXPECT_EQ(a.code, 400);
    EXPECT_TRUE(Has(a, c.message)) << a.body;
    ExpectErrorIn(a, "add-manual", c.field);
    // Refilled with what was posted.
    std::string uri = c.form.Get("uri");
    // The raw forms post no address, so only the IPP rows can show that what was typed comes back.
    if (!uri.empty()) {
      EXPECT_TRUE(Has(a, "value=\"" + uri + "\"")) << a.body;
    }
  }
  // USB kinds only from the found list (there is none here).
  http::Values usb;
  // The USB address is well formed, so the refusal comes from the missing found list and not from
  // fillTarget. The usb-ipp form that follows has a valid port and identity for the same reason.
  usb.Set("kind", "usb-raw");
  usb.Set("uri", "usb:04f9:2042:X1");
  auto a = b.Post("/printers/add", usb, "/printers");
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "USB printers can only be added from"));
  usb.Set("kind", "usb-ipp");
  usb.Set("uri", "ipp://localhost:60000/ipp/print");
  usb.Set("queue", "sn:ABC");
  EXPECT_EQ(b.Post("/printers/add", usb, "/printers").code, 400);
  EXPECT_TRUE(Printers().empty());
}

// A printer that accepts the connection and never answers: the probe ends
// at its limit, the form shows why, and nothing is stored.
TEST_F(PrintersTest, AProbeThatTimesOutShowsTheErrorAndSavesNothing) {
  // Port 0 lets the system choose a free port, which is read back from the listener to build the
  // printer's address.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Accepted connections are kept here so that they stay open. If each were dropped at once, the
  // probe would see a closed connection instead of silence and fail in another way.
  std::vector<std::unique_ptr<net::Conn>> held;
  // The loop ends when Accept fails, which happens once the listener is closed. The listener must
  // therefore be closed before the join at the end, or the test would wait forever.
  std::thread acceptor([&] {
    while (auto c = (*ln)->Accept()) held.push_back(std::move(*c));
  });
  std::string addr = (*ln)->Addr();
  std::string uri = "ipp://" + addr + "/ipp/print";
  // The real probe, with the 15-second limit of the page shortened.
  deps_.Probe = [](const base::Context& ctx, const std::string& u) {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(500));
    auto caps = printers::Probe(c, u);
    cancel();
    return caps;
  };
  Build();
  auto b = SignedIn();
  auto a = b.Post("/printers/add", IPP("Silent", uri), "/printers");
  // A failed probe is answered with 400 in the add form, while saving a changed address or reading
  // capabilities again gives 502.
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "Nothing answered at <bdi>" + uri + "</bdi>.")) << a.body;
  EXPECT_TRUE(Has(a, "<pre dir=\"ltr\">")) << a.body;
  EXPECT_TRUE(Has(a, "value=\"" + uri + "\""));
  EXPECT_TRUE(Has(a, R"(name="name" value="Silent")"));
  EXPECT_TRUE(Printers().empty());
  (void)(*ln)->Close();
  acceptor.join();
}

TEST_F(PrintersTest, AFormSentTwiceAddsOnePrinter) {
  auto b = SignedIn();
  http::Values f = FromPage(b, Raw("Twice"));
  ASSERT_FALSE(f.Get("once").empty());
  // Both posts carry identical fields and the same token, and those together form the key of the
  // submission. The second finds the id that the first left in claim.done and is sent to the same
  // page.
  auto first = b.Do("POST", "/printers/add", f.Encode());
  auto second = b.Do("POST", "/printers/add", f.Encode());
  EXPECT_EQ(first.code, 303);
  EXPECT_EQ(second.code, 303);
  EXPECT_EQ(second.Location(), first.Location());
  EXPECT_EQ(Printers().size(), 1u);
  // Another form of the same page (another row) is another printer.
  http::Values g = Raw("Other", "10.0.0.8");
  g.Set("csrf", f.Get("csrf"));
  g.Set("once", f.Get("once"));
  EXPECT_NE(b.Do("POST", "/printers/add", g.Encode()).Location(), first.Location());
  EXPECT_EQ(Printers().size(), 2u);
  // A fresh page's form is a new submission (of an address already added).
  http::Values again = Raw("Twice");
  // The address is stored by now, so without this value the post would end in the same-printer
  // warning instead of showing that a new token adds again.
  again.Set("again", "1");
  EXPECT_EQ(b.Post("/printers/add", again, "/printers").code, 303);
  EXPECT_EQ(Printers().size(), 3u);
}

TEST_F(PrintersTest, AFormSentTwiceWhileTheFirstProbesAddsOnePrinter) {
  testutil::Latch probing, release;
  std::atomic<int> probes{0};
  deps_.Probe = [&](const base::Context&, const std::string&) -> base::Result<model::Caps> {
    probes++;
    probing.Open();
    release.Wait();
    return defaultCaps("pdf");
  };
  Build();
  auto b = SignedIn();
  http::Values f = FromPage(b, IPP("Slow", "ipp://10.0.0.9/ipp/print"));
  ASSERT_FALSE(f.Get("once").empty());
  Answer first, second;
  std::thread t1([&, c = b] mutable { first = c.Do("POST", "/printers/add", f.Encode()); });
  // The second post starts only after the first is inside its probe, that is, while it holds the
  // claim. Started earlier, either of the two could have been the first.
  ASSERT_TRUE(probing.Wait());
  std::thread t2([&, c = b] mutable { second = c.Do("POST", "/printers/add", f.Encode()); });
  // This gives the second post time to arrive and wait. Should it come later, it finds the
  // finished outcome instead and the checks below still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.Open();
  t1.join();
  t2.join();
  EXPECT_EQ(first.code, 303);
  EXPECT_EQ(second.code, 303);
  EXPECT_EQ(first.Location(), second.Location());
  // One probe shows that the second request waited before asking the printer, and was not merely
  // stopped at the insert.
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(Printers().size(), 1u);
}

TEST_F(PrintersTest, AFailedAddCanBeSentAgain) {
  std::atomic<bool> answer{false};
  deps_.Probe = [&](const base::Context&, const std::string&) -> base::Result<model::Caps> {
    if (!answer) return base::Result<model::Caps>(std::unexpected(base::NewError("no route")));
    return defaultCaps("pdf");
  };
  Build();
  auto b = SignedIn();
  http::Values f = FromPage(b, IPP("Later", "ipp://10.0.0.9/ipp/print"));
  ASSERT_FALSE(f.Get("once").empty());
  auto a = b.Do("POST", "/printers/add", f.Encode());
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "no route"));
  // The same form is sent once more, token included. The failed attempt recorded no outcome, so
  // this post counts as a first one and adds the printer.
  answer = true;
  EXPECT_EQ(b.Do("POST", "/printers/add", f.Encode()).code, 303);
  EXPECT_EQ(Printers().size(), 1u);
}

TEST_F(PrintersTest, SavingAPrinter) {
  auto b = SignedIn();
  int64_t id = Add(b, Raw("Front desk"));
  std::string path = "/printers/" + std::to_string(id);
  auto edit = b.Do("GET", path);
  EXPECT_EQ(edit.code, 200);
  EXPECT_TRUE(Has(edit, R"(name="media" value="iso_a4_210x297mm" checked)"));
  EXPECT_TRUE(Has(edit, R"(name="media" value="om_100x60mm_100x60mm">)"));
  EXPECT_TRUE(Has(edit, R"(name="port" value="9100")"));
  EXPECT_FALSE(Has(edit, "/probe"));  // only IPP printers are probed

  // Builds a save that would succeed on its own: enabled and with one size ticked. Each step below
  // then changes just what it is about.
  auto form = [&](std::string name) {
    http::Values f = Raw(std::move(name));
    f.Set("enabled", "1");
    f.Add("media", "iso_a4_210x297mm");
    return f;
  };
  // No paper size: refused.
  http::Values f = form("Front desk");
  f.Del("media");
  auto a = b.Post(path, f, path);
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "Tick at least one paper size."));
  ExpectErrorIn(a, "edit", "media");
  // A bad port marks the port, a bad host the host.
  for (auto [host, port, field] : {std::tuple{"10.0.0.5", "91x", "port"},
                                   {"10.0.0.5", "0", "port"},
                                   {"printer 5", "9100", "host"}}) {
    SCOPED_TRACE(field);
    f = form("Front desk");
    f.Set("host", host);
    f.Set("port", port);
    a = b.Post(path, f, path);
    EXPECT_EQ(a.code, 400);
    EXPECT_TRUE(Has(a, "a port from 1 to 65535"));
    ExpectErrorIn(a, "edit", field);
    // Host and port share one failure key, so the other field is checked too: it must not carry
    // the mark.
    EXPECT_EQ(TagOf(a, field == std::string("port") ? "host" : "port").find("aria-invalid"),
              std::string::npos);
  }
  // Sizes in posted order; unknown names dropped; the default follows.
  f = form("front desk");
  // Set replaces the A4 of the basic form and Add appends. Of the four posted names the unknown
  // one and the repeated Letter are dropped, leaving Letter and the 100 by 60 mm label. The old
  // default, A4, is not among them, so the first of the two becomes the default.
  f.Set("media", "na_letter_8.5x11in");
  f.Add("media", "bogus_size");
  f.Add("media", "na_letter_8.5x11in");
  f.Add("media", "om_100x60mm_100x60mm");
  // Only a changed kind or URI counts as a retarget. A new port does not, so the ticked sizes are
  // saved and the answer goes to the list with "saved" instead of resetting the capabilities.
  f.Set("port", "9101");
  a = b.Post(path, f, path);
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/printers?saved=1#top");
  auto p = st_->PrinterByID(id);
  EXPECT_EQ(p->Slug, "front-desk");  // the candidate belongs to the printer itself
  EXPECT_EQ(p->Name, "front desk");
  EXPECT_EQ(p->Port, 9101);
  ASSERT_EQ(p->Caps.Media.size(), 2u);
  EXPECT_EQ(p->Caps.Media[0].Name, "na_letter_8.5x11in");
  // Letter is 8.5 inches wide, and 8.5 times 25.4 is 215.9 mm. The size comes from the built-in
  // table, since the printer had not offered it.
  EXPECT_EQ(p->Caps.Media[0].WidthMM, 215.9);
  EXPECT_EQ(p->Caps.DefaultMedia, "na_letter_8.5x11in");
  EXPECT_EQ(p->Caps.Resolutions, (model::List<int64_t>{300}));
  EXPECT_TRUE(Has(b.Do("GET", "/printers?saved=1"), "Saved."));
  // Disabled shows as such.
  f = form("front desk");
  f.Del("enabled");
  EXPECT_EQ(b.Post(path, f, path).code, 303);
  EXPECT_FALSE(st_->PrinterByID(id)->Enabled);
  EXPECT_TRUE(Has(b.Do("GET", "/printers"), "pill off"));
  // A retarget to a system queue takes the defaults and says so.
  f = form("front desk");
  // The kind changes, so the capabilities start from the defaults and the ticked A4 is not
  // consulted. The redirect leads back to the edit page, where the owner can check the new sizes.
  f.Set("kind", "system");
  f.Set("queue", "Office");
  a = b.Post(path, f, path);
  EXPECT_EQ(a.Location(), path + "?reset=1#top");
  p = st_->PrinterByID(id);
  EXPECT_EQ(p->Kind, "system");
  EXPECT_EQ(p->Queue, "Office");
  EXPECT_EQ(p->Host, "");
  EXPECT_EQ(p->Caps, defaultCaps("pdf"));
  EXPECT_TRUE(Has(b.Do("GET", path + "?reset=1"), "capabilities were reset"));
  // A rename keeps the address the phones were given, also to the name of
  // another printer.
  int64_t other = Add(b, Raw("Back office", "10.0.0.9"));
  f = form("Back office");
  f.Set("kind", "system");
  f.Set("queue", "Office");
  EXPECT_EQ(b.Post(path, f, path).code, 303);
  EXPECT_EQ(st_->PrinterByID(id)->Name, "Back office");
  EXPECT_EQ(st_->PrinterByID(id)->Slug, "front-desk");
  EXPECT_EQ(st_->PrinterByID(other)->Slug, "back-office");
  // A failed target check brings the stored language back and empties the
  // fields the kind had not stored.
  f = form("Back office");
  f.Set("kind", "raw");
  f.Set("host", "");
  f.Set("language", "zpl");
  a = b.Post(path, f, path);
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, R"(<option value="pdf" selected>)"));
  EXPECT_TRUE(Has(a, R"(name="queue" value="")"));
  // A USB kind cannot be chosen by hand.
  f = form("Back office");
  // The address and the identity are filled in correctly, and still the change is refused:
  // printerSave replaces the result of fillTarget whenever the kind is changed to a USB one.
  f.Set("kind", "usb-ipp");
  f.Set("uri", "ipp://localhost:60000/ipp/print");
  f.Set("queue", "sn:X");
  a = b.Post(path, f, path);
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "USB printers can only be added from"));
}

TEST_F(PrintersTest, AUSBPrinterKeepsItsIdentity) {
  auto b = SignedIn();
  // The printer is written to the store directly, because the add form takes a USB printer only
  // when the found list contains it.
  model::Printer usb;
  usb.Slug = "label";
  usb.Name = "Label";
  usb.Kind = "usb-raw";
  usb.URI = "usb:0a5f:0164:ZT1";
  usb.Language = "zpl";
  usb.Site = "main";
  usb.Caps = defaultCaps("zpl");
  usb.Enabled = true;
  auto id = st_->UpsertPrinter(usb);
  ASSERT_TRUE(id);
  std::string path = "/printers/" + std::to_string(*id);
  auto edit = b.Do("GET", path);
  EXPECT_TRUE(Has(edit, "usb:0a5f:0164:ZT1"));
  EXPECT_TRUE(Has(edit, R"(<option value="usb-raw" selected>)"));
  EXPECT_TRUE(Has(edit, R"(name="uri" value="")"));
  http::Values f;
  f.Set("kind", "usb-raw");
  f.Set("name", "Label");
  f.Set("uri", "usb:1111:2222:OTHER");  // ignored: the stored identity stays
  f.Set("language", "zpl");
  // The stored URI replaces the posted one, so this is no retarget and at least one size has to be
  // ticked.
  f.Set("media", "om_100x150mm_100x150mm");
  EXPECT_EQ(b.Post(path, f, path).code, 303);
  EXPECT_EQ(st_->PrinterByID(*id)->URI, "usb:0a5f:0164:ZT1");
  // To IPP with the address left empty.
  f.Set("kind", "ipp");
  // The edit page shows an empty address for a USB printer, so switching the type without typing
  // one is an easy slip. The general address error is then replaced by one that asks for the new
  // type's address.
  f.Set("uri", "");
  auto a = b.Post(path, f, path);
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "fill in the address for the new type"));
}

TEST_F(PrintersTest, ProbingNeedsAnIPPPrinter) {
  std::atomic<int> calls{0};
  bool fail = false;
  deps_.Probe = [&](const base::Context&, const std::string&) -> base::Result<model::Caps> {
    calls++;
    if (fail) return base::Result<model::Caps>(std::unexpected(base::NewError("refused")));
    model::Caps c = defaultCaps("pdf");
    // The four sizes take different ways through editView: A4 is in the built-in list, Legal and
    // DL are added under their names, and the last has no name and is shown by its dimensions.
    c.Media = {{"iso_a4_210x297mm", 210, 297},
               {"na_legal_8.5x14in", 215.9, 355.6},
               {"iso_dl_110x220mm", 110, 220},
               {"om_card_104.78x241.3mm", 104.78, 241.3}};
    c.Duplex = true;
    return c;
  };
  Build();
  auto b = SignedIn();
  int64_t raw = Add(b, Raw("Raw"));
  // The kind is checked before anything is sent, so the failure is reported while the probe
  // counter stays at 0.
  auto a = b.Post("/printers/" + std::to_string(raw) + "/probe", {}, "/printers");
  EXPECT_EQ(a.code, 502);
  EXPECT_TRUE(Has(a, "not an IPP printer"));
  EXPECT_EQ(calls.load(), 0);

  int64_t id = Add(b, IPP("Office", "ipp://10.0.0.9/ipp/print"));
  std::string path = "/printers/" + std::to_string(id);
  auto p = st_->PrinterByID(id);
  EXPECT_TRUE(p->Caps.Duplex);
  auto edit = b.Do("GET", path);
  EXPECT_TRUE(Has(edit, R"(value="na_legal_8.5x14in" checked>)"));
  EXPECT_TRUE(Has(edit, R"(<span>Legal</span>)")) << edit.body;
  EXPECT_FALSE(Has(edit, "215.9×355.6 mm"));
  // Smallest first, the printer's own sizes among the usual ones.
  {
    // Rows are ordered by area: DL has 24200 square millimetres, the nameless card about 25283 and
    // A5 31080, so the card stands between them although it is longer than A5. Letter, with about
    // 60322, comes just before A4 with 62370. Each position must be greater than the one before.
    size_t last = 0;
    for (const char* name : {"om_100x60mm_100x60mm", "iso_dl_110x220mm", "om_card_104.78x241.3mm",
                             "iso_a5_148x210mm", "na_letter_8.5x11in", "iso_a4_210x297mm",
                             "na_legal_8.5x14in", "iso_a3_297x420mm", "iso_a0_841x1189mm"}) {
      SCOPED_TRACE(name);
      size_t at = edit.body.find(std::string("value=\"") + name + "\"");
      ASSERT_NE(at, std::string::npos);
      EXPECT_GT(at, last);
      last = at;
    }
  }
  // Legal is a name of its own, said in the owner's language.
  for (auto [lang, legal] : {std::pair{"tr", "Legal (ABD)"}, {"ar", "ليغال"}}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(st_->SetSetting("lang", lang));
    EXPECT_TRUE(Has(b.Do("GET", path), std::string("<span>") + legal + "</span>"));
  }
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  EXPECT_TRUE(Has(edit, "<span>Envelope <bdi>DL</bdi></span>")) << edit.body;
  EXPECT_TRUE(Has(edit, "104.78×241.3 mm"));  // a size without a name
  EXPECT_TRUE(Has(edit, "/probe"));
  // The ticked sizes stay through a probe.
  http::Values f = IPP("Office", "ipp://10.0.0.9/ipp/print");
  // Only Legal stays ticked. The probe that follows reports four sizes again, but printerProbe
  // keeps the stored sizes and their default when there are any, so the owner's choice survives.
  f.Set("media", "na_legal_8.5x14in");
  EXPECT_EQ(b.Post(path, f, path).Location(), "/printers?saved=1#top");
  a = b.Post(path + "/probe", {}, path);
  EXPECT_EQ(a.Location(), path + "?probed=1#top");
  p = st_->PrinterByID(id);
  ASSERT_EQ(p->Caps.Media.size(), 1u);
  EXPECT_EQ(p->Caps.DefaultMedia, "na_legal_8.5x14in");
  EXPECT_TRUE(Has(b.Do("GET", path + "?probed=1"), "read from the printer"));
  fail = true;
  a = b.Post(path + "/probe", {}, path);
  EXPECT_EQ(a.code, 502);
  EXPECT_TRUE(Has(a, "refused"));
  // A retarget that the printer does not answer stores nothing.
  f.Set("uri", "ipp://10.0.0.10/ipp/print");
  a = b.Post(path, f, path);
  // The new address is probed before the store is touched. When that fails the printer keeps its
  // old address, and the form shows the error with 502.
  EXPECT_EQ(a.code, 502);
  EXPECT_EQ(st_->PrinterByID(id)->URI, "ipp://10.0.0.9/ipp/print");
}

// A probe's failure is told as it was: an answer that is not IPP is not
// silence. The add form names the address typed; "Read capabilities again"
// names the printer.
TEST_F(PrintersTest, AProbesFailureIsToldAsItWasNamingThePrinterItIsAbout) {
  // While this is empty the probe succeeds, which the first add needs. Each case then puts in the
  // error text that the next two requests will meet.
  std::string failure;
  deps_.Probe = [&](const base::Context&, const std::string&) -> base::Result<model::Caps> {
    if (!failure.empty()) return base::Fail(base::NewError(failure));
    return defaultCaps("pdf");
  };
  Build();
  auto b = SignedIn();
  const std::string uri = "ipp://10.0.0.9/ipp/print";
  const int64_t id = Add(b, IPP("Office", uri));
  // One error is worded in two ways: typed is what the add form says about the address, named what
  // the edit page says about the stored printer.
  struct Case {
    std::string err, typed, named;
  } cases[] = {
      {"ipp " + uri + ": HTTP 400 Bad Request",
       "Something answers at <bdi>" + uri + "</bdi>, but not as a printer",
       "Something answers at the address of the printer “<bdi>Office</bdi>”, but not as a printer"},
      {"ipp " + uri + ": bad reply: ippwire: short header",
       "Something answers at <bdi>" + uri + "</bdi>, but not as a printer",
       "Something answers at the address of the printer “<bdi>Office</bdi>”, but not as a printer"},
      {"Post \"http://10.0.0.9:631/ipp/print\": dial tcp 10.0.0.9:631: i/o timeout",
       "Nothing answered at <bdi>" + uri + "</bdi>.",
       "The printer “<bdi>Office</bdi>” did not answer."},
      {"ipp " + uri + ": status 0x0400 client-error-bad-request: no",
       "The printer at <bdi>" + uri + "</bdi> answered with an error",
       "The printer “<bdi>Office</bdi>” answered with an error"},
      // A printer that asks for a password refuses, and is a printer.
      {"ipp " + uri + ": HTTP 401 Unauthorized",
       "The printer at <bdi>" + uri + "</bdi> answered with an error",
       "The printer “<bdi>Office</bdi>” answered with an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    failure = c.err;
    // The added 2 makes it a different address, so the post gets past the same-printer check and
    // reaches the probe.
    auto added = b.Post("/printers/add", IPP("Another", uri + "2"), "/printers");
    EXPECT_EQ(added.code, 400);
    // The expected words were written for the stored address, so they are cut at the first tag and
    // joined with the address posted here. For a silent printer this gives "Nothing answered at"
    // followed by the longer address.
    EXPECT_TRUE(Has(added, c.typed.substr(0, c.typed.find("<bdi>")) + "<bdi>" + uri + "2</bdi>"))
        << added.body;
    const std::string path = "/printers/" + std::to_string(id);
    auto again = b.Post(path + "/probe", {}, path);
    EXPECT_EQ(again.code, 502);
    EXPECT_TRUE(Has(again, c.named)) << again.body;
    EXPECT_FALSE(Has(again, "<bdi>" + uri + "</bdi>")) << again.body;
    // The text itself stays below the words.
    std::string tech;
    // Some of the errors contain quotes, so the raw text is escaped in the same way as the page
    // does it before it is looked for.
    html::detail::AppendEscaped(tech, c.err);
    EXPECT_TRUE(Has(again, tech)) << again.body;
  }
}

TEST_F(PrintersTest, StoreFailuresShowTheErrorPage) {
  TW_REQUIRE_PROGRAM("sqlite3");
  auto b = SignedIn();
  int64_t id = Add(b, Raw("Office"));
  // The token is read while the printers page still works; after the table is gone that page gives
  // only the error.
  std::string csrf = Browser::CSRF(b.Do("GET", "/printers").body);
  testutil::LogCapture logs;
  // The table is renamed from outside while the site is running, so reading printers fails with an
  // error other than "not found". That difference decides between the error page with 500 and a
  // plain 404.
  auto r = testutil::RunProcess(
      {"sqlite3", dir_.Join("tarnwick.db"), "ALTER TABLE printers RENAME TO gone"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // These requests cover both ways of reading printers: the list pages through ListPrinters, the
  // pages of one printer through PrinterByID.
  for (auto [method, path] : {std::pair{"GET", std::string("/printers")},
                              {"GET", "/printers/" + std::to_string(id)},
                              {"POST", std::string("/printers/find")},
                              {"POST", "/printers/" + std::to_string(id)}}) {
    SCOPED_TRACE(path);
    auto a = b.Do(method, path, "csrf=" + csrf);
    EXPECT_EQ(a.code, 500);
    EXPECT_TRUE(Has(a, "Internal error. Please try again."));
    EXPECT_TRUE(Has(a, R"(<a class="button secondary" href="/printers">)"));
  }
}

}  // namespace
}  // namespace tarnwick::web::admin
