/*
 * Pins the exact attributes a job shows to an IPP client and how a request narrows them. Most
 * tests build a stored job from baseJob, set a few fields, pass it through jobAttrs and compare
 * names, order and values against a fixed list. The job-state-message tests add what the printer
 * says of itself, passed as a pointer that may be null, and expect wording that leaves out the
 * addresses found in stored errors. The filter tests run real attribute lists, from printerAttrs
 * and jobAttrs, through the requested names and check that the list's own order survives. The
 * helpers keep no changing state, so the tests can run in any order.
 */
#include "internal/ippserver/job_attrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ippserver/attrs.h"
#include "internal/ippserver/job_message.h"
#include "internal/ippserver/printer_attrs.h"

namespace tarnwick::ippserver {
namespace {

using ippwire::Attribute;

// Stands in as the printer's URI throughout; job 42 then has to appear as this text plus "/42".
constexpr std::string_view kURI = "ipps://host:631/p/K/S";

// Keeps order and repeats, so comparing two results also catches a moved or doubled attribute, not
// just a lacking one.
std::vector<std::string> namesOf(const std::vector<Attribute>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.Name);
  return out;
}

// Returns the first match as a pointer into list, or nullptr when the name is absent. The pointer
// is good only while that list lives: a caller that passes a temporary may use the result within
// the same expression but must not store it.
const Attribute* find(const std::vector<Attribute>& list, std::string_view name) {
  for (const auto& a : list) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// The error text counts only for a failed job: "pending" with a retry error stays 3 with reason
// "none". The match on "canceled" is exact, so "Canceled" falls through to 8, aborted-by-system.
// An unknown or empty state gives 3 rather than an error.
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
    // Reason is a string_view and is compared by content with the expected string.
    EXPECT_EQ(st.Reason, c.reason);
  }
}

TEST(JobURITest, WholeIDInDecimal) {
  EXPECT_EQ(jobURI(kURI, 42), "ipps://host:631/p/K/S/42");
  // An id above 32 bits must come out whole. The int64_t{1} matters, as shifting a plain int by 40
  // would be undefined.
  EXPECT_EQ(jobURI(kURI, int64_t{1} << 40), "ipps://host:631/p/K/S/1099511627776");
  EXPECT_EQ(jobURI(kURI, -3), "ipps://host:631/p/K/S/-3");
}

// State, Format, Error and DoneAt are left for each test to set. The extra 300 ms on CreatedAt is
// there to show that creation times are cut to whole seconds: 1717000000.3 must be reported as
// 1717000000.
model::Job baseJob() {
  model::Job j;
  j.ID = 42;
  j.Source = "ipp";
  j.Title = "Invoice 17";
  j.CreatedAt = base::FromUnix(1717000000) + std::chrono::milliseconds(300);
  return j;
}

// Lies 100 seconds after baseJob's creation, so a mix-up of the request's time with the creation
// time shows: job-printer-up-time must be 1717000100 while time-at-creation stays 1717000000.
const base::Time kNow = base::FromUnix(1717000100);

// Checks the full name list for each state: sixteen names that are always there, then the optional
// ones that the job's fields call for. The "done" case fills all five print fields and reaches 21;
// "created" has none and stays at 16.
TEST(JobAttrsTest, EachStateWithItsFields) {
  struct Case {
    std::string name;
    model::Job job;
    int32_t state;
    std::string reason;
    // Chooses which completion values are expected. A case that sets it must also set DoneAt,
    // because the checks below dereference it.
    bool done;
    std::vector<std::string> tail;  // attributes after number-of-documents
  };
  std::vector<Case> cases;
  {
    model::Job j = baseJob();
    j.State = "created";
    // With no Format the job counts as having no document: number-of-documents is 0 and
    // document-format is left out.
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
    // Sides and ColorMode are empty here, so their attributes are dropped altogether instead of
    // being sent with empty values.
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
    // The 800 ms would show up rounding: the completion date has to be cut to 1717000050, not
    // moved on to 1717000051.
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
    // No Format was set, so job-state-message follows number-of-documents directly. In the next
    // case document-format comes between them.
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
  // The order is part of what is tested, and the checks in the loop use the same positions
  // (list[5] is job-state, list[13] time-at-completed). Adding or moving a name here means
  // renumbering those indexes too.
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
    // The name holds a non-ASCII letter and an apostrophe and must arrive unchanged, since it is
    // far below the length limit.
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
    // Holds for each case, the printing and finished ones included: the start of processing is
    // reported as no-value rather than guessed from another time.
    EXPECT_EQ(list[8], oob("time-at-processing", ippwire::kNoValue));
    EXPECT_EQ(list[9], dateA("date-time-at-creation", base::FromUnix(1717000000)));
    EXPECT_EQ(list[10], oob("date-time-at-processing", ippwire::kNoValue));
    EXPECT_EQ(list[11], intA("job-printer-up-time", {1717000100}));
    if (c.done) {
      EXPECT_EQ(list[13], intA("time-at-completed", {unix32(*c.job.DoneAt)}));
      EXPECT_EQ(list[14], dateA("date-time-at-completed", base::TruncateSeconds(*c.job.DoneAt)));
    } else {
      // Unfinished jobs still carry both completion attributes, with the no-value marker, which
      // keeps the sixteen positions the same for each state.
      EXPECT_EQ(list[13], oob("time-at-completed", ippwire::kNoValue));
      EXPECT_EQ(list[14], oob("date-time-at-completed", ippwire::kNoValue));
    }
    // The count follows from Format alone: empty gives 0, anything else 1.
    EXPECT_EQ(list[15], intA("number-of-documents", {c.job.Format.empty() ? 0 : 1}));
    // Presence was already settled by the name list above, so this and the media check compare the
    // value only where the attribute exists.
    if (const Attribute* f = find(list, "document-format")) {
      EXPECT_EQ(*f, strA("document-format", ippwire::kMimeMediaType, {c.job.Format}));
    }
    if (const Attribute* m = find(list, "media")) {
      EXPECT_EQ(*m, kwA("media", {c.job.Media}));
    }
  }
}

// What the printer says of itself for the cases below.
PrinterCondition holding(std::string reasons) {
  // The other fields keep their defaults, so the case depends on the held reasons alone. Several
  // reasons go in one string, parted by a comma and a space, as in "media-needed, door-open".
  PrinterCondition c;
  c.Holding = std::move(reasons);
  return c;
}
// These three fill the fields by position. Swapping the two bool fields in PrinterCondition would
// still compile and silently change what the cases mean. offline and stopped differ only in the
// keyword, and that alone separates "it does not answer" from "it has stopped".
PrinterCondition offline() { return {true, {"offline-report"}, false, ""}; }
PrinterCondition processing() { return {false, {}, true, ""}; }
PrinterCondition stopped() { return {true, {"paused"}, false, ""}; }

// A job tells the phone why it has not printed yet (held at the printer,
// or waiting for a printer that holds another job, does not answer, has
// stopped or is busy with another client's job) and why it failed, in the
// causes the owner reads; never the stored error text, which names the
// printer's inside address and its job number.
TEST(JobAttrsTest, StateMessageSaysWhyInThePhonesWords) {
  struct Case {
    std::string name;
    std::string state, error;
    std::string text;  // the message; "" for none
    // nullopt becomes a null pointer, meaning nothing is known of the printer. That differs from
    // an empty PrinterCondition, which is a known printer with nothing holding the job.
    std::optional<PrinterCondition> printer = std::nullopt;
  };
  // Carries an address, a port and a job number, none of which may turn up in the expected texts
  // built on it.
  const std::string abortedAt =
      "ipp ipps://192.168.77.10:18702/ipp/print: the printer aborted job 1: ";
  // For a pending job the printer's present condition outranks the stored error: a busy error with
  // media-empty held gives "out of paper", and the same kind of error with no condition gives
  // "busy with another job". A printing job ignores held reasons from the condition but does
  // report an offline printer. Keywords without words of their own pass through, like
  // spool-area-full, while media-jam-error and media-jam together yield a single "paper jam".
  const std::vector<Case> cases = {
      {"waiting at the printer", "printing", "waiting at the printer: media-empty",
       "Waiting at the printer: out of paper"},
      {"waiting for a reason without words", "printing",
       "waiting at the printer: media-empty, spool-area-full",
       "Waiting at the printer: out of paper, spool-area-full"},
      {"printing after a failed attempt", "printing", "raw 10.0.0.9:9100: connection refused", ""},
      {"printing", "printing", "", ""},
      {"printing, the printer out of paper meanwhile", "printing", "", "", holding("media-empty")},
      {"printing to a printer that stopped answering", "printing", "",
       "Waiting for the printer: it does not answer; it may be switched off", offline()},
      {"waiting its turn at a printer held for paper", "pending",
       "ipp x: status 0x0507 server-error-busy", "Waiting at the printer: out of paper",
       holding("media-empty")},
      {"waiting its turn, never sent", "pending", "",
       "Waiting at the printer: paper needed, a door is open", holding("media-needed, door-open")},
      {"waiting for a printer switched off", "pending", "",
       "Waiting for the printer: it does not answer; it may be switched off", offline()},
      {"waiting for a printer that has stopped", "pending", "",
       "Waiting for the printer: it has stopped", stopped()},
      {"waiting for a printer at work for another client", "pending", "",
       "Waiting for the printer: it is busy with another job", processing()},
      {"turned away busy, the printer idle now", "pending",
       "ipp ipp://10.0.0.5:631/ipp/print: status 0x0507 server-error-busy",
       "Waiting for the printer: it is busy with another job"},
      {"refused, nothing known of the printer", "pending",
       "ipp ipp://10.0.0.5:631/ipp/print: dial tcp 10.0.0.5:631: connection refused",
       "Waiting for the printer: it does not answer; it may be switched off"},
      {"another failed try", "pending", "convert: render: engine restarted",
       "Waiting for the printer: the last try failed; the job is tried again shortly"},
      {"new, nothing holds it", "pending", "", "", PrinterCondition{}},
      {"aborted by the printer", "failed",
       abortedAt + "aborted-by-system (simulated print engine failure)",
       "The printer stopped the job before it was finished (simulated print engine failure)"},
      {"aborted for a jam", "failed",
       "ipp x: the printer aborted job 4: media-jam-error, media-jam",
       "The printer stopped the job before it was finished: paper jam"},
      {"aborted, the printer's words name an address", "failed",
       abortedAt + "aborted-by-system (cannot reach 10.0.0.7)",
       "The printer stopped the job before it was finished"},
      {"cancelled at the printer", "failed",
       "ipp ipp://printer.local:631/ipp/print: the printer cancelled job 9: job-canceled-at-device",
       "The job was cancelled at the printer"},
      {"unreachable", "failed", "raw 10.0.0.9:9100: dial tcp 10.0.0.9:9100: i/o timeout",
       "The printer could not be reached; it may be switched off"},
      {"refused by the printer", "failed",
       "ipp ipp://10.0.0.5:631/ipp/print: status 0x040a client-error-document-format-not-supported",
       "The printer does not take this kind of document"},
      {"copies", "failed", "ipp x: 2 of 5 copies printed: connection reset",
       "2 of 5 copies were printed before the error"},
      {"may have printed", "failed",
       "canceled too late: the printer had the job already; it may have printed: ipp "
       "ipp://10.0.0.5:631/ipp/print: connection refused",
       "The job was interrupted and may have printed; look at the printer before printing it "
       "again"},
      {"the document unreadable", "failed", "convert: corrupt or password-protected PDF",
       "The document could not be read: it is damaged or protected by a password"},
      {"our own words", "failed", "open /var/lib/tarnwick/spool/12.in: no such file",
       "The job could not be printed"},
      {"failed without a reason", "failed", "", "The job could not be printed"},
      {"cancelled", "failed", "canceled", "Cancelled"},
      {"done", "done", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Job j = baseJob();
    j.State = c.state;
    j.Error = c.error;
    // The pointer refers into the case itself, which outlives the call.
    auto list = jobAttrs(kURI, "", kNow, j, "en", c.printer ? &*c.printer : nullptr);
    const Attribute* m = find(list, "job-state-message");
    // Both directions count: a message must be there when text is expected and absent when it is
    // empty. Being an ASSERT, it ends the whole test at the first mismatch, so later cases do not
    // run.
    ASSERT_EQ(m != nullptr, !c.text.empty()) << (m ? m->Values.size() : 0);
    if (m) {
      // English goes out as plain text with no language on the value; the next test covers the
      // tagged form.
      EXPECT_EQ(*m, strA("job-state-message", ippwire::kText, {c.text}));
    }
  }
}

// The phone reads its job's message in its own language, with that
// language on the value when it is not the answer's English.
TEST(JobAttrsTest, TheMessageInThePhonesLanguage) {
  struct Case {
    std::string lang, state, error, text;
    std::optional<PrinterCondition> printer = std::nullopt;
  };
  // The words in brackets are the printer's own and stay untranslated inside the Turkish and
  // Arabic sentences.
  const std::string aborted =
      "ipp ipps://192.168.77.10:18702/ipp/print: the printer aborted job 1: aborted-by-system "
      "(simulated print engine failure)";
  // Word order differs by language: for "2 of 5 copies" the Turkish sentence names 5 before 2, so
  // the two numbers cannot simply be filled in from left to right.
  const std::vector<Case> cases = {
      {"tr", "failed", "canceled", "İptal edildi"},
      {"ar", "failed", "canceled", "أُلغيت"},
      {"tr", "failed", aborted, "Yazıcı işi bitirmeden durdurdu (simulated print engine failure)"},
      {"ar", "failed", aborted,
       "أوقفت الطابعة المهمة قبل أن تكتمل (simulated print engine failure)"},
      {"tr", "failed", "ipp x: the printer aborted job 4: media-jam",
       "Yazıcı işi bitirmeden durdurdu: kâğıt sıkıştı"},
      {"ar", "failed", "ipp x: 2 of 5 copies printed", "طُبعت 2 من أصل 5 نسخ قبل الخطأ"},
      {"tr", "failed", "ipp x: 2 of 5 copies printed",
       "Hatadan önce 5 kopyadan 2 tanesi yazdırıldı"},
      {"tr", "pending", "", "Yazıcı bekleniyor: yanıt vermiyor; kapalı olabilir", offline()},
      {"ar", "pending", "", "في انتظار الطابعة: لا تستجيب، وربما هي مطفأة", offline()},
      {"tr", "pending", "ipp x: status 0x0507 server-error-busy",
       "Yazıcı bekleniyor: başka bir işle meşgul"},
      {"ar", "pending", "", "بانتظار الطابعة: نفد الورق", holding("media-empty")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.text);
    model::Job j = baseJob();
    j.State = c.state;
    j.Error = c.error;
    auto list = jobAttrs(kURI, "", kNow, j, c.lang, c.printer ? &*c.printer : nullptr);
    const Attribute* m = find(list, "job-state-message");
    // Has to be an ASSERT, as the next lines dereference the pointer; the size check after it
    // guards Values[0] in the same way.
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->Values.size(), 1u);
    EXPECT_EQ(m->Values[0].Tag, ippwire::kTextWithLanguage);
    // std::get throws if the value holds another type, so the tag and the stored type must agree.
    // The extra brackets keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(std::get<ippwire::LangString>(m->Values[0].V), (ippwire::LangString{c.lang, c.text}));
  }
}

// The printer's own words go to the phone only when they name none of the
// shop's inside.
TEST(JobMessageTest, WhatNamesAnInsideAddress) {
  // The harmless texts come close on purpose: "12:30" has a colon and digits, "5.5%" a dot between
  // digits. The others show that an address counts even inside brackets or after "peer=", that a
  // host name with a port is enough, and that endings such as .LAN match in capitals.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"simulated print engine failure", false},
      {"Paper jam in tray 2", false},
      {"Job aborted at 12:30", false},
      {"toner 5.5% left", false},
      {"cannot reach 10.0.0.7", true},
      {"(192.168.77.10:18702)", true},
      {"peer=10.1.2.3,", true},
      {"ipps://printer/ipp/print", true},
      {"fe80::1%eth0 went away", true},
      {"[2001:db8::5]:631", true},
      {"host printer-3:631 down", true},
      {"see hp-office.local", true},
      {"NAS.LAN", true},
  };
  for (const auto& [text, inside] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(namesInsideAddress(text), inside);
  }
}

// The printer's page says what the phone is told of the printer.
TEST(JobMessageTest, ThePrinterPagesStatus) {
  struct Case {
    std::string lang;
    int32_t state;
    PrinterCondition c;
    std::string text, cls;
  };
  // A known condition replaces the words for the bare state: 4 alone reads "Printing", but with
  // media-empty it reads "Out of paper". The class stays "busy" for a held printer in state 3 or 4
  // and is "stop" in the state 5 cases. Several reasons are joined with the language's own comma,
  // as the Arabic line shows.
  const std::vector<Case> cases = {
      {"en", 3, {}, "Ready", "ok"},
      {"tr", 3, {}, "Hazır", "ok"},
      {"en", 4, {}, "Printing", "busy"},
      {"en", 5, offline(), "Not answering", "stop"},
      {"tr", 5, offline(), "Yanıt vermiyor", "stop"},
      {"ar", 5, offline(), "لا تستجيب", "stop"},
      {"en", 4, holding("media-empty"), "Out of paper", "busy"},
      {"tr", 4, holding("media-empty"), "Kâğıt bitti", "busy"},
      {"ar", 3, holding("media-empty, cover-open"), "نفد الورق، الغطاء مفتوح", "busy"},
      {"en", 5, {true, {"media-jam-error"}, false, "media-jam"}, "Paper jam", "stop"},
      {"en", 5, stopped(), "Stopped", "stop"},
      {"ar", 5, stopped(), "متوقفة", "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.text);
    StatusWords w = printerStatus(c.lang, c.state, c.c);
    EXPECT_EQ(w.Text, c.text);
    EXPECT_EQ(w.Class, c.cls);
  }
}

TEST(JobAttrsTest, NamesFallBackAndUserIsCut) {
  model::Job j = baseJob();
  // An empty title and an empty user name each have their own fallback, "Untitled" and "tarnwick".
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
  // The limit is 255 bytes, not characters: 200 bytes of "ğ" leave room for 55 of the x's, and the
  // cut falls between whole characters.
  EXPECT_EQ(got, longName.substr(0, 255));
  // A name whose byte 256 falls inside a character backs off to a whole one.
  std::string odd = "a";
  for (int i = 0; i < 150; ++i) odd += "ğ";  // 301 bytes
  list = jobAttrs(kURI, odd, kNow, j);
  const std::string cutOdd =
      std::get<std::string>(find(list, "job-originating-user-name")->Values[0].V);
  // One byte for "a" plus 127 letters of two bytes is exactly 255, so nothing more has to be given
  // up.
  EXPECT_EQ(cutOdd.size(), 255u);
  EXPECT_EQ(cutOdd, odd.substr(0, 255));
  std::string even;
  for (int i = 0; i < 150; ++i) even += "ğ";  // 300 bytes, byte 256 a continuation
  list = jobAttrs(kURI, even, kNow, j);
  // Here 127 letters make 254 bytes and the 128th would be split at 255, so the cut steps back by
  // one byte to keep the text valid UTF-8.
  EXPECT_EQ(std::get<std::string>(find(list, "job-originating-user-name")->Values[0].V).size(),
            254u);
}

// Sizes are counted in started units of 1024 bytes: 1024 gives 1 and 1025 gives 2. Negative sizes
// become 0. A size of 2^42 bytes is 2^32 units, whose low 32 bits are all zero, so plain narrowing
// would report an empty job instead of the maximum.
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
  // A count below 1 means no copies attribute at all, not one with the value 0. The list is a
  // temporary, which is fine here because the pointer is only compared within this expression.
  EXPECT_EQ(find(jobAttrs(kURI, "u", kNow, j), "copies"), nullptr);
  j.Copies = 1;
  ASSERT_NE(find(jobAttrs(kURI, "u", kNow, j), "copies"), nullptr);
  j.Copies = -1;
  EXPECT_EQ(find(jobAttrs(kURI, "u", kNow, j), "copies"), nullptr);

  // The job-id value has 32 bits and takes the low half of the id: 2^32 + 7 becomes 7. Two jobs
  // can therefore share a job-id, while the URI, with all 64 bits, still tells them apart.
  j.ID = (int64_t{1} << 32) + 7;
  auto list = jobAttrs(kURI, "u", kNow, j);
  EXPECT_EQ(list[0], intA("job-id", {7}));
  EXPECT_EQ(list[1], strA("job-uri", ippwire::kUri, {"ipps://host:631/p/K/S/4294967303"}));
}

TEST(IsTemplateTest, EndingsAndNames) {
  // Endings are matched without regard to meaning, so operations-supported counts as a template
  // name although it describes no print option.
  for (std::string_view yes :
       {"copies-default", "media-supported", "media-ready", "media-col-database", "media", "sides",
        "copies", "media-col", "finishings", "print-quality", "print-color-mode",
        "printer-resolution", "orientation-requested", "operations-supported"}) {
    EXPECT_TRUE(isTemplate(yes)) << yes;
  }
  // The ending has to be the very last part of the name (media-col-ready-x fails), and case
  // matters (Copies fails).
  for (std::string_view no : {"printer-name", "printer-state", "job-id", "media-col-ready-x",
                              "Copies", "", "printer-up-time"}) {
    EXPECT_FALSE(isTemplate(no)) << no;
  }
}

// Uses the real printer attributes, not a made-up list, so the filter tests also notice when
// printerAttrs changes the names or the order they rely on.
std::vector<Attribute> printerList() {
  printerView v;
  v.Printer.Slug = "s";
  v.PrinterURI = "ipps://h:1/p/k/s";
  v.InfoURL = "https://h:1/p/k/s";
  return printerAttrs(v);
}

using Names = std::optional<std::vector<std::string>>;

// No list and an empty list are opposites: nullopt selects everything, an empty vector nothing. A
// group keyword works at any place in the request, even after an unknown name. Names are not
// trimmed, so " printer-name" with its leading space matches nothing.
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
    // filter takes its list by value, so all is copied and stays whole for the next case.
    auto got = filter(all, c.req);
    if (!c.want) {
      // Compares whole attributes, values included; the narrowed results are compared by name
      // only.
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
  // Shows that nothing outside the group got in; the comparison with inOrder below also shows that
  // nothing in the group was lost.
  for (const auto& n : got) EXPECT_TRUE(isTemplate(n)) << n;
  // The kept ones stay in the list's own order.
  std::vector<std::string> inOrder;
  for (const auto& a : all) {
    if (isTemplate(a.Name)) inOrder.push_back(a.Name);
  }
  EXPECT_EQ(got, inOrder);
  // Template plus a named attribute.
  auto more = namesOf(filter(all, std::vector<std::string>{"printer-name", "job-template"}));
  // printer-name is not a template name, so it adds exactly one entry to the group.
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
  // job-id comes first although it was asked for last, because the job's own order decides.
  // document-format is set on the job but belongs to no requested name or group, so it is left
  // out.
  EXPECT_EQ(namesOf(filter(all, std::vector<std::string>{"job-template", "job-id"})),
            (std::vector<std::string>{"job-id", "copies", "media", "print-color-mode"}));
  // Despite its name, the job-description group brings the template attributes copies, media and
  // print-color-mode along too.
  EXPECT_EQ(filter(all, std::vector<std::string>{"job-description"}), all);
  EXPECT_EQ(namesOf(filter(all, std::vector<std::string>{"job-uri", "job-id"})),
            (std::vector<std::string>{"job-id", "job-uri"}));
}

}  // namespace
}  // namespace tarnwick::ippserver
