// Printer and job queries, cancellation and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/ippserver/job_attrs.h"
#include "internal/ippserver/service_internal.h"
#include "internal/ippserver/test_service.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT

// A test world with the handler built on it. Jobs put in through w.addJob are what the handler's
// answers show, and f.w.job(id) reads back what a request did to them.
struct Fixture {
  World w;
  // Must stay below w: members are built in the order they are declared, and this initializer
  // calls w.deps(). The handler is also destroyed first, before the world it was built from.
  http::Handler h = New(w.deps());

  // Sends r as a device would and decodes the answer. A null key means the world's own key, so the
  // default path is "/p/", then w.key, then "/office".
  ippwire::Message post(const Req& r, const std::string& slug = "office",
                        const std::string* key = nullptr) {
    Answer a = CallHandler(h, "POST", "/p/" + (key ? *key : w.key) + "/" + slug, r.Bytes());
    // The HTTP code is 200 even when the IPP operation is refused, so callers check the refusal
    // with StatusOf. It is EXPECT and not ASSERT because ASSERT can't be used in a function that
    // returns a value.
    EXPECT_EQ(a.code, 200) << a.body;
    return a.IPP();
  }
  static Req forJob(uint16_t op, int64_t id) {
    Req r(op);
    // An integer in IPP has 32 bits, so the store's 64-bit id is narrowed here.
    r.Op(intA("job-id", {static_cast<int32_t>(id)}));
    return r;
  }
  // Reads the state as the device would, through Get-Job-Attributes, not from the store. A missing
  // job-state gives -1, which is no IPP job state (those run from 3 to 9), so the caller's
  // comparison then fails.
  int32_t ippState(int64_t id) {
    Req r = forJob(ippwire::kGetJobAttributes, id);
    ippwire::Message m = post(r);
    EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
    return IntOf(m, ippwire::kJobAttributes, "job-state").value_or(-1);
  }
};

ippwire::Attribute requestedA(std::vector<std::string> names) {
  return kwA("requested-attributes", names);
}

// Keeps the order of the group, so comparing with a list checks the order of the attributes as
// well as the choice.
std::vector<std::string> namesOf(const ippwire::Group& g) {
  std::vector<std::string> out;
  for (const auto& a : g.Attrs) out.push_back(a.Name);
  return out;
}

TEST(GetPrinterAttributes, EverythingOrWhatWasAsked) {
  Fixture f;
  ippwire::Message all = f.post(Req(ippwire::kGetPrinterAttributes));
  ASSERT_EQ(StatusOf(all), ippwire::kSuccessfulOk);
  auto groups = GroupsOf(all, ippwire::kPrinterAttributes);
  ASSERT_EQ(groups.size(), 1u);
  // An exact count: an attribute added to or dropped from the full answer has to be counted here,
  // in the "mono" line below and in the reasons test further down.
  EXPECT_EQ(groups[0]->Attrs.size(), 92u);  // office has colour
  EXPECT_EQ(f.post(Req(ippwire::kGetPrinterAttributes), "mono").Groups.back().Attrs.size(), 91u);
  EXPECT_EQ(TextOf(all, ippwire::kPrinterAttributes, "printer-uri-supported"),
            "ipps://print.example:8443/p/" + f.w.key + "/office");
  EXPECT_EQ(TextOf(all, ippwire::kPrinterAttributes, "printer-more-info"),
            "https://print.example:8443/p/" + f.w.key + "/office");
  EXPECT_EQ(TextOf(all, ippwire::kPrinterAttributes, "printer-name"), "Office Printer");
  // printerUUID needs a server, so a bare one gets the same deps as the handler. The expected
  // value is computed, not written out, and shows that the UUID depends on those deps and the slug
  // alone.
  server s;
  s.d = f.w.deps();
  EXPECT_EQ(TextOf(all, ippwire::kPrinterAttributes, "printer-uuid"), printerUUID(s, "office"));

  Req some(ippwire::kGetPrinterAttributes);
  some.Op(requestedA({"printer-state"}));
  ippwire::Message one = f.post(some);
  ASSERT_EQ(GroupsOf(one, ippwire::kPrinterAttributes).size(), 1u);
  EXPECT_EQ(namesOf(*GroupsOf(one, ippwire::kPrinterAttributes)[0]),
            std::vector<std::string>{"printer-state"});
  // 3 is idle; in IPP 4 is processing and 5 is stopped.
  EXPECT_EQ(IntOf(one, ippwire::kPrinterAttributes, "printer-state"), 3);

  // An empty requested-attributes selects nothing.
  Req none(ippwire::kGetPrinterAttributes);
  // The one value is an integer, and requested() collects strings only. It therefore returns an
  // empty list, which is not the same as nullopt: nullopt, for an absent attribute, selects
  // everything.
  none.Op(ippwire::Attribute{"requested-attributes", {ippwire::Value{ippwire::kInteger, 5}}});
  EXPECT_TRUE(f.post(none).Groups.back().Attrs.empty());
}

TEST(GetPrinterAttributes, StateAndQueueFollowThePrintersJobs) {
  Fixture f;
  Req r(ippwire::kGetPrinterAttributes);
  r.Op(requestedA({"queued-job-count", "printer-state", "printer-state-reasons"}));
  f.w.addJob(f.w.office, f.w.devID, model::kStatePending);
  // A second device's job counts as well: the queue length is the printer's, while the job queries
  // show a device only its own jobs.
  f.w.addJob(f.w.office, f.w.limitedID, model::kStatePending);
  // Prints on another printer, so office must still read as idle, with 2 queued jobs.
  f.w.addJob(f.w.lab, f.w.devID, model::kStatePrinting);
  ippwire::Message idle = f.post(r);
  EXPECT_EQ(IntOf(idle, ippwire::kPrinterAttributes, "printer-state"), 3);
  EXPECT_EQ(IntOf(idle, ippwire::kPrinterAttributes, "queued-job-count"), 2);
  // A job from another source and without a device makes the printer busy all the same. It also
  // raises the count from 2 to 3, so queued-job-count includes the job being printed.
  f.w.addJob(f.w.office, 0, model::kStatePrinting, model::kSourceOdoo);
  ippwire::Message busy = f.post(r);
  EXPECT_EQ(IntOf(busy, ippwire::kPrinterAttributes, "printer-state"), 4);
  EXPECT_EQ(IntOf(busy, ippwire::kPrinterAttributes, "queued-job-count"), 3);
  EXPECT_EQ(TextOf(busy, ippwire::kPrinterAttributes, "printer-state-reasons"), "none");
  // The order is the list's, not the request's.
  EXPECT_EQ(
      namesOf(busy.Groups.back()),
      (std::vector<std::string>{"printer-state", "printer-state-reasons", "queued-job-count"}));
}

// The queue's intake, with what the queue would say of each printer's
// condition set by the test.
class conditionSubmitter final : public Submitter {
 public:
  // Keeps a reference, so the real submitter has to outlive this one.
  explicit conditionSubmitter(Submitter& real) : real_(real) {}
  base::Result<int64_t> SubmitIPP(const base::Context& ctx, model::Job job,
                                  base::io::Reader& doc) override {
    // Intake goes on to the real queue unchanged; only the printer's condition is made up.
    return real_.SubmitIPP(ctx, std::move(job), doc);
  }
  base::Result<int64_t> CreateIPP(model::Job job) override {
    return real_.CreateIPP(std::move(job));
  }
  PrinterCondition Condition(const model::Printer& p) override {
    std::lock_guard lock(mu_);
    asked_.push_back(p.Slug);
    // operator[] adds an empty condition for a printer the test never set, which stands for
    // "nothing known". Because it may insert, even this read needs the lock.
    return cond_[p.ID];
  }
  // Replaces the whole condition, so nothing of an earlier case remains. The handler can stay the
  // same, since the queue is asked again for later requests.
  void Set(int64_t printerID, PrinterCondition c) {
    std::lock_guard lock(mu_);
    cond_[printerID] = std::move(c);
  }

 private:
  Submitter& real_;
  std::mutex mu_;  // guards cond_ and asked_
  std::map<int64_t, PrinterCondition> cond_;
  std::vector<std::string> asked_;
};

// The print service whose queue says what the test sets of each printer.
struct conditionWorld {
  // The order of the three members matters: sub takes its reference from w.sub, and handler() uses
  // both w and sub.
  World w;
  conditionSubmitter sub{*w.sub};
  http::Handler h = handler();

  http::Handler handler() {
    Deps d = w.deps();
    // Q has to be replaced before New gets the deps. It is the address of this object's own
    // member, so the object must stay in place while h is used; the mutex in sub already prevents
    // copying and moving it.
    d.Q = &sub;
    return New(d);
  }
};

// Collects every string value of a printer attribute in order, as printer-state-reasons can hold
// several. A missing attribute gives an empty list, which differs from the {"none"} expected of a
// printer without trouble.
std::vector<std::string> textsOf(const ippwire::Message& m, std::string_view name) {
  std::vector<std::string> out;
  if (const auto* a = m.Find(ippwire::kPrinterAttributes, name))
    for (const auto& v : a->Values)
      if (const auto* s = std::get_if<std::string>(&v.V)) out.push_back(*s);
  return out;
}

// The phone hears what the printer says holds it (so that it can say "out
// of paper"), and a printer that is stopped or cannot be reached is stopped
// for the phone too, whether it asks for the attributes by name or for all.
TEST(GetPrinterAttributes, StateAndReasonsAreThePrintersOwn) {
  conditionWorld f;
  auto& [w, sub, h] = f;
  // cond is what the queue says, and printing tells whether office has a printing job in the
  // store. The expected state comes from both together.
  struct Case {
    std::string name;
    PrinterCondition cond;
    bool printing;
    int32_t state;
    std::vector<std::string> reasons;
  };
  // The first flag of cond gives state 5 even while a job prints. Without it, a printing job or
  // the third flag gives 4, and neither gives 3. Reasons alone don't change the state: out of
  // paper is 3 when idle and 4 when at work. An empty list of reasons is told as "none".
  const std::vector<Case> cases = {
      {"nothing known", {}, false, 3, {"none"}},
      {"out of paper, idle",
       {false, {"media-empty-error"}, false, "media-empty"},
       false,
       3,
       {"media-empty-error"}},
      {"out of paper while a job prints",
       {false, {"media-empty-error", "cover-open-warning"}, false, "media-empty, cover-open"},
       true,
       4,
       {"media-empty-error", "cover-open-warning"}},
      {"stopped", {true, {"media-jam-error"}, false, "media-jam"}, true, 5, {"media-jam-error"}},
      {"cannot be reached", {true, {"offline-report"}, false, ""}, false, 5, {"offline-report"}},
      {"at work for another client, out of paper",
       {false, {"media-empty-error"}, true, "media-empty"},
       false,
       4,
       {"media-empty-error"}},
  };
  // The id of office's printing job, or 0 for none. It carries over from case to case: the third
  // case adds the job, "stopped" keeps it and "cannot be reached" deletes it, so the order of the
  // cases counts.
  int64_t printing = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sub.Set(w.office.ID, c.cond);
    if (c.printing && printing == 0) printing = w.addJob(w.office, w.devID, model::kStatePrinting);
    if (!c.printing && printing != 0) {
      ASSERT_TRUE(w.st->DeleteJob(printing));
      printing = 0;
    }
    // Both ways are tried because the printer's own attributes come encoded from a cache, while
    // state and reasons differ by request. Neither answer may show the condition of an earlier
    // case.
    for (bool all : {false, true}) {
      SCOPED_TRACE(all ? "all" : "by name");
      Req r(ippwire::kGetPrinterAttributes);
      if (!all) r.Op(kwA("requested-attributes", {"printer-state", "printer-state-reasons"}));
      Answer a = CallHandler(h, "POST", "/p/" + w.key + "/office", r.Bytes());
      ASSERT_EQ(a.code, 200);
      ippwire::Message m = a.IPP();
      EXPECT_EQ(IntOf(m, ippwire::kPrinterAttributes, "printer-state"), c.state);
      EXPECT_EQ(textsOf(m, "printer-state-reasons"), c.reasons);
      if (all) {
        // The total stays the same whatever the condition: two reasons are two values of one
        // attribute, not two attributes.
        EXPECT_EQ(m.Groups.back().Attrs.size(), 92u);
        const auto* reasons = m.Find(ippwire::kPrinterAttributes, "printer-state-reasons");
        ASSERT_NE(reasons, nullptr);
        // The decoded value is a std::string for a keyword and for plain text alike, so comparing
        // the strings would not notice a wrong tag.
        EXPECT_EQ(reasons->Values.front().Tag, ippwire::kKeyword);
      }
    }
  }
  // Another printer's condition is its own.
  Req r(ippwire::kGetPrinterAttributes);
  // By now office is out of paper from the last case, while nothing was ever set for lab.
  Answer lab = CallHandler(h, "POST", "/p/" + w.key + "/lab", r.Bytes());
  EXPECT_EQ(textsOf(lab.IPP(), "printer-state-reasons"), std::vector<std::string>{"none"});
}

// A waiting job's message is said in the phone's language (English for a
// language without texts), with its language on the value when it is not
// the answer's English.
TEST(GetJobAttributes, AWaitingJobIsExplainedInThePhonesLanguage) {
  Fixture f;
  const int64_t id = f.w.addJob(f.w.office, f.w.devID, model::kStatePrinting);
  // The stored error holds the printer's keywords, not a sentence for people. The expected texts
  // below translate each keyword and join them again.
  ASSERT_TRUE(f.w.st->SetJobError(id, "waiting at the printer: media-empty, media-jam"));
  // valueLang stays empty when the value is plain text, since such a value carries no language of
  // its own.
  struct Case {
    std::string lang;
    uint8_t tag;
    std::string valueLang, text;
  };
  // "de-DE" has no texts and falls back to English, so it is sent as plain text without a
  // language. "tr-TR" is reduced to "tr", and that short form is what goes out with the value.
  const std::vector<Case> cases = {
      {"en", ippwire::kText, "", "Waiting at the printer: out of paper, paper jam"},
      {"de-DE", ippwire::kText, "", "Waiting at the printer: out of paper, paper jam"},
      {"tr-TR", ippwire::kTextWithLanguage, "tr", "Yazıcıda bekliyor: kâğıt bitti, kâğıt sıkıştı"},
      {"ar", ippwire::kTextWithLanguage, "ar", "بانتظار الطابعة: نفد الورق، انحشار الورق"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    for (uint16_t op : {ippwire::kGetJobAttributes, ippwire::kGetJobs}) {
      Req r(op);
      // The language is overwritten in place. IPP wants the charset first and the natural language
      // second in the operation group, so it can't simply be added at the end.
      r.m.Groups[0].Attrs[1] =
          strA("attributes-natural-language", ippwire::kNaturalLanguage, {c.lang});
      // Get-Job-Attributes sends everything when nothing is requested, but Get-Jobs then sends
      // only job-id and job-uri. The message has to be asked for by name there.
      if (op == ippwire::kGetJobAttributes)
        r.Op(intA("job-id", {static_cast<int32_t>(id)}));
      else
        r.Op(kwA("requested-attributes", {"job-id", "job-state-message"}));
      ippwire::Message m = f.post(r);
      ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
      const auto* a = m.Find(ippwire::kJobAttributes, "job-state-message");
      ASSERT_NE(a, nullptr);
      ASSERT_EQ(a->Values.size(), 1u);
      EXPECT_EQ(a->Values[0].Tag, c.tag);
      // The tag decides which alternative the variant holds: std::string for plain text,
      // LangString for text with a language. std::get throws on the wrong one.
      if (c.tag == ippwire::kText) {
        EXPECT_EQ(std::get<std::string>(a->Values[0].V), c.text);
      } else {
        EXPECT_EQ(std::get<ippwire::LangString>(a->Values[0].V),
                  (ippwire::LangString{c.valueLang, c.text}));
      }
    }
  }
}

// A job that waits its turn while the printer holds another client's job
// for paper says so, in Get-Job-Attributes and Get-Jobs alike; once the
// printer holds nothing, the job says that the printer was busy.
TEST(GetJobAttributes, AJobWaitingItsTurnNamesWhatHoldsThePrinter) {
  conditionWorld f;
  auto& [w, sub, h] = f;
  // The job is pending and still carries the error of its last try. That error is the fallback:
  // while the printer reports a reason, the message names the reason, and only afterwards does it
  // speak of the busy printer.
  const int64_t id = w.addJob(w.office, w.devID, model::kStatePending, model::kSourceIPP,
                              "ipp x: status 0x0507 server-error-busy");
  // Gives the one job-state-message value of the answer, or nullopt if there is none or more than
  // one. The value is copied out because the decoded message ends with the call.
  auto message = [&](uint16_t op, const std::string& lang) -> std::optional<ippwire::Value> {
    Req r(op);
    r.m.Groups[0].Attrs[1] = strA("attributes-natural-language", ippwire::kNaturalLanguage, {lang});
    if (op == ippwire::kGetJobAttributes)
      r.Op(intA("job-id", {static_cast<int32_t>(id)}));
    else
      r.Op(kwA("requested-attributes", {"job-id", "job-state-message"}));
    Answer a = CallHandler(h, "POST", "/p/" + w.key + "/office", r.Bytes());
    EXPECT_EQ(a.code, 200);
    ippwire::Message m = a.IPP();
    const auto* attr = m.Find(ippwire::kJobAttributes, "job-state-message");
    if (attr == nullptr || attr->Values.size() != 1) return std::nullopt;
    return attr->Values[0];
  };
  // At work for another client and out of paper. The test's own job stays pending throughout, so
  // the words "out of paper" can only come from this condition.
  sub.Set(w.office.ID, {false, {"media-empty-error"}, true, "media-empty"});
  for (uint16_t op : {ippwire::kGetJobAttributes, ippwire::kGetJobs}) {
    SCOPED_TRACE(op);
    auto en = message(op, "en");
    ASSERT_TRUE(en.has_value());
    EXPECT_EQ(std::get<std::string>(en->V), "Waiting at the printer: out of paper");
    auto tr = message(op, "tr");
    ASSERT_TRUE(tr.has_value());
    EXPECT_EQ(std::get<ippwire::LangString>(tr->V),
              (ippwire::LangString{"tr", "Yazıcıda bekliyor: kâğıt bitti"}));
  }
  // Once the printer holds nothing, what the job's last try met there.
  sub.Set(w.office.ID, {false, {}, false, ""});
  // The stored error has not changed since the start; only the condition was cleared. This shows
  // that the condition is asked for anew and not written into the job.
  auto after = message(ippwire::kGetJobAttributes, "en");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::get<std::string>(after->V),
            "Waiting for the printer: it is busy with another job");
}

// The printer's page (printer-more-info) says what Get-Printer-Attributes
// tells the phone: a printer switched off does not answer, one out of paper
// says so, one at work for another client prints.
TEST(InfoPage, SaysWhatThePhoneIsToldOfThePrinter) {
  conditionWorld f;
  auto& [w, sub, h] = f;
  // accept is sent as the Accept-Language header; status is the text shown to the reader and cls
  // the style class of the same element.
  struct Case {
    std::string name;
    PrinterCondition cond;
    std::string accept, status, cls;
  };
  // The first flag gives "stop", the third gives "busy" and neither gives "ok". A reason replaces
  // the word but not the class: out of paper while at work reads "Out of paper" in a "busy" pill,
  // and without the reason it reads "Printing".
  const std::vector<Case> cases = {
      {"switched off", {true, {"offline-report"}, false, ""}, "en", "Not answering", "stop"},
      {"switched off, in Turkish",
       {true, {"offline-report"}, false, ""},
       "tr",
       "Yanıt vermiyor",
       "stop"},
      {"out of paper",
       {false, {"media-empty-warning"}, true, "media-empty"},
       "en",
       "Out of paper",
       "busy"},
      {"out of paper, in Arabic",
       {false, {"media-empty-warning"}, true, "media-empty"},
       "ar",
       "نفد الورق",
       "busy"},
      {"at work for another client", {false, {}, true, ""}, "en", "Printing", "busy"},
      {"idle", {false, {}, false, ""}, "en", "Ready", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sub.Set(w.office.ID, c.cond);
    // The page has the same path as the IPP service; GET instead of POST selects it.
    Answer a = CallHandler(h, "GET", "/p/" + w.key + "/office", "", "", "192.0.2.1:1",
                           {{"Accept-Language", c.accept}});
    ASSERT_EQ(a.code, 200);
    // The ">" before the text and the "<" after it pin the whole content of the element, so a
    // longer text that merely contains the word would not match.
    EXPECT_THAT(a.body, ::testing::HasSubstr("class=\"pill " + c.cls + "\">" + c.status + "<"))
        << a.body;
  }
}

TEST(GetJobAttributes, ReportsTheStateOfOwnJobsOnly) {
  Fixture f;
  int64_t pending = f.w.addJob(f.w.office, f.w.devID, model::kStatePending);
  int64_t other = f.w.addJob(f.w.office, f.w.limitedID, model::kStatePending);
  int64_t lab = f.w.addJob(f.w.lab, f.w.devID, model::kStatePending);
  EXPECT_EQ(f.ippState(pending), 3);

  ippwire::Message m = f.post(Fixture::forJob(ippwire::kGetJobAttributes, pending));
  EXPECT_EQ(TextOf(m, ippwire::kJobAttributes, "job-uri"),
            "ipps://print.example:8443/p/" + f.w.key + "/office/" + std::to_string(pending));
  // The name is that of the device the key belongs to, which getJobAttributes passes on from
  // r.device; the request sends none.
  EXPECT_EQ(TextOf(m, ippwire::kJobAttributes, "job-originating-user-name"), "Anna's iPad");

  Req some = Fixture::forJob(ippwire::kGetJobAttributes, pending);
  some.Op(requestedA({"job-state", "job-id"}));
  // Asked for as state, then id, and answered the other way round: the filter keeps the order of
  // the full list.
  EXPECT_EQ(namesOf(f.post(some).Groups.back()), (std::vector<std::string>{"job-id", "job-state"}));

  // Another device's job, the device's own job on another printer and an id that doesn't exist get
  // the same answer, so it doesn't tell whether such a job exists.
  for (int64_t id : {other, lab, int64_t{987654}}) {
    ippwire::Message nf = f.post(Fixture::forJob(ippwire::kGetJobAttributes, id));
    EXPECT_EQ(StatusOf(nf), ippwire::kClientErrorNotFound) << id;
    EXPECT_EQ(MessageOf(nf), "job not found");
  }
  ippwire::Message noID = f.post(Req(ippwire::kGetJobAttributes));
  EXPECT_EQ(StatusOf(noID), ippwire::kClientErrorBadRequest);
  EXPECT_EQ(MessageOf(noID), "job-id is required");
}

TEST(GetJobs, ListsOwnJobsOnThisPrinterByWhichJobs) {
  Fixture f;
  World& w = f.w;
  // The jobs are added oldest first, one for each state, with two failed ones that differ only in
  // their error. The answers list them in reverse.
  int64_t created = w.addJob(w.office, w.devID, model::kStateCreated);
  int64_t receiving = w.addJob(w.office, w.devID, model::kStateReceiving);
  int64_t pending = w.addJob(w.office, w.devID, model::kStatePending);
  int64_t printing = w.addJob(w.office, w.devID, model::kStatePrinting);
  int64_t done = w.addJob(w.office, w.devID, model::kStateDone);
  int64_t canceled = w.addJob(w.office, w.devID, model::kStateFailed, "ipp", "canceled");
  int64_t failed = w.addJob(w.office, w.devID, model::kStateFailed, "ipp", "boom");
  // Never listed: another device's, this device's on another printer, Odoo's.
  w.addJob(w.office, w.limitedID, model::kStatePending);
  w.addJob(w.lab, w.devID, model::kStatePending);
  w.addJob(w.office, w.devID, model::kStatePending, model::kSourceOdoo);

  // IntOf searches a whole message, so each job's group is put into a message of its own to read
  // its id. A group without a job-id gives 0 and breaks the comparison, where skipping it would
  // hide the gap.
  auto ids = [](const ippwire::Message& m) {
    std::vector<int64_t> out;
    for (const auto* g : GroupsOf(m, ippwire::kJobAttributes)) {
      ippwire::Message one;
      one.Groups.push_back(*g);
      out.push_back(IntOf(one, ippwire::kJobAttributes, "job-id").value_or(0));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::optional<std::string> which;
    int32_t limit;
    std::vector<int64_t> want;  // newest first
  };
  // Only "all" and "completed" are told apart; any other word, such as "fax-out", gives the jobs
  // with an IPP state below 7. With "all" and limit 2, failed and canceled are added and the third
  // job ends the loop. A limit of -3 fails the test for limit > 0 and cuts nothing.
  const std::vector<Case> cases = {
      {"default", std::nullopt, 0, {printing, pending, receiving, created}},
      {"not-completed", "not-completed", 0, {printing, pending, receiving, created}},
      {"anything else", "fax-out", 0, {printing, pending, receiving, created}},
      {"completed", "completed", 0, {failed, canceled, done}},
      {"all", "all", 0, {failed, canceled, done, printing, pending, receiving, created}},
      {"all, limit 2", "all", 2, {failed, canceled}},
      {"limit 0 is no limit", "completed", 0, {failed, canceled, done}},
      {"negative limit is no limit", "completed", -3, {failed, canceled, done}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r(ippwire::kGetJobs);
    if (c.which) r.Op(kwA("which-jobs", {*c.which}));
    if (c.limit != 0) r.Op(intA("limit", {c.limit}));
    ippwire::Message m = f.post(r);
    ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
    EXPECT_EQ(ids(m), c.want);
    // Without requested-attributes each group holds job-id and job-uri only.
    for (const auto* g : GroupsOf(m, ippwire::kJobAttributes))
      EXPECT_EQ(namesOf(*g), (std::vector<std::string>{"job-id", "job-uri"}));
  }
  Req full(ippwire::kGetJobs);
  // Naming attributes replaces the default pair, so these groups hold no job-id and the jobs are
  // recognised by their order.
  full.Op(kwA("which-jobs", {"completed"})).Op(requestedA({"job-state", "job-state-reasons"}));
  ippwire::Message m = f.post(full);
  std::vector<std::pair<int32_t, std::string>> states;
  for (const auto* g : GroupsOf(m, ippwire::kJobAttributes)) {
    ippwire::Message one;
    one.Groups.push_back(*g);
    states.emplace_back(IntOf(one, ippwire::kJobAttributes, "job-state").value_or(0),
                        TextOf(one, ippwire::kJobAttributes, "job-state-reasons"));
  }
  // Both failed jobs have the same state in the store. The error "canceled" makes one of them 7,
  // canceled by the user, and any other error, here "boom", makes it 8, aborted.
  EXPECT_EQ(states,
            (std::vector<std::pair<int32_t, std::string>>{{8, "aborted-by-system"},
                                                          {7, "job-canceled-by-user"},
                                                          {9, "job-completed-successfully"}}));
}

// A printing job (one its printer works on or holds) is cancelled too, and
// the copy the printer took is taken back.
TEST(CancelJob, PendingCreatedAndPrintingJobsCanBeCancelled) {
  struct Case {
    std::string_view state;
    bool cancels;
  };
  for (const Case& c : std::vector<Case>{{model::kStatePending, true},
                                         {model::kStateCreated, true},
                                         {model::kStateReceiving, false},
                                         {model::kStatePrinting, true},
                                         {model::kStateDone, false},
                                         {model::kStateFailed, false}}) {
    SCOPED_TRACE(std::string(c.state));
    // Each case gets its own world, so the list of withdrawn copies starts empty.
    Fixture f;
    int64_t id = f.w.addJob(f.w.office, f.w.devID, c.state);
    // Gives the job a copy at the spooler, numbered 18, so that taking it back can be seen below.
    if (c.state == model::kStatePrinting) {
      ASSERT_TRUE(f.w.st->SetJobSpoolerID(id, 18));
    }
    ippwire::Message m = f.post(Fixture::forJob(ippwire::kCancelJob, id));
    model::Job j = f.w.job(id);
    if (c.cancels) {
      EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
      EXPECT_EQ(MessageOf(m), "");
      EXPECT_EQ(j.State, model::kStateFailed);
      EXPECT_EQ(j.Error, "canceled");
      EXPECT_TRUE(j.DoneAt.has_value());
      EXPECT_EQ(f.ippState(id), 7);
      if (c.state == model::kStatePrinting) {
        // The list holds spooler numbers, not job ids. The job's own number goes back to 0, as
        // there is no copy left to take back.
        EXPECT_EQ(*f.w.withdrawn, std::vector<int64_t>{18});
        EXPECT_EQ(f.w.job(id).SpoolerJobID, 0);
      }
    } else {
      EXPECT_EQ(StatusOf(m), ippwire::kClientErrorNotPossible);
      EXPECT_EQ(MessageOf(m), "job can no longer be cancelled");
      // A refused cancel must leave the stored state as it was.
      EXPECT_EQ(j.State, c.state);
    }
  }
}

// The printer completed the job just before the cancel reached it (it
// answers that it is past cancelling, and that the job completed): the
// job printed, so the cancel did not happen. Cancel-Job says so, and the
// job is done, as the device then reads it.
TEST(CancelJob, AJobThePrinterHadCompletedIsNotCancelledAndEndsDone) {
  // A pending job can have a copy at the printer too, left there by an earlier attempt, so both
  // states must end the same way.
  for (std::string_view state : {model::kStatePrinting, model::kStatePending}) {
    SCOPED_TRACE(std::string(state));
    Fixture f;
    int64_t id = f.w.addJob(f.w.office, f.w.devID, state);
    ASSERT_TRUE(f.w.st->SetJobSpoolerID(id, 21));
    // Marks copy 21 as already printed. cancelJob first sets the job to failed, then tells the
    // queue, which learns of the printing and makes the job done. Only the second read of the job
    // shows that, and it turns the answer into a refusal.
    f.w.printed->insert(21);
    ippwire::Message m = f.post(Fixture::forJob(ippwire::kCancelJob, id));
    EXPECT_EQ(StatusOf(m), ippwire::kClientErrorNotPossible);
    EXPECT_EQ(MessageOf(m), "job can no longer be cancelled: the printer had already printed it");
    // The withdrawal was still attempted: asking the printer is how the queue finds out that the
    // job had completed.
    EXPECT_EQ(*f.w.withdrawn, std::vector<int64_t>{21});
    model::Job j = f.w.job(id);
    EXPECT_EQ(j.State, model::kStateDone);
    // The "canceled" that the first step wrote must be gone again, or the finished job would keep
    // an error.
    EXPECT_EQ(j.Error, "");
    EXPECT_EQ(j.SpoolerJobID, 0);
    EXPECT_EQ(f.ippState(id), 9);
  }
}

// A job a stop put back to pending while a spooler holds its document:
// cancelling it takes that copy back too (through the queue), and only
// for that job.
TEST(CancelJob, TakesBackTheCopyASpoolerHolds) {
  for (uint16_t op : {ippwire::kCancelJob, ippwire::kCancelMyJobs}) {
    SCOPED_TRACE(op);
    Fixture f;
    int64_t held = f.w.addJob(f.w.office, f.w.devID, model::kStatePending);
    ASSERT_TRUE(f.w.st->SetJobSpoolerID(held, 17));
    int64_t plain = f.w.addJob(f.w.office, f.w.devID, model::kStatePending);
    for (int64_t id : {held, plain}) {
      // Cancel-My-Jobs takes no job-id and cancels both jobs in the first round. In the second it
      // finds nothing left and still succeeds.
      ippwire::Message m = f.post(op == ippwire::kCancelJob ? Fixture::forJob(op, id) : Req(op));
      EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
      EXPECT_EQ(f.w.job(id).Error, "canceled");
    }
    // Exactly one entry: the plain job never had a copy, and the copy of the held one is not taken
    // back twice.
    EXPECT_EQ(*f.w.withdrawn, std::vector<int64_t>{17});
    EXPECT_EQ(f.w.job(held).SpoolerJobID, 0);
  }
}

TEST(CancelJob, OthersJobsLookLikeNoJob) {
  Fixture f;
  int64_t other = f.w.addJob(f.w.office, f.w.limitedID, model::kStatePending);
  int64_t lab = f.w.addJob(f.w.lab, f.w.devID, model::kStatePending);
  for (int64_t id : {other, lab, int64_t{31337}}) {
    ippwire::Message m = f.post(Fixture::forJob(ippwire::kCancelJob, id));
    EXPECT_EQ(StatusOf(m), ippwire::kClientErrorNotFound);
    EXPECT_EQ(MessageOf(m), "job not found");
  }
  // The requests above named these jobs, so their state has to be checked as well as the answer:
  // targetJob must refuse before anything is changed.
  EXPECT_EQ(f.w.job(other).State, model::kStatePending);
  EXPECT_EQ(f.w.job(lab).State, model::kStatePending);
  ippwire::Message m = f.post(Req(ippwire::kCancelJob));
  EXPECT_EQ(StatusOf(m), ippwire::kClientErrorBadRequest);
  EXPECT_EQ(MessageOf(m), "job-id is required");
}

TEST(CancelMyJobs, CancelsEveryCancellableOwnJobOnThisPrinter) {
  Fixture f;
  World& w = f.w;
  int64_t pending = w.addJob(w.office, w.devID, model::kStatePending);
  int64_t created = w.addJob(w.office, w.devID, model::kStateCreated);
  int64_t printing = w.addJob(w.office, w.devID, model::kStatePrinting);
  int64_t other = w.addJob(w.office, w.limitedID, model::kStatePending);
  int64_t lab = w.addJob(w.lab, w.devID, model::kStatePending);
  int64_t odoo = w.addJob(w.office, w.devID, model::kStatePending, model::kSourceOdoo);
  Req r(ippwire::kCancelMyJobs);
  // Names just the printing job. If the list were obeyed, the pending and created jobs would be
  // left alone; instead they are cancelled.
  r.Op(intA("job-ids", {static_cast<int32_t>(printing)}));  // not read
  ippwire::Message m = f.post(r);
  EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
  EXPECT_EQ(w.job(pending).Error, "canceled");
  EXPECT_EQ(w.job(created).Error, "canceled");
  // Cancel-Job would end this job. Cancel-My-Jobs goes by the narrower kCancellable, which leaves
  // printing out.
  EXPECT_EQ(w.job(printing).State, model::kStatePrinting);
  // The last of these has the right device and printer and is passed over for its source alone.
  for (int64_t id : {other, lab, odoo}) EXPECT_EQ(w.job(id).State, model::kStatePending) << id;
  // Nothing left to cancel is fine too.
  EXPECT_EQ(StatusOf(f.post(r)), ippwire::kSuccessfulOk);
}

TEST(CloseJob, FailsACreatedJobAndLeavesOthers) {
  Fixture f;
  int64_t created = f.w.addJob(f.w.office, f.w.devID, model::kStateCreated);
  int64_t pending = f.w.addJob(f.w.office, f.w.devID, model::kStatePending);
  int64_t other = f.w.addJob(f.w.office, f.w.limitedID, model::kStateCreated);
  EXPECT_EQ(StatusOf(f.post(Fixture::forJob(ippwire::kCloseJob, created))), ippwire::kSuccessfulOk);
  EXPECT_EQ(f.w.job(created).State, model::kStateFailed);
  EXPECT_EQ(f.w.job(created).Error, "no document");
  // 8 is aborted: the error is "no document" and not "canceled", so the close is not shown as the
  // user's cancel, which would be 7.
  EXPECT_EQ(f.ippState(created), 8);
  // Closing a job that already has its document changes nothing and succeeds: fail only moves jobs
  // that are still in the created state, and closeJob doesn't treat "not changed" as an error.
  EXPECT_EQ(StatusOf(f.post(Fixture::forJob(ippwire::kCloseJob, pending))), ippwire::kSuccessfulOk);
  EXPECT_EQ(f.w.job(pending).State, model::kStatePending);
  EXPECT_EQ(StatusOf(f.post(Fixture::forJob(ippwire::kCloseJob, other))),
            ippwire::kClientErrorNotFound);
  EXPECT_EQ(f.w.job(other).State, model::kStateCreated);
}

TEST(Internal, StoreFailuresAreInternalErrorsAndLogged) {
  LogCapture log;
  World w;
  server s;
  s.d = w.deps();
  s.d.MaxBytes = kDefaultMaxBytes;
  // Fills in the device and printer by hand and calls handle directly, because the store is closed
  // by then and could not be asked for them. Each request carries job-id 1; no such job has to
  // exist, as the store fails before that matters.
  auto make = [&](uint16_t op) {
    request r;
    r.s = &s;
    r.msg = Req(op).m;
    r.msg.Groups[0].Attrs.push_back(intA("job-id", {1}));
    r.device.ID = w.devID;
    r.printer = w.office;
    r.printerURI = "ipps://print.example:8443/p/K/office";
    return r;
  };
  // Closed before the first request, so the first use of the store fails in each case.
  ASSERT_TRUE(w.st->Close().has_value());
  struct Case {
    uint16_t op;
    std::string logged;
  };
  // The logged text names the step that failed. Cancel-Job and Close-Job log "load job" and not
  // their own step, since targetJob reads the job before they try to change it.
  for (const Case& c : std::vector<Case>{{ippwire::kGetPrinterAttributes, "ipp: list jobs"},
                                         {ippwire::kGetJobs, "ipp: list jobs"},
                                         {ippwire::kCancelMyJobs, "ipp: list jobs"},
                                         {ippwire::kGetJobAttributes, "ipp: load job"},
                                         {ippwire::kCancelJob, "ipp: load job"},
                                         {ippwire::kCloseJob, "ipp: load job"},
                                         {ippwire::kCreateJob, "ipp: create job"}}) {
    SCOPED_TRACE(c.logged + " " + std::to_string(c.op));
    request r = make(c.op);
    ippwire::Message m = handle(r);
    EXPECT_EQ(StatusOf(m), ippwire::kServerErrorInternalError);
    // The device learns only that something failed; the cause goes to the log, with the printer
    // and the device.
    EXPECT_EQ(MessageOf(m), "internal error");
    auto rec = log->With(c.logged);
    ASSERT_FALSE(rec.empty());
    // Several cases log the same text, so the last record is the one that belongs to this request.
    EXPECT_EQ(rec.back().level, base::log::Level::kError);
    EXPECT_EQ(rec.back().Get("printer"), "office");
    EXPECT_EQ(rec.back().Get("device"), std::to_string(w.devID));
    EXPECT_FALSE(rec.back().Get("err").empty());
  }
}

}  // namespace
}  // namespace tarnwick::ippserver
