// The job operations: document checks, the job template, names, the size
// limit, Create-Job with Send-Document, and failing jobs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal/ippserver/job_attrs.h"
#include "internal/ippserver/service_internal.h"
#include "internal/ippserver/test_service.h"
#include "internal/testutil/small_disk.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;

// These tests drive the job operations end to end: a Req is encoded, posted to the handler in
// process, and the decoded reply is checked together with the job rows and spool files left
// behind. Fixture ties a World, which holds the store, the spool and the seeded devices and
// printers, to a handler built on it. Most cases take a fresh Fixture, so that job counts and file
// lists start from empty. The two-step tests create a job first, keep its id and send the document
// under it. The limited reader and fail are tested directly, without the handler.
struct Fixture {
  // Has to stay declared before h: members are built in this order, and the initialiser of h calls
  // w.deps.
  World w;
  http::Handler h;
  // With the default of 0 the small documents of these tests get through, so only the tests about
  // size pass a limit.
  explicit Fixture(int64_t maxBytes = 0) : h(New(w.deps(maxBytes))) {}

  // The key in the path decides which device is asking and the slug which printer. A null key
  // means the World's main device; tests pass w.limitedKey to act as a second one.
  ippwire::Message post(const Req& r, std::string_view doc = {}, const std::string& slug = "office",
                        const std::string* key = nullptr) {
    Answer a = CallHandler(h, "POST", "/p/" + (key ? *key : w.key) + "/" + slug, r.Bytes(doc));
    // A refused operation is still HTTP 200, because the IPP status travels inside the body. This
    // is an EXPECT since gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(a.code, 200) << a.body;
    return a.IPP();
  }
  // The job id of a job reply, or 0.
  static int64_t jobID(const ippwire::Message& m) {
    // A refusal carries no job group, so its id reads as 0. Callers that go on to use the id check
    // the status first or assert that it is above 0.
    return IntOf(m, ippwire::kJobAttributes, "job-id").value_or(0);
  }
  // Sends no document, so the job is left in the created state until a Send-Document brings one.
  int64_t createJob(const std::string& slug = "office", std::vector<ippwire::Attribute> tmpl = {}) {
    Req r(ippwire::kCreateJob);
    for (auto& a : tmpl) r.Job(std::move(a));
    ippwire::Message m = post(r, {}, slug);
    EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
    return jobID(m);
  }
  // Builds the request without posting it, so that a test can add attributes first. IPP integers
  // have 32 bits, hence the narrowing of the id. Pass last as false to get the refusal of jobs
  // with several documents.
  Req sendDoc(int64_t id, bool last = true) {
    Req r(ippwire::kSendDocument);
    r.Op(intA("job-id", {static_cast<int32_t>(id)}));
    r.Op(boolA("last-document", last));
    return r;
  }
};

// A refusal is more than its status: the text has to match exactly, and there must be no job
// group, from which a client could take the job as accepted.
void expectRefused(const ippwire::Message& m, uint16_t status, const std::string& message) {
  EXPECT_EQ(StatusOf(m), status) << MessageOf(m);
  EXPECT_EQ(MessageOf(m), message);
  EXPECT_TRUE(GroupsOf(m, ippwire::kJobAttributes).empty());
}

TEST(PrintJob, FormatIsDeclaredOrSniffed) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg data";
  // The length is given because the literal holds a NUL that belongs to the signature. Built from
  // the bare literal, the string would stop after the seven letters and the case would no longer
  // test the eight signature bytes.
  const std::string urf = std::string("UNIRAST\0", 8) + "pages";
  struct Case {
    std::string name;
    std::optional<std::string> declared;
    std::string doc;
    // 0 marks a case that must succeed; anything else is the exact IPP status of the refusal.
    uint16_t status;
    std::string message;  // or the stored format on success
  };
  // A missing format and application/octet-stream both lead to sniffing, so the JPEG case is
  // stored as image/jpeg. A supported declared format is stored without a look at the bytes, as
  // the URF case shows. An unsupported one is refused even when the bytes are a good PDF, and the
  // comparison is case-sensitive. The empty and the three-byte documents check that sniffing copes
  // with input shorter than a signature.
  const std::vector<Case> cases = {
      {"PDF undeclared", std::nullopt, TinyPDF(), 0, "application/pdf"},
      {"JPEG as octet-stream", "application/octet-stream", jpeg, 0, "image/jpeg"},
      {"URF undeclared", std::nullopt, urf, 0, "image/urf"},
      {"PWG raster undeclared", std::nullopt, "RaS2 raster", 0, "image/pwg-raster"},
      {"declared URF is taken as declared", "image/urf", "not really URF", 0, "image/urf"},
      {"unknown bytes", std::nullopt, "hello world",
       ippwire::kClientErrorDocumentFormatNotSupported, "unrecognised document format"},
      {"empty document", std::nullopt, "", ippwire::kClientErrorDocumentFormatNotSupported,
       "unrecognised document format"},
      {"three bytes of PDF", std::nullopt, "%PD", ippwire::kClientErrorDocumentFormatNotSupported,
       "unrecognised document format"},
      {"text/plain", "text/plain", TinyPDF(), ippwire::kClientErrorDocumentFormatNotSupported,
       "document format not supported"},
      {"format case matters", "Application/PDF", TinyPDF(),
       ippwire::kClientErrorDocumentFormatNotSupported, "document format not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Req r(ippwire::kPrintJob);
    if (c.declared) r.Op(mimeA("document-format", *c.declared));
    ippwire::Message m = f.post(r, c.doc);
    if (c.status != 0) {
      expectRefused(m, c.status, c.message);
      // Neither a row nor a file may outlast a refusal, or the job could later be picked up
      // without a usable document.
      EXPECT_EQ(f.w.jobCount(), 0u);
      EXPECT_TRUE(FilesIn(f.w.spool).empty());
      continue;
    }
    // Stops the test on failure, since the id read next would be 0 and the checks on the stored
    // job would only add noise.
    ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
    int64_t id = Fixture::jobID(m);
    model::Job j = f.w.job(id);
    EXPECT_EQ(j.Format, c.message);
    EXPECT_EQ(j.State, model::kStatePending);
    EXPECT_EQ(j.Source, "ipp");
    EXPECT_EQ(j.DeviceID, f.w.devID);
    EXPECT_EQ(j.PrinterID, f.w.office.ID);
    EXPECT_EQ(j.Size, static_cast<int64_t>(c.doc.size()));
    // The whole document is spooled, the sniffed bytes included.
    EXPECT_EQ(FilesIn(f.w.spool), std::vector<std::string>{std::to_string(id) + ".in"});
    auto spooled = base::io::ReadFile(j.SpoolPath);
    ASSERT_TRUE(spooled.has_value());
    EXPECT_EQ(*spooled, c.doc);
  }
}

TEST(PrintJob, ReplyNamesTheNewJob) {
  Fixture f;
  ippwire::Message m = f.post(Req(ippwire::kPrintJob), TinyPDF());
  ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
  auto groups = GroupsOf(m, ippwire::kJobAttributes);
  ASSERT_EQ(groups.size(), 1u);
  int64_t id = Fixture::jobID(m);
  // The whole attribute list is compared, so an added, missing or reordered attribute fails the
  // test. The job-uri is made of the public address, the device's key, the printer's slug and the
  // job id, and job-state 3 is pending in IPP.
  std::vector<ippwire::Attribute> want = {
      intA("job-id", {static_cast<int32_t>(id)}),
      strA("job-uri", ippwire::kUri,
           {"ipps://print.example:8443/p/" + f.w.key + "/office/" + std::to_string(id)}),
      enumA("job-state", {3}), kwA("job-state-reasons", {"none"})};
  EXPECT_EQ(groups[0]->Attrs, want);
}

// Jobs that wait for their document count against their device's share: a
// device that floods the server with Create-Jobs and never sends a
// document is told to come back once it has its bounded number of them,
// with no row made and a line a minute logged, never an error; another
// device still creates its jobs, and the first one's job still takes its
// document.
TEST(CreateJob, JobsWaitingForTheirDocumentCountAgainstTheShare) {
  Fixture f;
  LogCapture log;
  std::vector<int64_t> ids;
  int busy = 0;
  // Tries three times the allowed number. If the bound were 10, the first 10 requests would
  // succeed, the other 20 would be answered busy, and 10 rows would be left in the created state.
  for (int i = 0; i < 3 * queue::kCreatedPerSender; i++) {
    ippwire::Message m = f.post(Req(ippwire::kCreateJob));
    if (StatusOf(m) == ippwire::kSuccessfulOk) {
      ids.push_back(Fixture::jobID(m));
      continue;
    }
    expectRefused(m, ippwire::kServerErrorBusy,
                  "this device's jobs waiting to print fill its share of the server's disk; try "
                  "again once they have printed");
    busy++;
  }
  EXPECT_EQ(static_cast<int64_t>(ids.size()), queue::kCreatedPerSender);
  EXPECT_EQ(busy, 2 * queue::kCreatedPerSender);
  EXPECT_EQ(static_cast<int64_t>(f.w.jobsIn(model::kStateCreated)), queue::kCreatedPerSender);
  // The other device's.
  ippwire::Message other = f.post(Req(ippwire::kCreateJob), {}, "office", &f.w.limitedKey);
  EXPECT_EQ(StatusOf(other), ippwire::kSuccessfulOk) << MessageOf(other);
  ASSERT_FALSE(ids.empty());
  // Taking its document moves the oldest job out of the created state, and that is what frees a
  // place for the Create-Job after it.
  ippwire::Message sent = f.post(f.sendDoc(ids.front()), TinyPDF());
  EXPECT_EQ(StatusOf(sent), ippwire::kSuccessfulOk) << MessageOf(sent);
  // One created job got its document: there is room for one more.
  EXPECT_EQ(StatusOf(f.post(Req(ippwire::kCreateJob))), ippwire::kSuccessfulOk);

  auto over = log->With("ipp: create job: device over its spool share");
  // Every refusal in the loop above hit the same condition, yet one line is expected. A line for
  // each would let one device fill the log.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].level, base::log::Level::kWarn);
  EXPECT_THAT(over[0].Get("err"), HasSubstr("jobs waiting for their documents"));
  for (const auto& r : log->Records()) EXPECT_NE(r.level, base::log::Level::kError) << r.Line();
}

// A full disk frees again: the phone is told to send the job later with a
// status it retries, not an internal error, and no job is left behind.
TEST(PrintJob, FullDiskAnswersBusyAndKeepsNoJob) {
  // Has to come before the SmallDisk, so that what is done to the spool directory stays inside
  // this test.
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  Fixture f;
  // Puts a disk of 1 MiB under the spool directory, so Fill can use up its room without touching
  // the machine's own disk.
  testutil::SmallDisk spool(f.w.spool, "1m");
  ASSERT_TRUE(spool.ok());
  spool.Fill();
  ippwire::Message m = f.post(Req(ippwire::kPrintJob), TinyPDF());
  EXPECT_EQ(StatusOf(m), ippwire::kServerErrorBusy);
  // The row must go together with the document that could not be written. Otherwise the phone's
  // retry would add a second job beside a dead one.
  EXPECT_EQ(f.w.jobCount(), 0u);

  spool.Free();
  // The same request again, to show that the failed try left nothing behind that blocks the next
  // one.
  m = f.post(Req(ippwire::kPrintJob), TinyPDF());
  EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
  EXPECT_EQ(f.w.jobsIn(model::kStatePending), 1u);
}

// A device whose unprinted documents fill its share of the spool is told to
// come back, before its document is read, and a flood of such uploads, or
// of uploads that meet a full disk, writes a line a minute, not one each;
// another device prints meanwhile.
TEST(PrintJob, ADeviceOverItsShareAnswersBusyAndOthersPrint) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  Fixture f;
  // Made before the share is filled, so that there is a waiting job whose Send-Document meets the
  // full share further down.
  const int64_t created = f.createJob();
  // A document of the device that holds more than any share of any disk.
  model::Job held;
  held.Source = "ipp";
  held.DeviceID = f.w.devID;
  held.PrinterID = f.w.office.ID;
  held.State = std::string(model::kStatePending);
  // 2^50 bytes, which is 1073741824 MiB, the figure looked for in the log line below. No file is
  // written at the SpoolPath, so the share must be counted from the sizes in the job rows and not
  // from the directory.
  held.Size = int64_t{1} << 50;
  held.SpoolPath = f.w.spool + "/held.in";
  ASSERT_TRUE(f.w.st->CreateJob(held));

  LogCapture log;
  for (int i = 0; i < 20; i++) {
    ippwire::Message m = f.post(Req(ippwire::kPrintJob), TinyPDF());
    expectRefused(m, ippwire::kServerErrorBusy,
                  "this device's jobs waiting to print fill its share of the server's disk; "
                  "try again once they have printed");
  }
  // A document for a job that already exists is held to the same share as a Print-Job. The job
  // must not be failed for it, because the condition passes once other jobs have printed.
  ippwire::Message m = f.post(f.sendDoc(created), TinyPDF());
  EXPECT_EQ(StatusOf(m), ippwire::kServerErrorBusy) << MessageOf(m);
  EXPECT_EQ(f.w.job(created).State, model::kStateCreated);  // waits for its document again
  // The one pending job is the held one: none of the refused prints left a row.
  EXPECT_EQ(f.w.jobsIn(model::kStatePending), 1u);

  m = f.post(Req(ippwire::kPrintJob), TinyPDF(), "office", &f.w.limitedKey);
  EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
  EXPECT_EQ(f.w.jobsIn(model::kStatePending), 2u);

  auto over = log->With("ipp: submit job: device over its spool share");
  // Twenty refused prints and one refused Send-Document came before this, and a single line is
  // expected for them.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].level, base::log::Level::kWarn);
  EXPECT_THAT(over[0].Get("err"), HasSubstr("holds 1073741824.0 MiB"));

  testutil::SmallDisk spool(f.w.spool, "1m");
  ASSERT_TRUE(spool.ok());
  spool.Fill();
  for (int i = 0; i < 20; i++) {
    // Uses the second device on purpose. The first is over its share and would be refused for that
    // before its document is read, so it would never reach the full disk.
    m = f.post(Req(ippwire::kPrintJob), TinyPDF(), "office", &f.w.limitedKey);
    EXPECT_EQ(StatusOf(m), ippwire::kServerErrorBusy) << MessageOf(m);
  }
  // The full disk has a message of its own, limited separately: the line about the share written
  // earlier in the test does not suppress it.
  EXPECT_EQ(log->With("ipp: submit job: disk full").size(), 1u);
  for (const auto& r : log->Records()) EXPECT_NE(r.level, base::log::Level::kError) << r.Line();
}

// A Send-Document that meets a full disk is told to come back, and its job
// waits for the document again instead of failing.
TEST(SendDocument, FullDiskAnswersBusyAndTheJobWaitsForItsDocument) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  Fixture f;
  int64_t id = f.createJob();
  testutil::SmallDisk spool(f.w.spool, "1m");
  ASSERT_TRUE(spool.ok());
  spool.Fill();
  ippwire::Message m = f.post(f.sendDoc(id), TinyPDF());
  EXPECT_EQ(StatusOf(m), ippwire::kServerErrorBusy);
  // The job was claimed for the upload and has to be put back into the created state. Left failed,
  // it would refuse the retry below with a status that the phone does not retry.
  EXPECT_EQ(f.w.jobsIn(model::kStateCreated), 1u);
  EXPECT_EQ(f.w.jobsIn(model::kStateFailed), 0u);

  spool.Free();
  m = f.post(f.sendDoc(id), TinyPDF());
  EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
  EXPECT_EQ(f.w.jobsIn(model::kStatePending), 1u);
  // The retry finished the job that was there; no second row was made for it.
  EXPECT_EQ(f.w.jobCount(), 1u);
}

TEST(PrintJob, OnlyCompressionNoneIsAccepted) {
  // Print-Job, Validate-Job and Create-Job share this check, so each must give the same answer,
  // even though only the first stores a document.
  for (uint16_t op : {ippwire::kPrintJob, ippwire::kValidateJob, ippwire::kCreateJob}) {
    SCOPED_TRACE(op);
    Fixture f;
    Req gz(op);
    gz.Op(kwA("compression", {"gzip"}));
    expectRefused(f.post(gz, TinyPDF()), ippwire::kClientErrorCompressionNotSupported,
                  "only compression none is supported");
    // The compression check comes before the format check.
    Req both(op);
    both.Op(kwA("compression", {"deflate"})).Op(mimeA("document-format", "text/plain"));
    expectRefused(f.post(both, TinyPDF()), ippwire::kClientErrorCompressionNotSupported,
                  "only compression none is supported");
    Req none(op);
    none.Op(kwA("compression", {"none"}));
    EXPECT_EQ(StatusOf(f.post(none, TinyPDF())), ippwire::kSuccessfulOk);
  }
  Fixture f;
  int64_t id = f.createJob();
  Req send = f.sendDoc(id);
  send.Op(kwA("compression", {"gzip"}));
  expectRefused(f.post(send, TinyPDF()), ippwire::kClientErrorCompressionNotSupported,
                "only compression none is supported");
  EXPECT_EQ(f.w.job(id).State, model::kStateCreated);  // not claimed: it may still get its document
}

// Dimensions are in hundredths of a millimetre, as IPP defines them: A4, 210 by 297 mm, is 21000
// by 29700.
ippwire::Collection sizeOf(int32_t x, int32_t y) {
  return {intA("x-dimension", {x}), intA("y-dimension", {y})};
}
// Wraps the size twice, since media-size is itself a collection inside the media-col collection.
ippwire::Attribute mediaColA(int32_t x, int32_t y) {
  return colA("media-col", {ippwire::Collection{colA("media-size", {sizeOf(x, y)})}});
}
// Puts each range in as a separate value of one page-ranges attribute, which is how IPP carries a
// list of ranges. Nothing is checked or sorted, so bad ranges can be built too.
ippwire::Attribute rangesA(std::vector<ippwire::Range> rs) {
  ippwire::Attribute a{"page-ranges", {}};
  for (auto r : rs) a.Values.push_back(ippwire::Value{ippwire::kRangeOfInteger, r});
  return a;
}

TEST(JobTemplate, UnsupportedValuesAreRefusedNeverSubstituted) {
  struct Case {
    std::string name;
    std::string slug;  // office: colour, duplex, A4 and Letter; mono: nothing (fallback media)
    std::vector<ippwire::Attribute> attrs;
    // Names the attribute that the message must blame. With two bad attributes it is the one that
    // comes first on the wire.
    std::string refused;  // "" when accepted
  };
  // Copies run from 1 to 99. A media-col size may be off by up to 1 mm a side: 21090 by 29610 is
  // 0.9 mm off and passes, 21101 is 1.01 mm off and fails. The int32 ends guard the subtraction,
  // since 21000 minus INT32_MIN is 2147504648 and does not fit 32 bits. Each page range must start
  // after the one before it ends, so 1-3,4-6 passes and 1-3,3-4 fails. A media-col that is no
  // collection is ignored, but a media-size of the wrong type inside one is refused.
  const std::vector<Case> cases = {
      {"copies 0", "office", {intA("copies", {0})}, "copies"},
      {"copies 100", "office", {intA("copies", {100})}, "copies"},
      {"copies 99", "office", {intA("copies", {99})}, ""},
      {"copies 1", "office", {intA("copies", {1})}, ""},
      {"copies as text", "office", {kwA("copies", {"2"})}, "copies"},
      {"two-sided without duplex", "mono", {kwA("sides", {"two-sided-long-edge"})}, "sides"},
      {"two-sided with duplex", "office", {kwA("sides", {"two-sided-short-edge"})}, ""},
      {"one-sided without duplex", "mono", {kwA("sides", {"one-sided"})}, ""},
      {"colour on monochrome", "mono", {kwA("print-color-mode", {"color"})}, "print-color-mode"},
      {"auto on monochrome", "mono", {kwA("print-color-mode", {"auto"})}, "print-color-mode"},
      {"monochrome on monochrome", "mono", {kwA("print-color-mode", {"monochrome"})}, ""},
      {"colour on colour", "office", {kwA("print-color-mode", {"color"})}, ""},
      {"bi-level", "office", {kwA("print-color-mode", {"bi-level"})}, "print-color-mode"},
      {"fallback Letter", "mono", {kwA("media", {"na_letter_8.5x11in"})}, ""},
      {"A3 not offered", "mono", {kwA("media", {"iso_a3_297x420mm"})}, "media"},
      {"media case matters", "office", {kwA("media", {"ISO_A4_210x297mm"})}, "media"},
      {"media-col A4", "mono", {mediaColA(21000, 29700)}, ""},
      {"media-col within 1 mm", "mono", {mediaColA(21090, 29610)}, ""},
      {"media-col 1.01 mm wider", "mono", {mediaColA(21101, 29700)}, "media-col"},
      {"media-col landscape", "mono", {mediaColA(29700, 21000)}, "media-col"},
      {"media-col near the int32 ends", "mono", {mediaColA(INT32_MIN, INT32_MAX)}, "media-col"},
      {"media-col without media-size",
       "mono",
       {colA("media-col", {{kwA("media-source", {"auto"})}})},
       ""},
      {"media-col with a text media-size",
       "mono",
       {colA("media-col", {{kwA("media-size", {"a4"})}})},
       "media-col"},
      {"media-col that is no collection", "mono", {kwA("media-col", {"whatever"})}, ""},
      {"page-ranges 1-3,5-5", "office", {rangesA({{1, 3}, {5, 5}})}, ""},
      {"page-ranges adjacent", "office", {rangesA({{1, 3}, {4, 6}})}, ""},
      {"page-ranges 3-1", "office", {rangesA({{3, 1}})}, "page-ranges"},
      {"page-ranges 0-2", "office", {rangesA({{0, 2}})}, "page-ranges"},
      {"page-ranges overlapping", "office", {rangesA({{1, 3}, {3, 4}})}, "page-ranges"},
      {"page-ranges descending", "office", {rangesA({{5, 6}, {1, 2}})}, "page-ranges"},
      {"page-ranges as integer", "office", {intA("page-ranges", {1})}, "page-ranges"},
      {"first failure wins",
       "mono",
       {intA("copies", {0}), kwA("sides", {"two-sided-long-edge"})},
       "copies"},
      {"order of the wire",
       "mono",
       {kwA("sides", {"two-sided-long-edge"}), intA("copies", {0})},
       "sides"},
      {"unknown attributes pass",
       "mono",
       {kwA("finishings-col", {"x"}), kwA("output-bin", {"tray-9"}), kwA("print-quality", {"x"})},
       ""},
  };
  // Validate-Job must predict what the other two do, so the whole table runs through the three
  // operations with the same expected answers.
  for (uint16_t op : {ippwire::kValidateJob, ippwire::kPrintJob, ippwire::kCreateJob}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(op) + " " + c.name);
      Fixture f;
      Req r(op);
      for (const auto& a : c.attrs) r.Job(a);
      // Only Print-Job carries a document here. It is a good PDF, so a refusal can only come from
      // the job template.
      ippwire::Message m = f.post(r, op == ippwire::kPrintJob ? TinyPDF() : "", c.slug);
      if (c.refused.empty()) {
        EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
        // Validate-Job answers as if the job were taken but must leave no row.
        EXPECT_EQ(f.w.jobCount(), op == ippwire::kValidateJob ? 0u : 1u);
      } else {
        expectRefused(m, ippwire::kClientErrorAttributesOrValuesNotSupported,
                      "unsupported value for " + c.refused);
        EXPECT_EQ(f.w.jobCount(), 0u);
        EXPECT_TRUE(FilesIn(f.w.spool).empty());
      }
    }
  }
}

TEST(JobTemplate, AttributesOutsideJobGroupsAreIgnored) {
  Fixture f;
  Req r(ippwire::kValidateJob);
  // copies 0 is refused when it stands in a job group, as the table above shows. Success here
  // therefore means that neither the operation group nor the printer group was read for the
  // template.
  r.Op(intA("copies", {0}));
  r.m.Groups.push_back(ippwire::Group{ippwire::kPrinterAttributes, {intA("copies", {0})}});
  EXPECT_EQ(StatusOf(f.post(r)), ippwire::kSuccessfulOk);
}

TEST(JobTemplate, StoredFieldsOfTheJob) {
  struct Case {
    std::string name;
    std::vector<ippwire::Attribute> attrs;
    // What the row must hold. Things not asked for are stored as empty strings and not as the
    // printer's defaults; only copies has a value of its own, 1.
    int64_t copies;
    std::string media, sides, color, ranges;
  };
  // 21590 by 27940 is 215.9 by 279.4 mm, which is 8.5 by 11 inches, so the media-col is stored
  // under the Letter name. When both attributes come, the plain media wins in either order. A
  // range of one page is stored as a single number, so 5-5 becomes 5. Of several values for copies
  // the first is taken: 2, not 50.
  const std::vector<Case> cases = {
      {"nothing asked", {}, 1, "", "", "", ""},
      {"everything",
       {intA("copies", {3}), kwA("media", {"na_letter_8.5x11in"}),
        kwA("sides", {"two-sided-long-edge"}), kwA("print-color-mode", {"monochrome"}),
        rangesA({{1, 3}, {5, 5}})},
       3,
       "na_letter_8.5x11in",
       "two-sided-long-edge",
       "monochrome",
       "1-3,5"},
      {"media-col picks the media", {mediaColA(21590, 27940)}, 1, "na_letter_8.5x11in", "", "", ""},
      {"media after media-col replaces it",
       {mediaColA(21590, 27940), kwA("media", {"iso_a4_210x297mm"})},
       1,
       "iso_a4_210x297mm",
       "",
       "",
       ""},
      {"media-col after media leaves it",
       {kwA("media", {"iso_a4_210x297mm"}), mediaColA(21590, 27940)},
       1,
       "iso_a4_210x297mm",
       "",
       "",
       ""},
      {"the first value counts", {intA("copies", {2, 50})}, 2, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Req r(ippwire::kPrintJob);
    for (const auto& a : c.attrs) r.Job(a);
    ippwire::Message m = f.post(r, TinyPDF());
    ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
    model::Job j = f.w.job(Fixture::jobID(m));
    EXPECT_EQ(j.Copies, c.copies);
    EXPECT_EQ(j.Media, c.media);
    EXPECT_EQ(j.Sides, c.sides);
    EXPECT_EQ(j.ColorMode, c.color);
    EXPECT_EQ(j.PageRanges, c.ranges);
  }
}

TEST(JobNames, TitleAndUserAreCleanedAndCut) {
  std::string longName;
  // Each é takes two bytes in UTF-8, so a cut at an odd byte limit would fall inside a character.
  for (int i = 0; i < 150; i++) longName += "é";  // 300 bytes
  struct Case {
    std::string name;
    std::vector<ippwire::Attribute> ops;
    std::string title, user;
  };
  // The title limit of 255 bytes and the user limit of 127 are both odd, so the cut steps back to
  // 254 and 126 bytes to keep whole characters. Control and format characters are removed, not
  // replaced, and the space in front of the final \x07 goes too, so the ends are trimmed after the
  // removal. A name with nothing left counts as absent, and the next attribute is tried. The "Bo"
  // literal is split because \xfeb would be read as one hex escape.
  const std::vector<Case> cases = {
      {"nothing", {}, "Untitled", ""},
      {"job-name", {nameA("job-name", "Report"), nameA("document-name", "doc.pdf")}, "Report", ""},
      {"document-name", {nameA("document-name", "doc.pdf")}, "doc.pdf", ""},
      {"long name", {nameA("job-name", longName)}, longName.substr(0, 254), ""},
      {"control and format characters",
       {nameA("requesting-user-name", "  Anna\u200B\tSmith\u202E \x07")},
       "Untitled",
       "AnnaSmith"},
      {"invalid UTF-8 dropped",
       {nameA("requesting-user-name",
              "Bo\xff\xfe"
              "b")},
       "Untitled",
       "Bob"},
      {"all-control name falls back",
       {nameA("requesting-user-name", "\x01\x02\u200B"),
        nameA("job-originating-user-name", "Carl")},
       "Untitled",
       "Carl"},
      {"user name cut to 127 bytes",
       {nameA("requesting-user-name", longName)},
       "Untitled",
       longName.substr(0, 126)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Req r(ippwire::kPrintJob);
    for (const auto& a : c.ops) r.Op(a);
    ippwire::Message m = f.post(r, TinyPDF());
    ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
    model::Job j = f.w.job(Fixture::jobID(m));
    EXPECT_EQ(j.Title, c.title);
    // Checked for each case, not just the long one, since cleaning and cutting must both keep the
    // title within its limit and valid.
    EXPECT_LE(j.Title.size(), 255u);
    EXPECT_TRUE(base::ValidUTF8(j.Title));
    EXPECT_EQ(j.UserName, c.user);
  }
}

TEST(JobNames, ReportedNameAndDeviceLabel) {
  LogCapture log;
  Fixture f;
  // Prints as the given device and returns the stored row, so the label can be checked as it was
  // written at that print. An empty user leaves the attribute out altogether.
  auto print = [&](const std::string& user, const std::string& key, const std::string& slug) {
    Req r(ippwire::kPrintJob);
    if (!user.empty()) r.Op(nameA("requesting-user-name", user));
    ippwire::Message m = f.post(r, TinyPDF(), slug, &key);
    EXPECT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
    return f.w.job(Fixture::jobID(m));
  };
  // A device with a name of its own keeps it as the label.
  model::Job a = print("anna", f.w.key, "office");
  EXPECT_EQ(a.DeviceLabel, "Anna's iPad");
  EXPECT_EQ(a.UserName, "anna");
  // A device without a name is labelled by what it reported, once stored.
  model::Job b = print("iPhone", f.w.limitedKey, "office");  // generic: not stored
  EXPECT_EQ(b.DeviceLabel, "");
  model::Job c = print("Ben", f.w.limitedKey, "office");
  EXPECT_EQ(c.DeviceLabel, "Ben");
  // Each change of a stored name is logged once: anna for the named
  // device, Ben for the other; the same name again is no change.
  model::Job d = print("Ben", f.w.limitedKey, "office");
  EXPECT_EQ(d.DeviceLabel, "Ben");
  auto reported = log->With("ipp: device reported name");
  // Four prints so far give two lines: the generic iPhone was not stored and the second Ben
  // changed nothing.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].Get("device"), std::to_string(f.w.devID));
  EXPECT_EQ(reported[0].Get("name"), "anna");
  EXPECT_EQ(reported[1].Get("device"), std::to_string(f.w.limitedID));
  EXPECT_EQ(reported[1].Get("name"), "Ben");
  // A print that reports no name must not clear the stored one; the label still comes from the
  // earlier print.
  model::Job e = print("", f.w.limitedKey, "office");
  EXPECT_EQ(e.DeviceLabel, "Ben");
  auto devs = f.w.st->ListDevices();
  ASSERT_TRUE(devs.has_value());
  // anna is stored for the first device too, although its own name is what appears as the label.
  for (const auto& dev : *devs) {
    if (dev.ID == f.w.limitedID) {
      EXPECT_EQ(dev.ReportedName, "Ben");
    }
    if (dev.ID == f.w.devID) {
      EXPECT_EQ(dev.ReportedName, "anna");
    }
  }
}

TEST(SizeLimit, CountsDocumentBytesFromTheFirstDocumentByte) {
  constexpr int64_t kMax = 1000;
  // A large attribute section must not eat into the document's allowance:
  // the limit is the document's, not the HTTP body's.
  std::vector<ippwire::Attribute> bulk;
  // Forty values of 200 bytes make 8000 bytes before names and tags, eight times the limit of
  // 1000. If the limit counted the HTTP body, the bulky case of exactly 1000 document bytes would
  // be refused.
  for (int i = 0; i < 40; i++)
    bulk.push_back(nameA("x-filler-" + std::to_string(i), std::string(200, 'f')));
  struct Case {
    std::string name;
    int64_t size;
    bool bulky;
    bool ok;
  };
  for (const Case& c :
       std::vector<Case>{{"exactly the limit", kMax, false, true},
                         {"exactly the limit behind 8 KiB of attributes", kMax, true, true},
                         {"one byte more", kMax + 1, false, false},
                         {"one byte more behind attributes", kMax + 1, true, false},
                         {"far more", 20 * kMax, false, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f(kMax);
    Req r(ippwire::kPrintJob);
    r.Op(mimeA("document-format", "application/pdf"));
    if (c.bulky)
      for (const auto& a : bulk) r.Op(a);
    // Pads the PDF with x to the exact size. The size of a case must not be below that of TinyPDF,
    // because the unsigned subtraction would wrap round to a huge count.
    std::string doc = TinyPDF() + std::string(static_cast<size_t>(c.size) - TinyPDF().size(), 'x');
    ippwire::Message m = f.post(r, doc);
    if (c.ok) {
      ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk) << MessageOf(m);
      model::Job j = f.w.job(Fixture::jobID(m));
      EXPECT_EQ(j.Size, c.size);
      auto spooled = base::io::ReadFile(j.SpoolPath);
      ASSERT_TRUE(spooled.has_value());
      EXPECT_EQ(*spooled, doc);  // whole, never cut short
    } else {
      expectRefused(m, ippwire::kClientErrorRequestEntityTooLarge,
                    "document exceeds the size limit");
      EXPECT_EQ(f.w.jobCount(), 0u);
      // The excess only shows after earlier bytes were accepted, so whatever was spooled by then
      // has to be removed again.
      EXPECT_TRUE(FilesIn(f.w.spool).empty());
    }
  }
}

// A source that counts what is asked of it.
class countingSource final : public base::io::Reader {
 public:
  explicit countingSource(int64_t size) : left_(size) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return base::Fail(base::ErrEOF);
    // Gives at most 1 MiB a call, and takes that minimum in 64 bits before the cast to size_t.
    // With 10 bytes left and a buffer of 64 it returns 10, and the next call reports the end of
    // the input.
    size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(std::min<int64_t>(left_, 1 << 20)));
    std::fill_n(buf.data(), n, 'd');
    left_ -= static_cast<int64_t>(n);
    taken += static_cast<int64_t>(n);
    return n;
  }
  // Public so that the test can compare it with the expected count after the copy.
  int64_t taken = 0;

 private:
  int64_t left_;
};

TEST(SizeLimit, LimitedBodyReadsAtMostOneBytePastTheLimit) {
  struct Case {
    // max is the limit given to limitedBody, size is what the source holds, and taken is how many
    // bytes may have left the source by the end.
    int64_t max, size;
    bool tooLarge;
    int64_t taken;
  };
  const int64_t big = std::numeric_limits<int64_t>::max();
  // One byte past the limit has to be read to tell a document of exactly 10 bytes from a longer
  // one, so both 11 and 5000 bytes stop at 11 taken. A limit of 0 is a real limit here and lets no
  // byte through. At the largest int64 a limit plus one would overflow; one below that is the last
  // value where the sum still fits.
  for (const Case& c : std::vector<Case>{{10, 10, false, 10},
                                         {10, 11, true, 11},
                                         {10, 5000, true, 11},
                                         {0, 0, false, 0},
                                         {0, 1, true, 1},
                                         {big, 100000, false, 100000},
                                         {big - 1, 100000, false, 100000}}) {
    SCOPED_TRACE(std::to_string(c.max) + "/" + std::to_string(c.size));
    countingSource src(c.size);
    limitedBody body(src, c.max);
    base::io::Discard sink;
    auto copied = base::io::Copy(sink, body);
    if (c.tooLarge) {
      ASSERT_FALSE(copied.has_value());
      // The error must be recognisable with base::Is, not just by its text, so that callers can
      // tell a document that is too large from a failed read.
      EXPECT_TRUE(base::Is(copied.error(), ErrTooLarge));
      EXPECT_EQ(copied.error().Text(), "ippserver: document exceeds the size limit");
      // Reads after the refusal take nothing more.
      char b[64];
      EXPECT_FALSE(body.Read(std::span<char>(b, sizeof b)).has_value());
    } else {
      ASSERT_TRUE(copied.has_value()) << copied.error().Text();
      EXPECT_EQ(*copied, c.size);
    }
    // Checked after the extra Read above, so it also proves that the refusal sticks and the source
    // is left alone from then on.
    EXPECT_EQ(src.taken, c.taken);
  }
}

TEST(SendDocument, CreateThenSendPrintsOnce) {
  Fixture f;
  Req create(ippwire::kCreateJob);
  create.Op(nameA("job-name", "two steps")).Job(intA("copies", {4}));
  ippwire::Message m = f.post(create);
  ASSERT_EQ(StatusOf(m), ippwire::kSuccessfulOk);
  int64_t id = Fixture::jobID(m);
  // job-state is 3, pending, both before and after the document arrives. The reason is the only
  // thing in the reply that tells a client the job still waits for it.
  EXPECT_EQ(TextOf(m, ippwire::kJobAttributes, "job-state-reasons"), "job-incoming");
  EXPECT_EQ(IntOf(m, ippwire::kJobAttributes, "job-state"), 3);
  model::Job created = f.w.job(id);
  EXPECT_EQ(created.State, model::kStateCreated);
  // The format is unknown until a document is there to be sniffed, so it stays empty on a created
  // job.
  EXPECT_EQ(created.Format, "");
  EXPECT_EQ(created.Copies, 4);
  EXPECT_TRUE(FilesIn(f.w.spool).empty());

  ippwire::Message sent = f.post(f.sendDoc(id), TinyPDF());
  ASSERT_EQ(StatusOf(sent), ippwire::kSuccessfulOk) << MessageOf(sent);
  EXPECT_EQ(Fixture::jobID(sent), id);
  EXPECT_EQ(TextOf(sent, ippwire::kJobAttributes, "job-state-reasons"), "none");
  model::Job j = f.w.job(id);
  EXPECT_EQ(j.State, model::kStatePending);
  EXPECT_EQ(j.Format, "application/pdf");
  // Title, copies and creation time come from the Create-Job. The Send-Document names none of them
  // and must not reset them.
  EXPECT_EQ(j.Title, "two steps");
  EXPECT_EQ(j.Copies, 4);
  EXPECT_EQ(j.CreatedAt, created.CreatedAt);
  EXPECT_EQ(FilesIn(f.w.spool), std::vector<std::string>{std::to_string(id) + ".in"});

  // The second document of the job is refused; the job stays as it was.
  expectRefused(f.post(f.sendDoc(id), TinyPDF()), ippwire::kClientErrorNotPossible,
                "job already has its document");
  EXPECT_EQ(f.w.job(id).State, model::kStatePending);
  EXPECT_EQ(f.w.jobCount(), 1u);
}

TEST(SendDocument, RefusalsInOrder) {
  Fixture f;
  // One job for each way a target can be wrong: mine is the valid one, the others belong to
  // another printer, another device or another source. Each waits for a document, so its state
  // cannot be the cause of a refusal.
  int64_t mine = f.createJob();
  int64_t otherPrinter = f.createJob("lab");
  std::string lk = f.w.limitedKey;
  Req byOther(ippwire::kCreateJob);
  int64_t otherDevice = Fixture::jobID(f.post(byOther, {}, "office", &lk));
  int64_t odoo = f.w.addJob(f.w.office, 0, model::kStateCreated, model::kSourceOdoo);
  // jobID gives 0 for a failed request, and 0 would be answered with "job not found" as well, so
  // the case of the other device would pass without testing anything.
  ASSERT_GT(otherDevice, 0);

  struct Case {
    std::string name;
    std::function<Req()> make;
    uint16_t status;
    std::string message;
  };
  auto withURI = [&](std::string uri) {
    // Copies uri into the inner function, which runs long after withURI has returned; a reference
    // would point at a parameter that is gone.
    return [uri] {
      Req r(ippwire::kSendDocument);
      r.Op(strA("job-uri", ippwire::kUri, {uri})).Op(boolA("last-document", true));
      return r;
    };
  };
  // Jobs of another device, printer or source get the same answer as ids that do not exist, so a
  // client cannot find out which ids are in use. A last-document that is not a boolean is treated
  // like false, not like a missing one.
  const std::vector<Case> cases = {
      {"no job-id or job-uri",
       [] {
         Req r(ippwire::kSendDocument);
         r.Op(boolA("last-document", true));
         return r;
       },
       ippwire::kClientErrorBadRequest, "job-id is required"},
      {"job-id 0", [&] { return f.sendDoc(0); }, ippwire::kClientErrorNotFound, "job not found"},
      {"job-id -5", [&] { return f.sendDoc(-5); }, ippwire::kClientErrorNotFound, "job not found"},
      {"job-id as text",
       [] {
         Req r(ippwire::kSendDocument);
         r.Op(kwA("job-id", {"7"})).Op(boolA("last-document", true));
         return r;
       },
       ippwire::kClientErrorNotFound, "job not found"},
      {"no such job", [&] { return f.sendDoc(99999); }, ippwire::kClientErrorNotFound,
       "job not found"},
      {"another device's job", [&] { return f.sendDoc(otherDevice); },
       ippwire::kClientErrorNotFound, "job not found"},
      {"my job on another printer", [&] { return f.sendDoc(otherPrinter); },
       ippwire::kClientErrorNotFound, "job not found"},
      {"an Odoo job", [&] { return f.sendDoc(odoo); }, ippwire::kClientErrorNotFound,
       "job not found"},
      {"job-uri that does not end in a number", withURI("ipps://h/p/k/office/x"),
       ippwire::kClientErrorNotFound, "job not found"},
      {"job-uri beyond 64 bits", withURI("ipps://h/p/k/office/99999999999999999999"),
       ippwire::kClientErrorNotFound, "job not found"},
      {"job-uri of another device's job",
       withURI("ipps://h/p/k/office/" + std::to_string(otherDevice)), ippwire::kClientErrorNotFound,
       "job not found"},
      {"last-document missing",
       [&] {
         Req r(ippwire::kSendDocument);
         r.Op(intA("job-id", {static_cast<int32_t>(mine)}));
         return r;
       },
       ippwire::kClientErrorBadRequest, "last-document is required"},
      {"last-document false", [&] { return f.sendDoc(mine, false); },
       ippwire::kServerErrorMultipleDocumentJobsNotSupported,
       "only one document per job is supported"},
      {"last-document as integer",
       [&] {
         Req r(ippwire::kSendDocument);
         r.Op(intA("job-id", {static_cast<int32_t>(mine)})).Op(intA("last-document", {1}));
         return r;
       },
       ippwire::kServerErrorMultipleDocumentJobsNotSupported,
       "only one document per job is supported"},
      {"unrecognised data", [&] { return f.sendDoc(mine); },
       ippwire::kClientErrorDocumentFormatNotSupported, "unrecognised document format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same unrecognisable document goes with each request, so the format check would refuse
    // every one of them. Getting another message proves that the target and last-document are
    // checked before the format.
    expectRefused(f.post(c.make(), "not a known format"), c.status, c.message);
  }
  // None of that touched the jobs.
  for (int64_t id : {mine, otherPrinter, otherDevice, odoo})
    EXPECT_EQ(f.w.job(id).State, model::kStateCreated) << id;

  // job-uri alone targets the job by its last segment, whatever the rest names.
  Req byURI = withURI("ipps://elsewhere:1/p/OTHERKEY/otherslug/" + std::to_string(mine))();
  ippwire::Message ok = f.post(byURI, TinyPDF());
  ASSERT_EQ(StatusOf(ok), ippwire::kSuccessfulOk) << MessageOf(ok);
  EXPECT_EQ(Fixture::jobID(ok), mine);
  EXPECT_EQ(f.w.job(mine).State, model::kStatePending);
}

TEST(SendDocument, ARefusedDocumentFailsTheJob) {
  LogCapture log;
  // With a limit of 100 the 200 bytes of padding alone go over it, however long TinyPDF is. The
  // document still starts as a PDF, so it gets past the format check.
  Fixture f(100);
  int64_t id = f.createJob();
  expectRefused(f.post(f.sendDoc(id), TinyPDF() + std::string(200, 'x')),
                ippwire::kClientErrorRequestEntityTooLarge, "document exceeds the size limit");
  model::Job j = f.w.job(id);
  // A document over the limit ends the job, while an unrecognised format, as in the test above,
  // leaves it in the created state and open to another try.
  EXPECT_EQ(j.State, model::kStateFailed);
  EXPECT_EQ(j.Error, "document not accepted");
  EXPECT_TRUE(j.DoneAt.has_value());
  EXPECT_EQ(j.SpoolPath, "");
  EXPECT_TRUE(FilesIn(f.w.spool).empty());
  // The job cannot be revived by another try.
  expectRefused(f.post(f.sendDoc(id), TinyPDF()), ippwire::kClientErrorNotPossible,
                "job already has its document");
}

TEST(SendDocument, ClosedOrCancelledJobsTakeNoDocument) {
  Fixture f;
  int64_t id = f.createJob();
  Req cancel(ippwire::kCancelJob);
  cancel.Op(intA("job-id", {static_cast<int32_t>(id)}));
  // Asserted, because without the cancel the job would still be waiting and would take the
  // document below.
  ASSERT_EQ(StatusOf(f.post(cancel)), ippwire::kSuccessfulOk);
  expectRefused(f.post(f.sendDoc(id), TinyPDF()), ippwire::kClientErrorNotPossible,
                "job already has its document");
  // The late Send-Document must not overwrite the reason the job ended with.
  EXPECT_EQ(f.w.job(id).Error, "canceled");
  EXPECT_TRUE(FilesIn(f.w.spool).empty());
}

// A Create-Job whose document did not come before a long stop ended is
// ended at the next start for waiting too long: the phone's Send-Document
// then hears that, not that the job has its document.
TEST(SendDocument, AJobEndedForWaitingTooLongSaysSo) {
  Fixture f;
  const int64_t late = f.createJob(), printed = f.createJob();
  ASSERT_EQ(StatusOf(f.post(f.sendDoc(printed), TinyPDF())), ippwire::kSuccessfulOk);
  // The server was stopped for ten minutes meanwhile.
  model::Job j = f.w.job(late);
  // Moves the creation time back instead of waiting. Only this job is aged, and Recover then does
  // what the server does at a start.
  j.CreatedAt -= std::chrono::minutes(10);
  ASSERT_TRUE(f.w.st->UpdateJob(j));
  ASSERT_TRUE(f.w.q->Recover());
  // The reply tested next is chosen by this stored text, so a failure here is reported at its
  // cause.
  ASSERT_EQ(f.w.job(late).Error, queue::kErrNoDocument);

  expectRefused(f.post(f.sendDoc(late), TinyPDF()), ippwire::kClientErrorNotPossible,
                "job was ended for waiting too long for its document; send it again as a new "
                "job");
  EXPECT_EQ(f.w.job(late).State, model::kStateFailed);
  // The refusal leaves the stored reason alone, so asking again would get the same answer.
  EXPECT_EQ(f.w.job(late).Error, queue::kErrNoDocument);
  // One that has its document is still told so.
  expectRefused(f.post(f.sendDoc(printed), TinyPDF()), ippwire::kClientErrorNotPossible,
                "job already has its document");
}

TEST(Fail, MovesOnlyJobsInTheGivenStatesAndRemovesTheSpoolFile) {
  World w;
  server s;
  // fail is called on a bare server that holds only the World's dependencies, so what it does is
  // seen apart from the handlers that use it.
  s.d = w.deps();
  int64_t id = w.addJob(w.office, w.devID, model::kStatePending);
  model::Job j = w.job(id);
  // Gives the job a real file at its SpoolPath, so that both keeping it and removing it can be
  // observed.
  j.SpoolPath = w.spool + "/" + std::to_string(id) + ".in";
  ASSERT_TRUE(base::io::WriteFile(j.SpoolPath, "doc").has_value());
  ASSERT_TRUE(w.st->UpdateJob(j).has_value());

  // The job is pending and only created is allowed, so nothing may change. That is reported as
  // false and not as an error, which lets a caller tell a job that has moved on from a store that
  // failed.
  auto moved = fail(s, id, {model::kStateCreated}, "no document");
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(*moved);
  EXPECT_EQ(w.job(id).State, model::kStatePending);
  EXPECT_EQ(FilesIn(w.spool).size(), 1u);

  moved = fail(s, id, {model::kStatePending, model::kStateCreated}, "canceled");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);
  model::Job failed = w.job(id);
  EXPECT_EQ(failed.State, model::kStateFailed);
  EXPECT_EQ(failed.Error, "canceled");
  EXPECT_TRUE(failed.DoneAt.has_value());
  // The path is cleared along with the file, so the row does not point at a document that is gone.
  EXPECT_EQ(failed.SpoolPath, "");
  EXPECT_TRUE(FilesIn(w.spool).empty());

  // An unknown id counts as not moved. The result is dereferenced directly, so it must hold a
  // value here and not an error.
  EXPECT_FALSE(*fail(s, 424242, {model::kStatePending}, "x"));
}

}  // namespace
}  // namespace tarnwick::ippserver
