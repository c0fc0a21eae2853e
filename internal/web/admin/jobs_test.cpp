#include <gtest/gtest.h>

#include "internal/printers/backend.h"
#include "internal/web/admin/admin_pages_test.h"
#include "internal/web/admin/jobs_page.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {
namespace {

class JobsTest : public PagesTest {
 protected:
  int64_t AddJob(model::Job j) {
    if (j.Source.empty()) j.Source = "ipp";
    if (j.State.empty()) j.State = "done";
    auto id = st_->CreateJob(j);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }
  // The text of the row of job id, tags removed.
  static std::string Row(const Answer& a, int64_t id) {
    std::string row = Find(a.body, "<tr id=\"job-" + std::to_string(id) + "\">([\\s\\S]*?)</tr>");
    // A bdi only isolates a value inside its cell: not a cell boundary.
    row = std::regex_replace(row, std::regex("</?(bdi|span)( [^>]*)?>"), "");
    return std::regex_replace(row, std::regex("<[^>]*>"), "|");
  }
};

TEST_F(JobsTest, Hints) {
  auto s = server::Make(deps_);
  ASSERT_TRUE(s);
  std::string partial =
      printers::PartialError::Make(2, 5, base::NewError("WritePrinter failed")).Text();
  std::string raw = "printers: Zebra: " + printers::ErrRawRefused.Text() + " (The request...)";
  struct Case {
    std::string lang, error, want;
  } cases[] = {
      {"en", partial,
       "2 of 5 copies were printed before the error. The job is not tried again, so they are not "
       "printed twice."},
      {"en", "queue: print: " + partial, "2 of 5 copies were printed"},
      {"tr", partial, "Hatadan önce 5 kopyadan 2 tanesi"},
      {"ar", partial, "طُبعت 2 من أصل 5"},
      {"en", "12 of 300 copies printed", "12 of 300 copies were printed"},
      {"en", raw, "does not accept raw ZPL data"},
      {"tr", raw, "ham ZPL verisi"},
      {"en", "of 5 copies printed", ""},
      {"en", "2 of copies printed", ""},
      {"en", "2 of 5 pages printed", ""},
      {"en", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + ": " + c.error);
    std::string got = jobHint(**s, c.lang, c.error, "Office", 12);
    if (c.want.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

// The error texts the printers, the HTTP client and the network layer
// store, read for the owner: what happened, naming the printer by its name
// and the job by our number (never the printer's job number, never starting
// with the printer's address), in the page's language.
TEST_F(JobsTest, ErrorsInTheOwnersWords) {
  auto s = server::Make(deps_);
  ASSERT_TRUE(s);
  const std::string aborted =
      "ipp ipps://10.77.0.2:8632/ipp/print: the printer aborted job 2: aborted-by-system (the "
      "print engine failed)";
  const std::string refused =
      "ipp ipp://10.77.0.2:9999/ipp/print: Post \"http://10.77.0.2:9999/ipp/print\": dial tcp "
      "10.77.0.2:9999: connect: connection refused";
  struct Case {
    std::string lang, error, want;
  } cases[] = {
      {"en", aborted, "The printer “⁨Office⁩” stopped job 12 before"},
      {"tr", aborted, "“⁨Office⁩” yazıcısı 12 numaralı işi bitirmeden durdurdu"},
      {"ar", aborted, "أوقفت الطابعة «⁨Office⁩» المهمة رقم 12"},
      {"en", "ipp ipp://h/ipp/print: the printer cancelled job 4: job-canceled-at-device",
       "Job 12 was cancelled at the printer"},
      {"en",
       "ipp ipp://h:631/ipp/print: status 0x0507 server-error-busy: Currently printing another "
       "job.",
       "was busy with another job. Job 12 is sent again"},
      {"tr", "status 0x0507 server-error-busy: Currently printing another job.",
       "başka bir işle meşguldü"},
      {"en", refused, "refused the connection"},
      {"ar", refused, "رفضت الطابعة «⁨Office⁩» الاتصال"},
      {"tr", "Post \"http://10.0.0.9:631/ipp/print\": dial tcp 10.0.0.9:631: i/o timeout",
       "yanıt vermedi"},
      {"ar", "dial tcp 10.0.0.9:631: connect: no route to host", "لم تستجب الطابعة"},
      {"en",
       "Post \"http://printer.lan:631/ipp/print\": dial tcp: lookup printer.lan: no such host",
       "The printer's name ⁨printer.lan⁩ was not found"},
      {"en", "ipp ipps://h/ipp/print: tls: failed to verify certificate", "No secure connection"},
      {"en", "ipp ipp://h/ipp/print: status 0x0400 client-error-bad-request: no", "refused job 12"},
      // Cancelled is a state, not an error; an unknown text has no words.
      {"en", "canceled", ""},
      {"en", "printers: something new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + ": " + c.error);
    std::string got = jobHint(**s, c.lang, c.error, "Office", 12);
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.find("10.77.0.2"), std::string::npos) << got;
    EXPECT_EQ(got.find(" 2:"), std::string::npos) << got;
  }
  // A printer deleted since has no name: the error text alone.
  EXPECT_EQ(jobHint(**s, "en", aborted, "", 12), "");
  // A name cannot end its run early: its own isolate controls are left out.
  std::string got = jobHint(**s, "en", aborted, "Off\u2069ice\u2066", 12);
  EXPECT_NE(got.find("\u2068Office\u2069"), std::string::npos) << got;
}

// A job its sender cancelled reads as cancelled, in its own pill, never as
// failed, and without the raw "canceled" as its error; a failure beside it
// keeps its words above its error text.
TEST_F(JobsTest, ACancelledJobIsNoFailure) {
  int64_t office = AddPrinter("Office", "office");
  model::Job j;
  j.PrinterID = office;
  j.Title = "report";
  j.State = "failed";
  j.Error = "canceled";
  const int64_t cancelled = AddJob(j);
  j.Error = "ipp ipp://10.0.0.9/ipp/print: the printer aborted job 2: aborted-by-system";
  const int64_t failed = AddJob(j);
  for (std::string lang : {"en", "tr", "ar"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(st_->SetSetting("lang", lang));
    Answer a = SignedIn().Do("GET", "/jobs");
    ASSERT_EQ(a.code, 200);
    const std::string row =
        Find(a.body, "<tr id=\"job-" + std::to_string(cancelled) + "\">([\\s\\S]*?)</tr>");
    EXPECT_NE(row.find("pill state-canceled"), std::string::npos) << row;
    EXPECT_EQ(row.find("state-failed"), std::string::npos) << row;
    EXPECT_EQ(row.find(">canceled<"), std::string::npos) << row;
    const std::string bad =
        Find(a.body, "<tr id=\"job-" + std::to_string(failed) + "\">([\\s\\S]*?)</tr>");
    EXPECT_NE(bad.find("state-failed"), std::string::npos) << bad;
    const size_t hint = bad.find("job-hint"), tech = bad.find("class=\"tech\"");
    ASSERT_NE(hint, std::string::npos) << bad;
    ASSERT_NE(tech, std::string::npos) << bad;
    EXPECT_LT(hint, tech) << bad;
  }
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  EXPECT_NE(Row(SignedIn().Do("GET", "/jobs"), cancelled).find("|Cancelled|"), std::string::npos);
}

// What holds a printing job at its printer is its state text, in the
// page's language (a keyword without a text of its own as it is), never an
// error; a job that just prints shows its state alone.
TEST_F(JobsTest, WhatHoldsAJobAtItsPrinterIsItsState) {
  struct Case {
    std::string lang, error, state;
    std::string want;  // in the state cell, after the state's own text
  } cases[] = {
      {"en", "waiting at the printer: media-empty, media-jam, spool-area-full", "printing",
       "out of paper, paper jam, spool-area-full"},
      {"tr", "waiting at the printer: media-empty", "printing", "kâğıt bitti"},
      {"ar", "waiting at the printer: job-held, cover-open", "printing",
       "محتجزة عند الطابعة، الغطاء مفتوح"},
      {"en", "", "printing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + ": " + c.error);
    model::Job j;
    j.Title = "report";
    j.State = c.state;
    j.Error = c.error;
    const int64_t id = AddJob(j);
    ASSERT_TRUE(st_->SetSetting("lang", c.lang));
    Answer a = SignedIn().Do("GET", "/jobs");
    ASSERT_EQ(a.code, 200);
    const std::string row = Row(a, id);
    EXPECT_EQ(row.find("waiting at the printer"), std::string::npos) << row;
    if (c.want.empty())
      EXPECT_EQ(row.find("job-waiting"), std::string::npos) << a.body;
    else
      EXPECT_NE(row.find("|" + c.want + "|"), std::string::npos) << row;
    ASSERT_TRUE(st_->DeleteJob(id));
  }
}

// A job the printer turned away as busy, while the printer holds another
// client's job for paper, names what the printer says (in the page's
// language) rather than a busy printer whose jobs may be stuck; the
// printers are asked once for the page, and only those of such jobs.
TEST_F(JobsTest, AJobTurnedAwayByABusyPrinterNamesWhatHoldsIt) {
  const int64_t office = AddPrinter("Office", "office");
  const int64_t hall = AddPrinter("Hall", "hall");
  std::vector<std::vector<std::string>> asked;
  deps_.Conditions = [&](const std::vector<model::Printer>& ps) {
    std::vector<std::string> names;
    std::vector<PrinterCondition> out;
    for (const auto& p : ps) {
      names.push_back(p.Name);
      if (p.ID == office)
        out.push_back({true, false, {"media-empty-error", "toner-low-report"}});
      else
        out.push_back({true, false, {}});
    }
    asked.push_back(names);
    return out;
  };
  Build();
  const std::string busy =
      "ipp ipp://h:631/ipp/print: status 0x0507 server-error-busy: Currently printing another job.";
  model::Job j;
  j.State = "pending";
  j.Error = busy;
  j.PrinterID = office;
  const int64_t waiting = AddJob(j);
  j.PrinterID = hall;
  const int64_t plain = AddJob(j);
  j.PrinterID = office;
  j.State = "done";
  j.Error = "";
  AddJob(j);
  struct Case {
    std::string lang, waiting, plain;
  } cases[] = {
      {"en",
       "The printer “Office” says: out of paper. It holds another job until this is seen to; "
       "job " +
           std::to_string(waiting) + " is sent when the printer is free.",
       "was busy with another job"},
      {"tr", "“Office” yazıcısı şunu bildiriyor: kâğıt bitti.", "başka bir işle meşguldü"},
      {"ar", "تقول الطابعة «Office»: نفد الورق.", "مشغولة بمهمة أخرى"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(st_->SetSetting("lang", c.lang));
    asked.clear();
    Answer a = SignedIn().Do("GET", "/jobs");
    ASSERT_EQ(a.code, 200);
    const std::string w = Row(a, waiting);
    EXPECT_NE(w.find(c.waiting), std::string::npos) << w;
    EXPECT_EQ(w.find(c.plain), std::string::npos) << w;
    EXPECT_NE(w.find("server-error-busy"), std::string::npos) << "the printer's answer below";
    EXPECT_NE(Row(a, plain).find(c.plain), std::string::npos) << Row(a, plain);
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"Hall", "Office"}}));
  }
}

TEST_F(JobsTest, RowsSayWhereEachJobCameFromAndWentTo) {
  int64_t office = AddPrinter("Office", "office");
  ASSERT_TRUE(svc_.Enroll("Anna's iPhone", {}));  // device 1
  ASSERT_TRUE(svc_.Enroll("", {}));               // device 2, unnamed
  model::Job j;
  j.PrinterID = office;
  j.Title = "Report.pdf";
  j.DeviceID = 1;
  j.UserName = "anna";
  int64_t named = AddJob(j);
  j.UserName = "iPhone";
  int64_t generic = AddJob(j);
  j.UserName = "";
  j.DeviceID = 2;
  int64_t unnamed = AddJob(j);
  j.DeviceID = 7;
  j.DeviceLabel = "Old iPad";
  int64_t gone = AddJob(j);
  j.DeviceLabel = "";
  int64_t goneNoLabel = AddJob(j);
  model::Job o;
  o.Source = "odoo";
  o.OdooLinkID = 1;
  o.UserName = "bob";
  o.PrinterID = office;
  o.State = "failed";
  o.Attempts = 3;
  o.Error = printers::PartialError::Make(2, 5, base::NewError("connection reset")).Text();
  int64_t odoo = AddJob(o);
  o.PrinterID = 0;
  o.UserName = "";
  o.Raw = model::RawTarget{"10.0.0.5", 9100};
  o.Error = "";
  o.State = "pending";
  int64_t raw = AddJob(o);
  o.Raw = model::RawTarget{"fd00::5", 9100};
  int64_t raw6 = AddJob(o);

  auto b = SignedIn();
  Answer a = b.Do("GET", "/jobs");
  ASSERT_EQ(a.code, 200);
  EXPECT_NE(Row(a, named).find("|Anna&#39;s iPhone\u00a0· anna|"), std::string::npos)
      << Row(a, named);
  // A generic user name adds nothing to the device's name: no dash for it.
  EXPECT_NE(Row(a, generic).find("|Anna&#39;s iPhone|"), std::string::npos) << Row(a, generic);
  EXPECT_EQ(a.body.find(" · —"), std::string::npos);
  EXPECT_NE(Row(a, unnamed).find("|New device #2|"), std::string::npos);
  EXPECT_NE(Row(a, gone).find("|Old iPad (deleted)|"), std::string::npos);
  EXPECT_NE(Row(a, goneNoLabel).find("|New device #7 (deleted)|"), std::string::npos);
  EXPECT_NE(Row(a, odoo).find("|Odoo\u00a0· bob|"), std::string::npos);
  EXPECT_NE(Row(a, odoo).find("|Office|"), std::string::npos);
  EXPECT_NE(Row(a, odoo).find("|Failed|"), std::string::npos);
  EXPECT_NE(Row(a, odoo).find("|3|"), std::string::npos);
  EXPECT_NE(Row(a, odoo).find("2 of 5 copies were printed before the error."), std::string::npos);
  EXPECT_NE(Row(a, odoo).find("printers: 2 of 5 copies printed, then: connection reset"),
            std::string::npos);
  EXPECT_NE(Row(a, raw).find("|Odoo|"), std::string::npos);
  EXPECT_NE(Row(a, raw).find("|10.0.0.5:9100|"), std::string::npos);
  EXPECT_NE(Row(a, raw6).find("|[fd00::5]:9100|"), std::string::npos);
  EXPECT_TRUE(Has(a, "class=\"pill state-failed\">Failed</span>"));
  EXPECT_TRUE(Has(a, "class=\"pill state-pending\">Waiting</span>"));
  EXPECT_TRUE(Has(a, "<strong><bdi>Report.pdf</bdi></strong>"));
  // Newest first.
  EXPECT_LT(a.body.find("job-" + std::to_string(raw6)),
            a.body.find("job-" + std::to_string(named)));
  // The Turkish page names the total first in the hint.
  ASSERT_TRUE(st_->SetSetting("lang", "tr"));
  a = b.Do("GET", "/jobs");
  EXPECT_NE(Row(a, odoo).find("5 kopyadan 2 tanesi"), std::string::npos) << Row(a, odoo);
  EXPECT_TRUE(Has(a, ">Başarısız</span>"));
}

// Values from phones keep their own direction in an Arabic row: each in a
// bdi of its own, the words of the page outside them; the title that the
// printing side gives a job without one is shown in the page's language.
TEST_F(JobsTest, SendersAndTitlesInArabic) {
  int64_t office = AddPrinter("Office", "office");
  model::Job j;
  j.PrinterID = office;
  j.Title = "Untitled";
  j.DeviceID = 9;
  j.DeviceLabel = "iPhone · iOS 17.5";
  j.UserName = "iPhone";
  int64_t gone = AddJob(j);
  j.Title = "Q3 report";
  j.DeviceID = 0;
  j.Source = "odoo";
  j.UserName = "سارة";
  int64_t odoo = AddJob(j);
  ASSERT_TRUE(st_->SetSetting("lang", "ar"));
  auto b = SignedIn();
  Answer a = b.Do("GET", "/jobs");
  ASSERT_EQ(a.code, 200);
  EXPECT_TRUE(Has(a,
                  "><span class=\"job-from\"><span class=\"whole\"><bdi>iPhone · iOS 17.5</bdi> "
                  "(محذوف)</span></span></td>"))
      << a.body;
  // The separator ends the piece before it; a line breaks only after it.
  EXPECT_TRUE(Has(a,
                  "><span class=\"job-from\"><span class=\"whole\">Odoo\u00a0·</span> <span "
                  "class=\"whole\"><bdi>سارة</bdi></span></span></td>"));
  EXPECT_NE(Row(a, gone).find("|بلا عنوان|"), std::string::npos) << Row(a, gone);
  EXPECT_NE(Row(a, odoo).find("|Q3 report|"), std::string::npos);
  EXPECT_TRUE(Has(a, "<strong><bdi>Q3 report</bdi></strong>"));
}

// Odoo offered a job again after a row of it failed (the server stopped
// while it printed) and the job then printed: the failed row says which
// later row took its place, in the page's language, and is not shown as a
// failure. A failure with no later copy, or one of another link's job of
// the same number, stays a failure.
TEST_F(JobsTest, AFailedOdooRowThatALaterCopyReplacedSaysSo) {
  int64_t office = AddPrinter("Office", "office");
  model::Job o;
  o.Source = "odoo";
  o.PrinterID = office;
  o.OdooLinkID = 1;
  o.OdooJobID = 5;
  o.State = "failed";
  o.Error = "interrupted: the server stopped while printing";
  const int64_t replaced = AddJob(o);
  o.OdooLinkID = 2;
  const int64_t otherLink = AddJob(o);
  o.OdooLinkID = 1;
  o.OdooJobID = 6;
  const int64_t alone = AddJob(o);
  o.OdooJobID = 5;
  o.State = "done";
  o.Error = "";
  const int64_t printed = AddJob(o);

  struct Case {
    std::string lang, replacedState, hint, failedState;
  };
  for (const Case& c : std::vector<Case>{
           {"en", "Replaced", "job " + std::to_string(printed) + " took this copy", "Failed"},
           {"ar", "استُبدلت", "حلّت المهمة " + std::to_string(printed), "فشلت"},
           {"tr", "Yenisiyle değiştirildi", "yerini " + std::to_string(printed) + " numaralı iş",
            "Başarısız"},
       }) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(st_->SetSetting("lang", c.lang));
    auto b = SignedIn();
    Answer a = b.Do("GET", "/jobs");
    ASSERT_EQ(a.code, 200);
    const std::string row = Row(a, replaced);
    EXPECT_NE(row.find("|" + c.replacedState + "|"), std::string::npos) << row;
    EXPECT_EQ(row.find("|" + c.failedState + "|"), std::string::npos) << row;
    EXPECT_NE(row.find(c.hint), std::string::npos) << row;
    EXPECT_NE(row.find("interrupted: the server stopped while printing"), std::string::npos);
    EXPECT_NE(Row(a, otherLink).find("|" + c.failedState + "|"), std::string::npos);
    EXPECT_NE(Row(a, alone).find("|" + c.failedState + "|"), std::string::npos);
    EXPECT_EQ(Row(a, otherLink).find(c.hint), std::string::npos);
  }
}

TEST_F(JobsTest, OnlyTheNewest200AreListed) {
  auto b = SignedIn();
  Answer a = b.Do("GET", "/jobs");
  EXPECT_TRUE(Has(a, "No jobs yet."));
  for (int i = 0; i < 205; i++) AddJob(model::Job{});
  a = b.Do("GET", "/jobs");
  EXPECT_TRUE(Has(a, "id=\"job-205\""));
  EXPECT_TRUE(Has(a, "id=\"job-6\""));
  EXPECT_FALSE(Has(a, "id=\"job-5\""));
  size_t rows = 0;
  for (size_t at = a.body.find("<tr id=\"job-"); at != std::string::npos;
       at = a.body.find("<tr id=\"job-", at + 1))
    rows++;
  EXPECT_EQ(rows, 200u);
}

TEST_F(JobsTest, StoreFailuresShowTheErrorPage) {
  auto b = SignedIn();
  for (std::string table : {"devices", "jobs"}) {
    SCOPED_TRACE(table);
    BreakTable(table);
    Answer a = b.Do("GET", "/jobs");
    EXPECT_EQ(a.code, 500);
    EXPECT_TRUE(Has(a, "Internal error. Please try again."));
    EXPECT_TRUE(Has(a, "<h1>Jobs</h1>"));
    EXPECT_TRUE(Has(a, "href=\"/jobs\""));
  }
}

}  // namespace
}  // namespace tarnwick::web::admin
