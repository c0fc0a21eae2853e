// Intake of IPP documents into the spool folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/net/tcp.h"
#include "internal/queue/test_util.h"

namespace tarnwick::queue {
namespace {

using testing::Harness;
using testing::List;
using testing::ReadFile;

// The job comes in with id 0, so SubmitIPP makes the row itself: it spools under a temporary name,
// creates the row as receiving, renames the file to the new id and only then sets the job pending.
TEST(SubmitIPP, SpoolsTheDocumentAndMakesTheJobPending) {
  struct Case {
    std::string name;
    std::string data;
  };
  // The empty document still gets a spool file, because the temporary file is created before the
  // copy starts; its job is queued with size 0.
  for (const Case& c : std::vector<Case>{{"small", "%PDF-1.4 hello"},
                                         {"empty", ""},
                                         {"larger than a read", std::string(300'000, 'x')}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto p = testing::AddPrinter(*h.st, "p1");
    model::Job in;
    in.Source = "ipp";
    in.DeviceID = 3;
    in.PrinterID = p.ID;
    in.Title = "Report";
    in.Format = "application/pdf";
    in.Media = "iso_a4_210x297mm";
    in.Sides = "two-sided-long-edge";
    in.ColorMode = "monochrome";
    in.Copies = 2;
    in.PageRanges = "1-2";
    in.UserName = "ann";
    in.DeviceLabel = "Ann's iPad";
    // Set to show that intake clears an error carried in by the caller.
    in.Error = "left over";
    base::io::StringReader r(c.data);
    auto id = h.q->SubmitIPP(base::Context::Background(), in, r);
    ASSERT_TRUE(id) << id.error().Text();

    model::Job j = h.Job(*id);
    EXPECT_EQ(j.State, "pending");
    EXPECT_EQ(j.Size, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(j.SpoolPath, h.spool + "/" + std::to_string(*id) + ".in");
    EXPECT_EQ(j.CreatedAt, testing::T0());
    EXPECT_EQ(j.NextTryAt, testing::T0());
    EXPECT_EQ(j.Error, "");
    EXPECT_FALSE(j.DoneAt.has_value());
    // Intake only queues the job; it leaves the count of sends alone.
    EXPECT_EQ(j.Attempts, 0);
    // The caller's fields are stored as given.
    EXPECT_EQ(j.DeviceID, 3);
    EXPECT_EQ(j.Title, "Report");
    EXPECT_EQ(j.Media, "iso_a4_210x297mm");
    EXPECT_EQ(j.Sides, "two-sided-long-edge");
    EXPECT_EQ(j.ColorMode, "monochrome");
    EXPECT_EQ(j.Copies, 2);
    EXPECT_EQ(j.PageRanges, "1-2");
    EXPECT_EQ(j.UserName, "ann");
    EXPECT_EQ(j.DeviceLabel, "Ann's iPad");

    EXPECT_EQ(ReadFile(j.SpoolPath), c.data);
    // An exact listing also proves that the temporary file was moved, not copied and left behind.
    EXPECT_EQ(List(h.spool), std::vector<std::string>{std::to_string(*id) + ".in"});
    struct stat sb {};
    ASSERT_EQ(::stat(j.SpoolPath.c_str(), &sb), 0);
    // The mode comes from the temporary file's creation and survives the rename; the mask drops
    // the file type bits.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

// With an id already set, SubmitIPP skips the branch that creates a row, so CreatedAt stays at T0
// while NextTryAt takes the clock's time at the upload, T0 plus 40 seconds.
TEST(SubmitIPP, SendDocumentKeepsCreationTimeAndBecomesDueAtUpload) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  model::Job created;
  created.Source = "ipp";
  created.PrinterID = p.ID;
  created.State = "created";
  created.CreatedAt = testing::T0();
  auto id = h.st->CreateJob(created);
  ASSERT_TRUE(id);
  // SubmitIPP sets receiving only on rows it creates, so the test makes this move itself.
  ASSERT_TRUE(*h.st->SetJobState(*id, {"created"}, "receiving"));

  h.clock.Advance(std::chrono::seconds(40));
  model::Job j = h.Job(*id);
  base::io::StringReader r("document");
  auto got = h.q->SubmitIPP(base::Context::Background(), j, r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, *id);
  j = h.Job(*id);
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.CreatedAt, testing::T0());
  EXPECT_EQ(j.NextTryAt, testing::T0() + std::chrono::seconds(40));
  EXPECT_EQ(ReadFile(h.q->spoolPath(*id)), "document");
}

// A body reader over a connection that expects n bytes, as an HTTP body with
// a length does: a peer that goes away early ends it with ErrUnexpectedEOF.
class lengthBody : public base::io::Reader {
 public:
  // The connection is borrowed and must outlive the reader.
  lengthBody(net::Conn& c, int64_t n) : c_(c), left_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The end is known by count, so a finished body does not wait on a peer that keeps the
    // connection open.
    if (left_ == 0) return base::Fail(base::ErrEOF);
    // Never reads past the body: with 10 bytes left, a larger buffer is cut to 10.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = c_.Read(buf);
    if (!n) {
      // Passed on as a plain end, this would let the copy succeed and a cut document be queued.
      // Here 100,000 of 1,000,000 bytes arrive, so 900,000 are still due.
      if (base::Is(n.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return n;
    }
    left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  net::Conn& c_;
  int64_t left_;
};

TEST(SubmitIPP, ClientThatDisconnectsMidDocumentLeavesNothing) {
  for (bool withID : {false, true}) {
    SCOPED_TRACE(withID ? "send-document job" : "new job");
    Harness h;
    auto p = testing::AddPrinter(*h.st, "p1");
    model::Job j;
    j.Source = "ipp";
    j.PrinterID = p.ID;
    j.Format = "application/pdf";
    if (withID) {
      j.State = "receiving";
      auto id = h.st->CreateJob(j);
      ASSERT_TRUE(id);
      j = h.Job(*id);
    }

    auto pipe = net::Pipe();
    ASSERT_TRUE(pipe) << pipe.error().Text();
    auto& [client, server] = *pipe;
    // Sends from its own thread, as a write this large may block until SubmitIPP reads from the
    // other end.
    std::thread sender([&c = client] {
      (void)c->Write(std::string(100'000, 'a'));  // of 1 MB announced
      (void)c->Close();
    });
    lengthBody body(*server, 1'000'000);
    auto got = h.q->SubmitIPP(base::Context::Background(), j, body);
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a joinable
    // thread ends the process.
    sender.join();

    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("queue: read document: ")) << got.error().Text();
    EXPECT_TRUE(base::Is(got.error(), base::ErrUnexpectedEOF));
    EXPECT_TRUE(List(h.spool).empty());
    auto jobs = h.st->ListJobs(10);
    ASSERT_TRUE(jobs);
    if (withID) {
      // The caller fails its own job; the queue leaves it as it came.
      ASSERT_EQ(jobs->size(), 1u);
      // SubmitIPP works on its own copy of the job and writes to the store only after a complete
      // copy, so the whole row must still match.
      EXPECT_EQ((*jobs)[0], j);
    } else {
      EXPECT_TRUE(jobs->empty());
    }
  }
}

TEST(SubmitIPP, ReaderErrorStaysReachable) {
  Harness h;
  // Static because a local class cannot use the automatic variables of the function around it.
  static const base::Error tooLarge = base::NewError("ippserver: document exceeds the size limit");
  class failing : public base::io::Reader {
   public:
    base::Result<size_t> Read(std::span<char> buf) override {
      // Fails on the second call, so the error comes after a byte has been delivered.
      if (sent_) return base::Fail(tooLarge);
      sent_ = true;
      buf[0] = 'x';
      return 1;
    }
    bool sent_ = false;
  } r;
  model::Job j;
  j.PrinterID = 1;
  auto got = h.q->SubmitIPP(base::Context::Background(), j, r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), tooLarge));
  EXPECT_EQ(got.error().Text(), "queue: read document: ippserver: document exceeds the size limit");
  EXPECT_TRUE(List(h.spool).empty());
}

// Covers the failure after the row exists: SubmitIPP made the row, so it must also end it as
// failed.
TEST(SubmitIPP, FailedMoveIntoPlaceFailsTheNewJob) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  // The first job gets id 1; a folder in the way of its name makes the
  // rename fail after the row exists.
  std::filesystem::create_directory(h.spool + "/1.in");
  std::filesystem::create_directory(h.spool + "/1.in/inner");
  model::Job j;
  j.Source = "ipp";
  j.PrinterID = p.ID;
  base::io::StringReader r("data");
  auto got = h.q->SubmitIPP(base::Context::Background(), j, r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("queue: spool: rename ")) << got.error().Text();
  model::Job stored = h.Job(1);
  EXPECT_EQ(stored.State, "failed");
  EXPECT_EQ(stored.Error, "upload failed");
  EXPECT_TRUE(stored.DoneAt.has_value());
  // The path is set only once the rename has succeeded, so no failed job points at a file that is
  // not there.
  EXPECT_EQ(stored.SpoolPath, "");
  for (const auto& name : List(h.spool)) EXPECT_FALSE(name.starts_with("upload-")) << name;
}

// The missing folder stops SubmitIPP at creating the temporary file, before any row is made.
TEST(SubmitIPP, SpoolFolderMissing) {
  Harness h;
  std::filesystem::remove_all(h.spool);
  base::io::StringReader r("data");
  auto got = h.q->SubmitIPP(base::Context::Background(), model::Job{}, r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("queue: spool: open ")) << got.error().Text();
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
  auto jobs = h.st->ListJobs(10);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());
}

TEST(SubmitIPP, ConcurrentUploadsGetTheirOwnFiles) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated.
  std::vector<int64_t> ids(8);
  // The index is captured by value, as the loop changes it while the threads run.
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] { ids[i] = h.Submit(p.ID, "doc " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    // Uploads that shared a temporary file or an id would show here as another thread's text.
    EXPECT_EQ(ReadFile(h.q->spoolPath(ids[i])), "doc " + std::to_string(i));
  }
  EXPECT_EQ(List(h.spool).size(), 8u);
}

}  // namespace
}  // namespace tarnwick::queue
