#include "internal/ippserver/job_attrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal/ippserver/attrs.h"
#include "internal/ippserver/printer_attrs.h"

namespace tarnwick::ippserver {
namespace {

using ippwire::Attribute;

constexpr std::string_view kURI = "ipps://host:631/p/K/S";

std::vector<std::string> namesOf(const std::vector<Attribute>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.Name);
  return out;
}

const Attribute* find(const std::vector<Attribute>& list, std::string_view name) {
  for (const auto& a : list) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

TEST(IPPJobStateTest, StoreStatesMapOntoIPP) {
  struct Case {
    std::string state, error;
    int32_t want;
    std::string reason;
  } cases[] = {
      {"done", "", 9, "job-completed-successfully"},
      {"failed", "canceled", 7, "job-canceled-by-user"},
      {"failed", "Canceled", 8, "aborted-by-system"},
      {"failed", "printer offline", 8, "aborted-by-system"},
      {"failed", "", 8, "aborted-by-system"},
      {"created", "", 3, "job-incoming"},
      {"receiving", "", 3, "job-incoming"},
      {"printing", "", 5, "job-printing"},
      {"pending", "", 3, "none"},
      {"pending", "retry after: timeout", 3, "none"},
      {"held", "", 3, "none"},
      {"", "", 3, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + "/" + c.error);
    IPPJobState st = ippJobState(c.state, c.error);
    EXPECT_EQ(st.State, c.want);
    EXPECT_EQ(st.Reason, c.reason);
  }
}

TEST(JobURITest, WholeIDInDecimal) {
  EXPECT_EQ(jobURI(kURI, 42), "ipps://host:631/p/K/S/42");
  EXPECT_EQ(jobURI(kURI, int64_t{1} << 40), "ipps://host:631/p/K/S/1099511627776");
  EXPECT_EQ(jobURI(kURI, -3), "ipps://host:631/p/K/S/-3");
}

model::Job baseJob() {
  model::Job j;
  j.ID = 42;
  j.Source = "ipp";
  j.Title = "Invoice 17";
  j.CreatedAt = base::FromUnix(1717000000) + std::chrono::milliseconds(300);
  return j;
}

const base::Time kNow = base::FromUnix(1717000100);

TEST(JobAttrsTest, EachStateWithItsFields) {
  struct Case {
    std::string name;
    model::Job job;
    int32_t state;
    std::string reason;
    bool done;
    std::vector<std::string> tail;  // attributes after number-of-documents
  };
  std::vector<Case> cases;
  {
    model::Job j = baseJob();
    j.State = "created";
    cases.push_back({"created, no document", j, 3, "job-incoming", false, {}});
  }
  {
    model::Job j = baseJob();
    j.State = "receiving";
    j.Format = "application/pdf";
    cases.push_back({"receiving", j, 3, "job-incoming", false, {"document-format"}});
  }
  {
    model::Job j = baseJob();
    j.State = "pending";
    j.Format = "image/jpeg";
    j.Size = 5000;
    j.Copies = 2;
    j.Media = "iso_a4_210x297mm";
    cases.push_back({"pending", j, 3, "none", false, {"document-format", "copies", "media"}});
  }
  {
    model::Job j = baseJob();
    j.State = "printing";
    j.Format = "application/pdf";
    j.Copies = 1;
    j.Sides = "two-sided-long-edge";
    j.ColorMode = "monochrome";
    cases.push_back({"printing",
                     j,
                     5,
                     "job-printing",
                     false,
                     {"document-format", "copies", "sides", "print-color-mode"}});
  }
  {
    model::Job j = baseJob();
    j.State = "done";
    j.Format = "application/pdf";
    j.DoneAt = base::FromUnix(1717000050) + std::chrono::milliseconds(800);
    j.Copies = 1;
    j.Media = "na_letter_8.5x11in";
    j.Sides = "one-sided";
    j.ColorMode = "color";
    cases.push_back({"done",
                     j,
                     9,
                     "job-completed-successfully",
                     true,
                     {"document-format", "copies", "media", "sides", "print-color-mode"}});
  }
  {
    model::Job j = baseJob();
    j.State = "failed";
    j.Error = "canceled";
    j.DoneAt = base::FromUnix(1717000060);
    cases.push_back({"canceled", j, 7, "job-canceled-by-user", true, {"job-state-message"}});
  }
  {
    model::Job j = baseJob();
    j.State = "failed";
    j.Error = "ipp printer: refused";
    j.Format = "image/urf";
    j.DoneAt = base::FromUnix(1717000070);
    cases.push_back(
        {"aborted", j, 8, "aborted-by-system", true, {"document-format", "job-state-message"}});
  }
  const std::vector<std::string> head = {"job-id",
                                         "job-uri",
                                         "job-printer-uri",
                                         "job-name",
                                         "job-originating-user-name",
                                         "job-state",
                                         "job-state-reasons",
                                         "time-at-creation",
                                         "time-at-processing",
                                         "date-time-at-creation",
                                         "date-time-at-processing",
                                         "job-printer-up-time",
                                         "job-k-octets",
                                         "time-at-completed",
                                         "date-time-at-completed",
                                         "number-of-documents"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = jobAttrs(kURI, "Ayşe's iPhone", kNow, c.job);
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(namesOf(list), want);
    EXPECT_EQ(list[0], intA("job-id", {42}));
    EXPECT_EQ(list[1], strA("job-uri", ippwire::kUri, {"ipps://host:631/p/K/S/42"}));
    EXPECT_EQ(list[2], strA("job-printer-uri", ippwire::kUri, {std::string(kURI)}));
    EXPECT_EQ(list[3], strA("job-name", ippwire::kName, {"Invoice 17"}));
    EXPECT_EQ(list[4], strA("job-originating-user-name", ippwire::kName, {"Ayşe's iPhone"}));
    EXPECT_EQ(list[5], enumA("job-state", {c.state}));
    EXPECT_EQ(list[6], kwA("job-state-reasons", {c.reason}));
    EXPECT_EQ(list[7], intA("time-at-creation", {1717000000}));
    EXPECT_EQ(list[8], oob("time-at-processing", ippwire::kNoValue));
    EXPECT_EQ(list[9], dateA("date-time-at-creation", base::FromUnix(1717000000)));
    EXPECT_EQ(list[10], oob("date-time-at-processing", ippwire::kNoValue));
    EXPECT_EQ(list[11], intA("job-printer-up-time", {1717000100}));
    if (c.done) {
      EXPECT_EQ(list[13], intA("time-at-completed", {unix32(*c.job.DoneAt)}));
      EXPECT_EQ(list[14], dateA("date-time-at-completed", base::TruncateSeconds(*c.job.DoneAt)));
    } else {
      EXPECT_EQ(list[13], oob("time-at-completed", ippwire::kNoValue));
      EXPECT_EQ(list[14], oob("date-time-at-completed", ippwire::kNoValue));
    }
    EXPECT_EQ(list[15], intA("number-of-documents", {c.job.Format.empty() ? 0 : 1}));
    if (const Attribute* f = find(list, "document-format")) {
      EXPECT_EQ(*f, strA("document-format", ippwire::kMimeMediaType, {c.job.Format}));
    }
    if (const Attribute* m = find(list, "media")) {
      EXPECT_EQ(*m, kwA("media", {c.job.Media}));
    }
  }
}

// While the printer holds the job, or holds another job ahead of a job
// that waits its turn, the phone hears the printer's reasons; a cancelled
// job says so, a failed one its reason; an earlier attempt's error is no
// state message.
TEST(JobAttrsTest, StateMessageOfAJobWaitingAtThePrinter) {
  struct Case {
    std::string name;
    std::string state, error;
    bool message;
    std::string text = "";   // the message, when not the error itself
    std::string holds = "";  // what holds the printer's jobs there
  };
  const std::vector<Case> cases = {
      {"waiting at the printer", "printing", "waiting at the printer: media-empty", true,
       "Waiting at the printer: out of paper"},
      {"waiting for a reason without words", "printing",
       "waiting at the printer: media-empty, spool-area-full", true,
       "Waiting at the printer: out of paper, spool-area-full"},
      {"printing after a failed attempt", "printing", "raw 10.0.0.9:9100: connection refused",
       false},
      {"printing", "printing", "", false},
      {"pending again", "pending", "waiting at the printer: media-empty", false},
      {"failed", "failed", "ipp x: the printer aborted job 4: media-jam", true},
      {"failed without a reason", "failed", "", false},
      {"waiting its turn at a printer held for paper", "pending",
       "ipp x: status 0x0507 server-error-busy", true, "Waiting at the printer: out of paper",
       "media-empty"},
      {"waiting its turn, never sent", "pending", "", true,
       "Waiting at the printer: paper needed, a door is open", "media-needed, door-open"},
      {"waiting its turn at a printer that holds nothing", "pending",
       "ipp x: status 0x0507 server-error-busy", false},
      {"printing, the printer out of paper meanwhile", "printing", "", false, "", "media-empty"},
      {"cancelled", "failed", "canceled", true, "Cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Job j = baseJob();
    j.State = c.state;
    j.Error = c.error;
    auto list = jobAttrs(kURI, "", kNow, j, "en", c.holds);
    const Attribute* m = find(list, "job-state-message");
    ASSERT_EQ(m != nullptr, c.message);
    if (m) {
      EXPECT_EQ(*m, strA("job-state-message", ippwire::kText, {c.text.empty() ? c.error : c.text}));
    }
  }
}

// A cancelled job is told so in the phone's language, with that language
// on the value when it is not the answer's English.
TEST(JobAttrsTest, ACancelledJobInThePhonesLanguage) {
  model::Job j = baseJob();
  j.State = "failed";
  j.Error = "canceled";
  const Attribute* m = nullptr;
  auto en = jobAttrs(kURI, "", kNow, j, "en");
  ASSERT_NE(m = find(en, "job-state-message"), nullptr);
  EXPECT_EQ(*m, strA("job-state-message", ippwire::kText, {"Cancelled"}));
  for (const auto& [lang, text] :
       std::vector<std::pair<std::string, std::string>>{{"tr", "İptal edilmiş"}, {"ar", "أُلغيت"}}) {
    SCOPED_TRACE(lang);
    auto list = jobAttrs(kURI, "", kNow, j, lang);
    ASSERT_NE(m = find(list, "job-state-message"), nullptr);
    ASSERT_EQ(m->Values.size(), 1u);
    EXPECT_EQ(m->Values[0].Tag, ippwire::kTextWithLanguage);
    EXPECT_EQ(std::get<ippwire::LangString>(m->Values[0].V), (ippwire::LangString{lang, text}));
  }
}

TEST(JobAttrsTest, NamesFallBackAndUserIsCut) {
  model::Job j = baseJob();
  j.Title = "";
  auto list = jobAttrs(kURI, "", kNow, j);
  EXPECT_EQ(*find(list, "job-name"), strA("job-name", ippwire::kName, {"Untitled"}));
  EXPECT_EQ(*find(list, "job-originating-user-name"),
            strA("job-originating-user-name", ippwire::kName, {"tarnwick"}));

  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "ğ";  // 2 bytes each
  longName += std::string(100, 'x');              // 300 bytes in all
  list = jobAttrs(kURI, longName, kNow, j);
  const std::string got =
      std::get<std::string>(find(list, "job-originating-user-name")->Values[0].V);
  EXPECT_EQ(got, longName.substr(0, 255));
  // A name whose byte 256 falls inside a character backs off to a whole one.
  std::string odd = "a";
  for (int i = 0; i < 150; ++i) odd += "ğ";  // 301 bytes
  list = jobAttrs(kURI, odd, kNow, j);
  const std::string cutOdd =
      std::get<std::string>(find(list, "job-originating-user-name")->Values[0].V);
  EXPECT_EQ(cutOdd.size(), 255u);
  EXPECT_EQ(cutOdd, odd.substr(0, 255));
  std::string even;
  for (int i = 0; i < 150; ++i) even += "ğ";  // 300 bytes, byte 256 a continuation
  list = jobAttrs(kURI, even, kNow, j);
  EXPECT_EQ(std::get<std::string>(find(list, "job-originating-user-name")->Values[0].V).size(),
            254u);
}

TEST(JobAttrsTest, KOctetsRoundUpAndClamp) {
  struct Case {
    int64_t size;
    int32_t want;
  } cases[] = {
      {0, 0},
      {1, 1},
      {1024, 1},
      {1025, 2},
      {52428800, 51200},
      {-5, 0},
      // No wrap into a small number for sizes beyond 32-bit kibibytes, and
      // no signed overflow in the rounding sum at the top of the range.
      {int64_t{1} << 42, std::numeric_limits<int32_t>::max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    model::Job j = baseJob();
    j.Size = c.size;
    auto list = jobAttrs(kURI, "u", kNow, j);
    EXPECT_EQ(*find(list, "job-k-octets"), intA("job-k-octets", {c.want}));
  }
}

TEST(JobAttrsTest, CopiesOnlyFromOneAndIDLowBits) {
  model::Job j = baseJob();
  j.Copies = 0;
  EXPECT_EQ(find(jobAttrs(kURI, "u", kNow, j), "copies"), nullptr);
  j.Copies = 1;
  ASSERT_NE(find(jobAttrs(kURI, "u", kNow, j), "copies"), nullptr);
  j.Copies = -1;
  EXPECT_EQ(find(jobAttrs(kURI, "u", kNow, j), "copies"), nullptr);

  j.ID = (int64_t{1} << 32) + 7;
  auto list = jobAttrs(kURI, "u", kNow, j);
  EXPECT_EQ(list[0], intA("job-id", {7}));
  EXPECT_EQ(list[1], strA("job-uri", ippwire::kUri, {"ipps://host:631/p/K/S/4294967303"}));
}

TEST(IsTemplateTest, EndingsAndNames) {
  for (std::string_view yes :
       {"copies-default", "media-supported", "media-ready", "media-col-database", "media", "sides",
        "copies", "media-col", "finishings", "print-quality", "print-color-mode",
        "printer-resolution", "orientation-requested", "operations-supported"}) {
    EXPECT_TRUE(isTemplate(yes)) << yes;
  }
  for (std::string_view no : {"printer-name", "printer-state", "job-id", "media-col-ready-x",
                              "Copies", "", "printer-up-time"}) {
    EXPECT_FALSE(isTemplate(no)) << no;
  }
}

std::vector<Attribute> printerList() {
  printerView v;
  v.Printer.Slug = "s";
  v.PrinterURI = "ipps://h:1/p/k/s";
  v.InfoURL = "https://h:1/p/k/s";
  return printerAttrs(v);
}

using Names = std::optional<std::vector<std::string>>;

TEST(FilterTest, RequestedNamesAndGroups) {
  const auto all = printerList();
  struct Case {
    std::string name;
    Names req;
    std::optional<std::vector<std::string>> want;  // nullopt: everything
  } cases[] = {
      {"no list", std::nullopt, std::nullopt},
      {"empty list", std::vector<std::string>{}, std::vector<std::string>{}},
      {"repeated name once", std::vector<std::string>{"printer-name", "printer-name"},
       std::vector<std::string>{"printer-name"}},
      {"list order does not matter", std::vector<std::string>{"queued-job-count", "printer-name"},
       std::vector<std::string>{"printer-name", "queued-job-count"}},
      {"all after unknown", std::vector<std::string>{"bogus", "all"}, std::nullopt},
      {"printer-description", std::vector<std::string>{"printer-state", "printer-description"},
       std::nullopt},
      {"job-description on printer", std::vector<std::string>{"job-description"}, std::nullopt},
      {"unknown only", std::vector<std::string>{"no-such-attribute"}, std::vector<std::string>{}},
      {"case sensitive", std::vector<std::string>{"Printer-Name", " printer-name"},
       std::vector<std::string>{}},
      {"only printer-state", std::vector<std::string>{"printer-state"},
       std::vector<std::string>{"printer-state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = filter(all, c.req);
    if (!c.want) {
      EXPECT_EQ(got, all);
    } else {
      EXPECT_EQ(namesOf(got), *c.want);
    }
  }
}

TEST(FilterTest, JobTemplateOnPrinterAttributes) {
  const auto all = printerList();
  auto got = namesOf(filter(all, std::vector<std::string>{"job-template"}));
  auto has = [&](std::string_view n) { return std::find(got.begin(), got.end(), n) != got.end(); };
  for (std::string_view n :
       {"copies-default", "copies-supported", "media-col-database", "media-ready",
        "operations-supported", "charset-supported", "media-col-ready", "sides-supported"}) {
    EXPECT_TRUE(has(n)) << n;
  }
  for (std::string_view n :
       {"printer-name", "printer-state", "queued-job-count", "pages-per-minute", "printer-icons"}) {
    EXPECT_FALSE(has(n)) << n;
  }
  for (const auto& n : got) EXPECT_TRUE(isTemplate(n)) << n;
  // The kept ones stay in the list's own order.
  std::vector<std::string> inOrder;
  for (const auto& a : all) {
    if (isTemplate(a.Name)) inOrder.push_back(a.Name);
  }
  EXPECT_EQ(got, inOrder);
  // Template plus a named attribute.
  auto more = namesOf(filter(all, std::vector<std::string>{"printer-name", "job-template"}));
  EXPECT_EQ(more.size(), got.size() + 1);
  EXPECT_NE(std::find(more.begin(), more.end(), "printer-name"), more.end());
}

TEST(FilterTest, JobTemplateOnJobAttributes) {
  model::Job j = baseJob();
  j.State = "pending";
  j.Format = "application/pdf";
  j.Copies = 3;
  j.Media = "iso_a4_210x297mm";
  j.ColorMode = "monochrome";
  const auto all = jobAttrs(kURI, "u", kNow, j);
  EXPECT_EQ(namesOf(filter(all, std::vector<std::string>{"job-template", "job-id"})),
            (std::vector<std::string>{"job-id", "copies", "media", "print-color-mode"}));
  EXPECT_EQ(filter(all, std::vector<std::string>{"job-description"}), all);
  EXPECT_EQ(namesOf(filter(all, std::vector<std::string>{"job-uri", "job-id"})),
            (std::vector<std::string>{"job-id", "job-uri"}));
}

}  // namespace
}  // namespace tarnwick::ippserver
