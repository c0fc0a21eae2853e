// The server's supervision of the pollers with the real poller: saving a
// link restarts its poller, and a stop during a poll drains in time without
// reporting anything twice. In a private network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/app/server.h"
#include "internal/odoo/test_agent.h"
#include "internal/testutil/log_capture.h"

namespace tarnwick::odoo {
namespace {

namespace tu = testutil;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Polls pred every 100 ms, so pred runs many times and must be harmless to repeat. The check after
// the loop counts a condition that came true during the last sleep, and it gives pred one run even
// with a limit of zero.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(OdooSupervision, SavingALinkRestartsItsPollerAndAStopDrains) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("python3");
  TW_REQUIRE_PROGRAM("socat");
  tu::LogCapture logs;
  tu::TempDir h("odoo-serve");
  testing::Agent agent(h.path());
  ASSERT_TRUE(agent.ok());
  testing::RawPrinter labels(h.path(), "labels");
  ASSERT_TRUE(labels.ok);

  const std::string data = h.Join("data");
  std::filesystem::create_directories(data);
  auto s = store::Open(data + "/tarnwick.db");
  ASSERT_TRUE(s);
  std::unique_ptr<store::Store> st = std::move(*s);
  ASSERT_TRUE(st->SetSetting("public_port", std::to_string(tu::FreePort())));
  model::Printer p;
  p.Slug = "labels";
  p.Name = "Labels";
  p.Kind = "raw";
  p.Host = "127.0.0.1";
  p.Port = labels.port;
  p.Language = "zpl";
  p.Site = "main";
  p.Enabled = true;
  ASSERT_TRUE(st->UpsertPrinter(p));
  model::OdooLink link;
  link.Name = "HQ";
  link.URL = agent.url();
  // The agent refuses this token, so the stored error seen below proves that a poller was already
  // running with the old link before the new one is saved.
  link.Token = "not-the-token";
  link.Site = "main";
  link.Enabled = true;
  link.ID = *st->UpsertOdooLink(link);
  // Reads the link afresh from the store on each call, because that is where the poller's
  // LastError and LastOK show up. A failed or empty listing gives a default link, so a waiting
  // predicate simply tries again.
  auto linkNow = [&] {
    auto links = st->ListOdooLinks();
    return links && !links->empty() ? (*links)[0] : model::OdooLink{};
  };

  app::Options opts;
  // Port 0 lets the system pick a free port for each listener.
  opts.AdminAddr = "127.0.0.1:0";
  opts.HTTPAddr = "127.0.0.1:0";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  app::server srv(data, opts, ctx);
  // The runner thread writes result, so it may be read only after the join below.
  base::Status result;
  std::thread runner([&] { result = srv.run(); });

  EXPECT_TRUE(eventually([&] { return linkNow().LastError == "token refused"; }))
      << linkNow().LastError;

  // The administrator puts the right token in and saves.
  const std::string label = "^XA^FDsaved^FS^XZ";
  agent.SetJobs(json::array({testing::Job(1, "zpl", "Labels", label)}));
  // Starts from the stored row, not the copy made above, so the save changes the token and keeps
  // the ID and whatever else was recorded since.
  link = linkNow();
  link.Token = testing::kToken;
  ASSERT_TRUE(st->UpsertOdooLink(link));
  // Called from the test's thread while run() is still busy in the other one; the restart is then
  // seen through the agent, the printer and the log.
  srv.onOdooChanged();
  EXPECT_TRUE(eventually([&] { return agent.Results().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return labels.Received() == label; })) << labels.Received();
  EXPECT_EQ(agent.Results()[0]["ok"], true);
  // Both halves matter: an empty LastError could also come from the default link of a failed read,
  // while a filled LastOK needs a recorded success.
  EXPECT_TRUE(eventually([&] { return linkNow().LastError.empty() && !linkNow().LastOK.empty(); }));
  EXPECT_EQ(logs->With("app: Odoo links changed; restarting the pollers").size(), 1u);

  // Stopped while a poll hangs: the poller ends at once, the server in time.
  agent.Misbehave("/print_agent/poll", "hang", -1, 60);
  // Counted after the hang is set up, so waiting for a higher count means that the cancel below
  // arrives with a new poll under way.
  const size_t polls = agent.Calls("/print_agent/poll").size();
  ASSERT_TRUE(eventually([&] { return agent.Calls("/print_agent/poll").size() > polls; }));
  auto start = std::chrono::steady_clock::now();
  cancel();
  // The join makes the elapsed time cover the whole drain, and the counts after it are taken when
  // the server can no longer report or print.
  runner.join();
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(agent.Results().size(), 1u) << "nothing reported twice";
  EXPECT_EQ(labels.Received(), label) << "nothing printed twice";
}

}  // namespace
}  // namespace tarnwick::odoo
