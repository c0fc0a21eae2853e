// The lockout of the real executable's public side, inside a private network
// namespace: the phones of one shop share an address, keep asking for
// printers they may no longer use, and must never lock each other out;
// guessed keys still do, and a flood of them writes a few log lines, not one
// a request. ipptool and curl are the phones, ippeveprinter the printer.
// On the admin side a guest guessing the owner's name never locks out the
// owner's browser; curl is both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cmd/tarnwick/test_admin.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/devices/service.h"
#include "internal/model/test_printer.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.4 Mobile/15E148 Safari/604.1";

std::string base() { return "https://127.0.0.1:" + std::to_string(kPublicPort); }

// The shop as the store holds it before serve starts.
struct Shop {
  std::string limitedKey;  // may print to office only
  std::string revokedKey;
  std::string newPhoneCode;  // another phone's enrollment link, not yet opened
};

Shop makeShop(const std::string& data, const std::string& printerURI) {
  fs::create_directories(data);
  Shop s;
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return s;
  auto add = [&](const std::string& slug, bool enabled) -> int64_t {
    model::Printer p = model::TestIPPPrinter(slug, printerURI);
    p.Enabled = enabled;
    auto id = (*st)->UpsertPrinter(p);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  };
  int64_t office = add("office", true);
  add("lab", true);
  add("off", false);
  // Renamed by the owner: its old slug names nothing now.
  int64_t front = add("front", true);
  model::Printer renamed = model::TestIPPPrinter("front-desk", printerURI);
  renamed.ID = front;
  EXPECT_TRUE((*st)->UpsertPrinter(renamed));
  devices::Service devs{st->get(), nullptr};
  auto limited = devs.Enroll("Anna's iPhone", {office});
  auto revoked = devs.Enroll("Old iPad", {});
  auto fresh = devs.Enroll("", {});
  EXPECT_TRUE(limited && revoked && fresh);
  if (!limited || !revoked || !fresh) return s;
  EXPECT_TRUE((*st)->RevokeDevice(revoked->id, base::Now()));
  s.limitedKey = limited->key;
  s.revokedKey = revoked->key;
  s.newPhoneCode = fresh->code;
  return s;
}

// Posts the IPP request in file to each path over one kept-alive connection
// from address from; the status codes, one a line.
std::string postAll(const std::string& from, const std::string& file,
                    const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {"curl",
                                   "-sk",
                                   "--interface",
                                   from,
                                   "-H",
                                   "Content-Type: application/ipp",
                                   "--data-binary",
                                   "@" + file,
                                   "-w",
                                   "%{http_code}\n"};
  for (const auto& p : paths) {
    argv.push_back("-o");
    argv.push_back("/dev/null");
    argv.push_back(base() + p);
  }
  return testutil::RunProcessStdout(argv, 60s).out;
}

std::string repeated(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += line + "\n";
  return out;
}

// ipptool prints the document to the printer at path, as a phone does.
testutil::ProcessResult print(const std::string& path, const std::string& pdf) {
  return testutil::RunProcess({"ipptool", "-tv", "-T", "30", "-f", pdf,
                               "ipps://127.0.0.1:" + std::to_string(kPublicPort) + path,
                               "/usr/share/cups/ipptool/print-job.test"},
                              "", 90s);
}

// The lines of the log that are not debug lines, from offset on.
std::vector<std::string> loggedSince(const std::string& log, size_t offset) {
  std::vector<std::string> out;
  for (auto& l : linesWith(log.substr(std::min(offset, log.size())), "level="))
    if (l.find("level=DEBUG") == std::string::npos) out.push_back(l);
  return out;
}

class ServeLockoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_PRIVATE_NETWORK();
    for (const char* prog :
         {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "curl", "gs"})
      TW_REQUIRE_PROGRAM(prog);
    dnssd_.emplace(dir_.Join("dnssd"));
    ASSERT_TRUE(dnssd_->ok()) << dnssd_->error();
    eve_.emplace(dir_.Join("eve"), testutil::FreePort(), "application/pdf", "Eve",
                 std::vector<std::string>{"-c", "/bin/true"});
    ASSERT_TRUE(eve_->ok());
    shop_ = makeShop(dir_.Join("data"), eve_->uri());
    ASSERT_FALSE(shop_.limitedKey.empty());
    srv_.emplace(dir_.path(),
                 std::vector<std::string>{"--admin-addr", adminArg(testutil::FreePort()),
                                          "--http-addr", "127.0.0.1:0"});
    ASSERT_TRUE(srv_->WaitFor("msg=\"app: public listener up\"")) << srv_->Log();
    ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
    gpa_ = dir_.Join("gpa.ipp");
    std::ofstream(gpa_, std::ios::binary) << ippRequest(0x000b, "ipps://127.0.0.1/p/x/office");
  }

  testutil::TempDir dir_{"tw-lockout"};
  std::optional<testutil::DNSSD> dnssd_;
  std::optional<testutil::EvePrinter> eve_;
  Shop shop_;
  std::optional<ServeProcess> srv_;
  std::string gpa_;  // a Get-Printer-Attributes request
};

TEST_F(ServeLockoutTest, ThePhonesOfOneAddressNeverLockEachOtherOut) {
  struct Case {
    std::string name, key, slug;
  };
  const std::vector<Case> cases = {
      {"a disabled printer", shop_.limitedKey, "off"},
      {"a renamed printer's old slug", shop_.limitedKey, "front"},
      {"a printer outside the phone's list", shop_.limitedKey, "lab"},
      {"a revoked phone", shop_.revokedKey, "office"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths(50, "/p/" + c.key + "/" + c.slug);
    EXPECT_EQ(postAll("127.0.0.1", gpa_, paths), repeated("404", 50));
    // The phone's own printer still answers it.
    EXPECT_EQ(postAll("127.0.0.1", gpa_, {"/p/" + shop_.limitedKey + "/office"}), "200\n")
        << srv_->Log();
  }
  EXPECT_EQ(srv_->Log().find("ipp: blocked client refused"), std::string::npos) << srv_->Log();

  // The phone prints, and another phone behind the same address enrolls
  // and prints.
  std::string pdf = onePagePDF(dir_.path(), "shop");
  auto first = print("/p/" + shop_.limitedKey + "/office", pdf);
  EXPECT_EQ(first.exitCode, 0) << first.out << srv_->Log();
  std::string profile = dir_.Join("profile");
  auto got = testutil::RunProcessStdout({"curl", "-sk", "--interface", "127.0.0.1", "-A", kIPhone,
                                         "-o", profile, "-w", "%{http_code}",
                                         base() + "/enroll/" + shop_.newPhoneCode});
  ASSERT_EQ(got.out, "200") << srv_->Log();
  std::smatch m;
  std::string text = testutil::ReadFile(profile);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("/p/([A-Za-z0-9_-]{43})/office"))) << text;
  auto second = print("/p/" + m[1].str() + "/office", pdf);
  EXPECT_EQ(second.exitCode, 0) << second.out << srv_->Log();
  EXPECT_TRUE(eve_->WaitForDocuments(2, 60s)) << srv_->Log();
}

TEST_F(ServeLockoutTest, GuessedKeysStillBlockTheirAddressAndOnlyIt) {
  std::vector<std::string> guesses;
  for (int i = 0; i < 10; i++) guesses.push_back("/p/" + devices::NewSecret().text + "/office");
  EXPECT_EQ(postAll("127.0.0.9", gpa_, guesses), repeated("404", 10));
  const std::string good = "/p/" + shop_.limitedKey + "/office";
  EXPECT_EQ(postAll("127.0.0.9", gpa_, {good}), "404\n") << "blocked, even with a good key";
  EXPECT_EQ(postAll("127.0.0.1", gpa_, {good}), "200\n") << srv_->Log();
  auto blocked = linesWith(srv_->Log(), "msg=\"ipp: blocked client refused\"");
  ASSERT_EQ(blocked.size(), 1u) << srv_->Log();
  EXPECT_NE(blocked[0].find("client=127.0.0.9"), std::string::npos) << blocked[0];
}

// Wrong keys from 60 addresses, as an attack from many hosts sends them: the
// log gains a line a minute for each kind of refusal, not one a request.
TEST_F(ServeLockoutTest, AFloodOfWrongKeysWritesAFewLines) {
  size_t before = srv_->Log().size();
  std::string script;
  for (int a = 1; a <= 60; a++) {
    std::string from = "127.0.1." + std::to_string(a);
    script += "( end=$(($(date +%s)+3)); while [ $(date +%s) -lt $end ]; do curl -sk --interface " +
              from + " -H 'Content-Type: application/ipp' --data-binary @" + gpa_ + " -o /dev/null";
    for (int i = 0; i < 20; i++)
      script += " " + base() + "/p/wrong" + std::to_string(i) + "/office";
    script += "; done ) &\n";
  }
  script += "wait\n";
  auto r = testutil::RunProcess({"sh", "-c", script}, "", 120s);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string log = srv_->Log();
  auto lines = loggedSince(log, before);
  std::string shown;
  for (const auto& l : lines) shown += l + "\n";
  EXPECT_LE(lines.size(), 30u) << shown;
  // Both kinds were logged.
  EXPECT_FALSE(linesWith(shown, "msg=\"ipp: access denied\"").empty()) << shown;
  EXPECT_FALSE(linesWith(shown, "msg=\"ipp: blocked client refused\"").empty()) << shown;
  // A phone of the shop is still served.
  EXPECT_EQ(postAll("127.0.0.1", gpa_, {"/p/" + shop_.limitedKey + "/office"}), "200\n");
}

// A guest on the shop's network keeps guessing the owner's name from
// another address: that address and every stranger stay locked out, the
// browser the owner signed in with before does not, neither to sign in nor
// to change the password; the guest's refused attempts write a few lines.
TEST(ServeAdminLockout, AGuestGuessingTheOwnersNameNeverLocksOutTheOwnersBrowser) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-admin-lockout");
  int admin = testutil::FreePort();
  ASSERT_NO_FATAL_FAILURE(SeedAdmin(dir.Join("data"), {{"lang", "en"}}));
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();

  AdminClient owner(dir.path(), admin, "owner.jar", "127.0.0.2");
  ASSERT_TRUE(owner.SignIn()) << srv.Log();
  ASSERT_EQ(owner.Post("/logout", {}), 303);
  AdminClient guest(dir.path(), admin, "guest.jar", "127.0.0.3");
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(guest.Login("admin", "guess " + std::to_string(i)), i < 5 ? 401 : 429);
  }
  EXPECT_EQ(guest.Login("admin", kPassword), 429);
  AdminClient stranger(dir.path(), admin, "stranger.jar", "127.0.0.4");
  EXPECT_EQ(stranger.Login("admin", kPassword), 429);

  // The guest goes on over 8 kept-alive connections for 5 s: a few lines
  // in the log, not one an attempt.
  std::string jar = dir.Join("guest.jar");
  auto form = testutil::RunProcessStdout({"curl", "-sS", "-b", jar, "-c", jar, "--interface",
                                          "127.0.0.3", "http://" + adminArg(admin) + "/login"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(form.out, m, std::regex(R"re(name="csrf" value="([^"]+)")re")))
      << form.out;
  size_t before = srv.Log().size();
  std::string script;
  for (int c = 0; c < 8; c++) {
    script += "( end=$(($(date +%s)+5)); while [ $(date +%s) -lt $end ]; do curl -s -b " + jar +
              " --interface 127.0.0.3 --data-urlencode username=admin --data-urlencode "
              "password=guess --data-urlencode csrf=" +
              m[1].str() + " -o /dev/null -w '%{http_code}\\n'";
    for (int i = 0; i < 50; i++) script += " http://" + adminArg(admin) + "/login";
    script += "; done ) &\n";
  }
  script += "wait\n";
  auto flood = testutil::RunProcessStdout({"sh", "-c", script}, 60s);
  EXPECT_GT(linesWith(flood.out, "429").size(), 400u) << "the guest's attempts did not come";
  EXPECT_TRUE(linesWith(flood.out, "401").empty());
  std::vector<std::string> logged;
  for (const auto& l : linesWith(srv.Log().substr(before), "level="))
    if (l.find("level=DEBUG") == std::string::npos) logged.push_back(l);
  EXPECT_LE(logged.size(), 12u) << srv.Log().substr(before);
  EXPECT_FALSE(linesWith(srv.Log(), "msg=\"admin: login while locked\"").empty());

  // The owner's browser signs in and changes the password during the lock.
  ASSERT_TRUE(owner.SignIn()) << srv.Log();
  EXPECT_EQ(
      owner.Post("/settings/password", {"current=" + std::string(kPassword),
                                        "password=another horse 2", "password2=another horse 2"}),
      303)
      << srv.Log();
  EXPECT_NE(owner.Get("/settings").find("name=\"csrf\""), std::string::npos);
  EXPECT_EQ(linesWith(srv.Log(), "msg=\"admin: login\" user=admin client=127.0.0.2").size(), 2u)
      << srv.Log();
  EXPECT_EQ(linesWith(srv.Log(), "msg=\"admin: password changed\" user=admin").size(), 1u)
      << srv.Log();
}

}  // namespace
}  // namespace tarnwick::cmd
