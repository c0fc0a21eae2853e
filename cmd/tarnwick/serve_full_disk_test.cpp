// The real executable's serve command on a data folder whose disk is full
// to the last byte (a small tmpfs of the test's own), inside a private
// network and mount namespace: a start under the service manager, whose
// log file cannot be written, and an Odoo job in flight when serve is
// killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/tarnwick/test_serve.h"
#include "internal/model/job.h"
#include "internal/odoo/test_agent.h"
#include "internal/store/store.h"
#include "internal/testutil/small_disk.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> serveArgs(int adminPort) {
  return {"--admin-addr", adminArg(adminPort), "--http-addr", "127.0.0.1:0"};
}

// Makes the store in data (dir's data) with a first start and stop of
// serve (its logs in dir), as a server that ran on the disk before it
// filled leaves it: the database and the reserve beside it.
void firstStart(const std::string& dir, const std::string& data) {
  ServeProcess first(dir, serveArgs(testutil::FreePort()), {}, "first.log");
  ASSERT_TRUE(first.WaitFor("msg=\"tarnwick: serving\"", 60s)) << first.Log();
  ASSERT_NE(first.proc().Signal(SIGTERM, 20s), -1) << first.Log();
  ASSERT_TRUE(fs::exists(data + "/tarnwick.db-reserve"));
}

// serve as the service manager starts it: the child of the first process
// of a process namespace of its own (its parent is process 1), with an
// invocation id, its log file in the logs folder under programData, and
// its standard error (the journal) in journal.
testutil::Process asService(const std::string& data, const std::string& programData, int adminPort,
                            const std::string& journal) {
  std::string cmd = "\"$0\" serve";
  for (const std::string& a : std::vector<std::string>{
           "--data", data, "--admin-addr", adminArg(adminPort), "--http-addr", "127.0.0.1:0"})
    cmd += " '" + a + "'";
  cmd += "; echo \"serve exited $?\"";
  return testutil::Process(
      {"unshare", "--pid", "--fork", "--kill-child=SIGKILL", "sh", "-c", cmd, TW_TARNWICK_EXE},
      journal,
      {"INVOCATION_ID=0123456789abcdef", "TARNWICK_PROGRAMDATA=" + programData,
       "TARNWICK_LOG=debug"});
}

// A start under the service manager on a disk full to the last byte: the
// log file takes nothing, so the journal hears why and every line after;
// the start goes on, with the reserve beside the database as the room to
// open it, or without one by waiting until the disk has room.
TEST(ServeFullDisk, AServiceStartSaysWhyInTheJournalAndDoesNotStop) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  TW_REQUIRE_PROGRAM("unshare");
  for (bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "the reserve beside the database" : "no reserve left");
    testutil::TempDir dir("tw-serve-full");
    // The data folder is the disk.
    testutil::SmallDisk disk(dir.Join("data"));
    ASSERT_TRUE(disk.ok());
    const std::string data = disk.path();
    const std::string programData = data + "/pd";
    firstStart(dir.path(), data);
    fs::create_directories(programData + "/tarnwick/logs");
    if (!reserve) fs::remove(data + "/tarnwick.db-reserve");
    disk.Fill();

    const int admin = testutil::FreePort();
    const std::string journal = dir.Join("journal.log");
    testutil::Process srv = asService(data, programData, admin, journal);
    // Once there is room again (the reserve given back makes some) the
    // lines go to the file again.
    const std::string logFile = programData + "/tarnwick/logs/tarnwick.log";
    auto said = [&](const std::string& what) {
      return (readFile(journal) + readFile(logFile)).find(what) != std::string::npos;
    };
    const std::string why =
        "level=ERROR msg=\"tarnwick: cannot write the log file; its lines go to standard error\" "
        "file=" +
        programData + "/tarnwick/logs/tarnwick.log err=\"write ";
    ASSERT_TRUE(waitUntil([&] { return said(why) || !srv.Running(); }, 30s)) << readFile(journal);
    EXPECT_NE(readFile(journal).find(why), std::string::npos) << readFile(journal);
    if (!reserve) {
      ASSERT_TRUE(waitUntil(
          [&] { return said("msg=\"app: open store: the disk is full; trying again\""); }, 30s))
          << readFile(journal);
      std::this_thread::sleep_for(3s);
      EXPECT_TRUE(srv.Running()) << "a full disk stopped the start\n" << readFile(journal);
      EXPECT_FALSE(said("msg=\"tarnwick: serving\"")) << readFile(journal);
      disk.Free();
    }
    ASSERT_TRUE(waitUntil([&] { return said("msg=\"tarnwick: serving\"") || !srv.Running(); }, 60s))
        << readFile(journal);
    EXPECT_TRUE(said("msg=\"tarnwick: serving\"")) << readFile(journal);
    EXPECT_TRUE(testutil::WaitForPort(admin, 10s)) << "the admin site answers";
    EXPECT_TRUE(srv.Running()) << readFile(journal);
    EXPECT_FALSE(said("serve failed")) << readFile(journal);
    EXPECT_FALSE(said("serve exited")) << readFile(journal);
    srv.Signal(SIGKILL, 20s);
  }
}

// A raw label printer whose first connections wait unread until the test
// lets it take them (a printer busy with a long label): what the sender
// wrote stays in the sockets' buffers. Then it takes every connection, and
// keeps what each brought in conn-<n> in out. A label cut short is never
// printed (a ZPL label prints at its end).
testutil::Process heldRawPrinter(int port, const std::string& out, const std::string& letGo) {
  const std::string script = R"py(
import os, socket, sys, time
port, out, let_go = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("127.0.0.1", port))
s.listen(16)
while not os.path.exists(let_go):
    time.sleep(0.05)
n = 0
while True:
    c, _ = s.accept()
    n += 1
    got = []
    try:
        while True:
            b = c.recv(1 << 16)
            if not b:
                break
            got.append(b)
    except OSError:
        pass
    c.close()
    tmp = os.path.join(out, ".conn")
    with open(tmp, "wb") as f:
        f.write(b"".join(got))
    os.rename(tmp, os.path.join(out, "conn-%d" % n))
)py";
  return testutil::Process({"python3", "-c", script, std::to_string(port), out, letGo});
}

// The copies of doc a printer kept whole (conn-<n> files equal to doc).
int wholeCopies(const std::string& out, const std::string& doc) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out, ec))
    if (e.path().filename().string().starts_with("conn-") &&
        testutil::ReadFile(e.path().string()) == doc)
      n++;
  return n;
}

// An Odoo label in flight to a raw printer (the row made, the document
// spooled, part of it in the sockets' buffers) when the disk fills to its
// last byte and serve is killed. The start after the kill, on the full
// disk, ends the interrupted row with its reason (with the store's
// reserve) and serves; Odoo, offering the job again, has it left for later
// while the disk is full, and once it has room printed once, and hears once
// that it printed.
TEST(ServeFullDisk, AnOdooJobInFlightWhenServeIsKilledPrintsOnceAndIsReportedOnce) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("python3");
  testutil::TempDir dir("tw-serve-full-odoo");
  // The data folder is the disk.
  testutil::SmallDisk disk(dir.Join("data"), "32m");
  ASSERT_TRUE(disk.ok());
  const std::string data = disk.path();
  odoo::testing::Agent agent(dir.path());
  ASSERT_TRUE(agent.ok());
  const int port = testutil::FreePort();
  const std::string out = dir.Join("printer");
  const std::string letGo = dir.Join("let-go");
  fs::create_directories(out);
  testutil::Process printer = heldRawPrinter(port, out, letGo);
  ASSERT_TRUE(testutil::WaitForPort(port)) << "the printer did not listen";
  fs::create_directories(data);
  {
    auto st = store::Open(data + "/tarnwick.db");
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->UpsertOdooLink(odoo::testing::LinkTo(agent.url())));
  }
  // Larger than what the sockets between serve and the printer hold.
  const std::string label = "^XA^FO50,50^FD" + std::string(6 << 20, 'L') + "^FS^XZ\n";
  agent.SetJobs(nlohmann::json::array({odoo::testing::RawJob(9, "127.0.0.1", port, label)}));
  auto rows = [&] {
    std::vector<model::Job> got;
    auto st = store::Open(data + "/tarnwick.db");
    if (!st) return got;
    if (auto all = (*st)->ListJobs(20))
      for (auto& j : *all)
        if (j.OdooJobID == 9) got.push_back(j);
    return got;
  };

  ServeProcess before(dir.path(), serveArgs(testutil::FreePort()), {}, "before.log");
  ASSERT_TRUE(waitUntil(
      [&] {
        auto r = rows();
        return r.size() == 1 && r[0].State == "printing" && !r[0].SpoolPath.empty();
      },
      60s))
      << before.Log();
  std::this_thread::sleep_for(1s);  // the send fills the sockets' buffers
  ASSERT_TRUE(before.proc().Running()) << before.Log();
  disk.Fill();
  ASSERT_NE(before.proc().Signal(SIGKILL, 20s), -1) << before.Log();
  EXPECT_TRUE(agent.Results().empty()) << agent.State().dump();
  std::ofstream(letGo) << "go";

  ServeProcess after(dir.path(), serveArgs(testutil::FreePort()), {}, "after.log");
  ASSERT_TRUE(after.WaitFor("msg=\"tarnwick: serving\"", 60s)) << after.Log();
  // Offered again while the disk is still too full for its document: left
  // for a later poll, never reported failed.
  ASSERT_TRUE(after.WaitFor("msg=\"odoo: job left for later\" job=9", 30s)) << after.Log();
  EXPECT_TRUE(agent.Results().empty()) << agent.State().dump();
  disk.Free();
  ASSERT_TRUE(waitUntil([&] { return !agent.Results().empty(); }, 60s))
      << after.Log() << agent.State().dump();
  auto results = agent.Results();
  ASSERT_EQ(results.size(), 1u) << results.dump();
  EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
  // A few more polls: nothing more is reported or printed.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(agent.Results().size(), 1u) << "reported once";
  EXPECT_EQ(wholeCopies(out, label), 1) << "printed once";
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].State, "done") << all[0].Error;
  EXPECT_EQ(all[1].State, "failed");
  EXPECT_EQ(all[1].Error, "interrupted: the server stopped while printing");
  EXPECT_TRUE(all[1].DoneAt) << "the kill's row ended whole";
  EXPECT_NE(after.proc().Signal(SIGTERM, 20s), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
