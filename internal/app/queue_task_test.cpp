// The queue of one run: start-up (recover, purge, dispatcher), the converter
// on the renderer holder, and the stop.
#include "internal/app/queue_task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/app/test_log.h"
#include "internal/net/tcp.h"
#include "internal/net/test_process.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

// A fresh directory for one test, removed with its contents when the object goes.
class tempDir {
 public:
  tempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tw-app-queue-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    EXPECT_NE(::mkdtemp(buf.data()), nullptr);
    path_ = buf.data();
  }
  ~tempDir() {
    // With an error code, remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] std::string file(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls pred every 10 ms for up to 30 s, for results that the queue's threads bring about. The
// last check after the loop catches a result that came during the final sleep.
bool eventually(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (pred()) return true;
  return pred();
}

// Records what each backend was given.
class recordingBackends {
 public:
  // The factory and its backends keep a plain pointer to this recorder, so it must outlive the
  // queue. The tests declare it before the task for that reason.
  printers::BackendFactory Factory() {
    return [this](const model::Printer&) -> base::Result<std::unique_ptr<printers::Backend>> {
      return std::make_unique<one>(this);
    };
  }
  std::vector<std::string> Docs() {
    std::lock_guard<std::mutex> lock(mu_);
    return docs_;
  }

 private:
  class one : public printers::Backend {
   public:
    explicit one(recordingBackends* o) : o_(o) {}
    base::Status Print(const base::Context&, const printers::Doc& d) override {
      std::lock_guard<std::mutex> lock(o_->mu_);
      // Takes the file's bytes while the job is printing, so the tests compare what was handed to
      // the printer and do not depend on the spool file afterwards.
      o_->docs_.push_back(readFile(d.Path));
      return base::Ok();
    }
    recordingBackends* o_;
  };
  // Guards docs_: Print runs on the queue's side while the test may call Docs.
  std::mutex mu_;
  std::vector<std::string> docs_;
};

// A store and a spool folder in a temporary directory. Tests declare it before the task, so the
// task is stopped before the store is closed.
struct fixture {
  fixture() {
    std::filesystem::create_directories(spool);
    auto opened = store::Open(dir.file("tarnwick.db"));
    EXPECT_TRUE(opened) << opened.error().Text();
    st = std::move(*opened);
  }
  ~fixture() { (void)st->Close(); }

  int64_t printer(std::string kind = "ipp", std::string host = "", int64_t port = 0) {
    model::Printer p;
    // The counter keeps slugs apart within a fixture: p1, p2 and so on.
    p.Slug = "p" + std::to_string(++n);
    p.Name = p.Slug;
    p.Kind = std::move(kind);
    p.URI = "ipp://127.0.0.1:1/ipp/print";
    p.Host = std::move(host);
    p.Port = port;
    p.Language = "pdf";
    p.Enabled = true;
    // The printer takes PDF as it is, which is why the tests can expect the document's bytes to
    // arrive unchanged.
    p.Caps.Formats = {"application/pdf"};
    auto id = st->UpsertPrinter(p);
    EXPECT_TRUE(id);
    return *id;
  }
  // A job left by the last run in the given state, with its document.
  int64_t leftOver(int64_t printerID, std::string state, base::Time created,
                   const std::string& data) {
    model::Job j;
    j.Source = "ipp";
    j.PrinterID = printerID;
    j.Format = "application/pdf";
    j.State = std::move(state);
    j.CreatedAt = created;
    // One attempt already counts, so a job that this run takes up once shows 2.
    j.Attempts = 1;
    auto id = st->CreateJob(j);
    EXPECT_TRUE(id);
    // The spool file is named after the job's ID, which exists only once the job is created; hence
    // a second write to store the path.
    auto got = st->JobByID(*id);
    got->SpoolPath = spool + "/" + std::to_string(*id) + ".in";
    std::ofstream(got->SpoolPath, std::ios::binary) << data;
    EXPECT_TRUE(st->UpdateJob(*got));
    return *id;
  }

  // Declared first: spool's initializer uses it, and members are destroyed in reverse, so the
  // directory goes after the store.
  tempDir dir;
  std::string spool = dir.file("spool");
  std::unique_ptr<store::Store> st;
  int n = 0;
};

const std::string kPDF = "%PDF-1.7\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";

TEST(QueueTask, RecoversPurgesAndPrintsUntilStopped) {
  testing::LogCapture logs;
  fixture f;
  const int64_t p = f.printer();
  const base::Time now = base::TruncateSeconds(base::Now());
  const int64_t crashed = f.leftOver(p, "printing", now - 1min, kPDF);
  // 91 days old and already failed, so the purge is expected to take it, while the one-minute-old
  // job stays.
  const int64_t ancient = f.leftOver(p, "failed", now - 24h * 91, "");

  auto rend = rendererHolder::startRenderer(base::Context::Background());
  recordingBackends backends;
  auto [ctx, stopSignal] = base::WithCancel(base::Context::Background());
  auto t = queueTask::start(ctx, *f.st, f.spool, *rend, backends.Factory());
  ASSERT_TRUE(t) << t.error().Text();
  // Checked without polling, because start purges before it returns.
  EXPECT_TRUE(base::Is(base::ErrorOf(f.st->JobByID(ancient)), store::ErrNotFound));

  // The stop signal does not stop the queue: it prints while listeners drain.
  stopSignal();
  ASSERT_TRUE(eventually([&] { return f.st->JobByID(crashed)->State == "done"; }))
      << f.st->JobByID(crashed)->Error;
  // Exactly one entry: the recovered job was printed once, and its bytes were not converted.
  EXPECT_EQ(backends.Docs(), std::vector<std::string>{kPDF});
  EXPECT_EQ(f.st->JobByID(crashed)->Attempts, 2);

  auto idle = (*t)->q().Idle();
  ASSERT_TRUE(idle);
  (*t)->stop();
  (*t)->stop();
  rend->close();
}

// The injected start function fails at once, so the converter returns an error before it looks at
// the document, even though this PDF would need no conversion.
TEST(QueueTask, ConverterWaitsForTheRendererAndFailsWithItsStartError) {
  testing::LogCapture logs;
  fixture f;
  const int64_t p = f.printer();
  const int64_t id = f.leftOver(p, "pending", base::TruncateSeconds(base::Now()), kPDF);
  auto rend = rendererHolder::startRenderer(
      base::Context::Background(),
      [](const base::Context&) -> base::Result<std::shared_ptr<render::Renderer>> {
        return base::Fail(base::NewError("render: engine exited"));
      });
  recordingBackends backends;
  auto t = queueTask::start(base::Context::Background(), *f.st, f.spool, *rend, backends.Factory());
  ASSERT_TRUE(t);
  // Waits on the attempt count, since the state is "pending" both before and after the failed try.
  // The stop that follows joins the workers, so the row read next is settled.
  ASSERT_TRUE(eventually([&] { return f.st->JobByID(id)->Attempts == 2; }));
  (*t)->stop();
  auto j = f.st->JobByID(id);
  // Passing: tried again later, never printed.
  EXPECT_EQ(j->State, "pending");
  // The holder adds the first part to the injected error; the converter passes the whole on
  // unchanged.
  EXPECT_EQ(j->Error, "app: start PDF renderer: render: engine exited");
  EXPECT_TRUE(backends.Docs().empty());
}

TEST(QueueTask, RecoverFailureStopsTheStart) {
  fixture f;
  auto rend = rendererHolder::startRenderer(base::Context::Background());
  // Closing the store early makes Recover, the first step of start that can fail, return an error.
  // The fixture closes it a second time and ignores the result.
  ASSERT_TRUE(f.st->Close());
  auto t = queueTask::start(base::Context::Background(), *f.st, f.spool, *rend);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "app: recover jobs: store: database is closed");
  // The text alone would not show it: the store's error must stay recognizable through the "app:
  // recover jobs" wrapping.
  EXPECT_TRUE(base::Is(t.error(), store::ErrClosed));
  rend->close();
}

// Through the server's own backends and converter to a raw socket printer.
TEST(QueueTask, PrintsThroughTheRealRawBackend) {
  TW_REQUIRE_PROGRAM("socat");
  testing::LogCapture logs;
  fixture f;
  // Port 0 lets the system pick a free port. The listener is closed again so that socat can bind
  // the same number.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  const int64_t port = std::stoll(addr.substr(addr.rfind(':') + 1));
  const std::string out = f.dir.file("got");
  std::vector<std::string> argv = {
      "socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
      "OPEN:" + out + ",creat"};
  // posix_spawnp wants an array of mutable pointers ended by a null; they point into argv's
  // strings, which stay alive and unchanged through the call.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "socat", nullptr, nullptr, args.data(), environ), 0);
  // Ends and reaps socat also when an ASSERT leaves the test early. If socat has already exited,
  // its pid stays reserved until waitpid, so the signal cannot reach another process.
  struct stopSocat {
    pid_t pid;
    ~stopSocat() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{pid};
  // Wait until it listens, without connecting (it takes one connection only).
  ASSERT_TRUE(eventually([&] {
    // A probe that can bind means that socat is not there yet, so it is closed and tried again; a
    // failed bind means the port is taken.
    auto probe = net::Listen(addr);
    if (probe) (void)(*probe)->Close();
    return !probe;
  }));

  const int64_t p = f.printer("raw", "127.0.0.1", port);
  const int64_t id = f.leftOver(p, "pending", base::TruncateSeconds(base::Now()), kPDF);
  auto rend = rendererHolder::startRenderer(base::Context::Background());
  // No backends are handed in, so start uses the factory of its own environment.
  auto t = queueTask::start(base::Context::Background(), *f.st, f.spool, *rend);
  ASSERT_TRUE(t);
  ASSERT_TRUE(eventually([&] { return f.st->JobByID(id)->State == "done"; }))
      << f.st->JobByID(id)->Error;
  (*t)->stop();
  rend->close();
  // The job can be done before socat has written the last bytes to its file, so the content is
  // polled too.
  EXPECT_TRUE(eventually([&] { return readFile(out) == kPDF; }));
}

}  // namespace
}  // namespace tarnwick::app
