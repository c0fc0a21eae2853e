/*
 * Runs the release client against a local HTTPS test server whose certificate it is given as a
 * root, with a signing key made for the test. The fixture's start() must come before anything that
 * needs the server's address, since the port is chosen then; it also points the client at the
 * server and at that key. The tests then put files on the server, call Fetch or Download, and
 * compare the bytes, the error text and the folder contents with what the signed manifest allows.
 */
#include "internal/update/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"
#include "internal/update/test_release.h"
#include "internal/update/test_release_server.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;
using testing::Signer;

// The release executable's bytes. Its 3000 bytes are the size the signed manifest states, so one
// byte more gives the 3001 in the size refusals below.
const std::string kBinary(3000, 'b');

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_PRIVATE_NETWORK();
    TW_REQUIRE_PROGRAM("openssl");
    TW_REQUIRE_PROGRAM("python3");
  }
  // Starts the server with what the test put in place.
  void start() {
    // The CA and the base URL are read after the server is up, and the client is built from them;
    // a client set up earlier would not reach it.
    ASSERT_TRUE(srv.Start()) << srv.why();
    http::ClientOptions o;
    o.roots = http::TLSRoots::kPEM;
    o.rootsPEM = srv.CA();
    client.BaseURL = srv.Base();
    client.HTTP = http::Client(o);
    client.Keys = {key.Public()};
  }
  void publish(const std::string& channel, const std::string& body, const std::string& sig) {
    ASSERT_TRUE(srv.Put("/releases/" + channel + ".json", body));
    ASSERT_TRUE(srv.Put("/releases/" + channel + ".json.sig", sig));
  }
  // Call after start(): the artefact URL inside the manifest holds the server's port. The size and
  // hash come from kBinary.
  std::string manifest() {
    return FormatManifest(testing::MakeManifest("2.3.0", "stable", "linux-amd64",
                                                srv.URL("/files/tarnwick-2.3.0"), kBinary));
  }
  // Sorted because directory iteration has no fixed order, so a listing can be compared with a
  // literal vector.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir dir;
  // Declared after dir, which its initializer uses: members are built in this order and destroyed
  // in reverse, so the folder outlives the server.
  ReleaseServer srv{dir.Join("srv")};
  Signer key;
  Client client;
};

TEST_F(ClientTest, FetchVerifiesAndKeepsTheBytes) {
  start();
  std::string body = manifest();
  publish("stable", body, key.Sign(body));
  // The second pass drops the base's last character, so a base without its closing slash must lead
  // to the same manifest.
  for (std::string base : {srv.Base(), srv.Base().substr(0, srv.Base().size() - 1)}) {
    SCOPED_TRACE(base);
    client.BaseURL = base;
    auto s = client.Fetch(base::Context::Background(), "stable");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Body, body);
    EXPECT_EQ(s->Sig, key.Sign(body));
    EXPECT_EQ(s->Manifest.Version, "2.3.0");
  }
  // Checks the signature request in particular: a cached signature beside a newer manifest would
  // not match it.
  EXPECT_NE(srv.Requests().find("GET /releases/stable.json.sig cache-control=no-cache"),
            std::string::npos)
      << srv.Requests();
}

TEST_F(ClientTest, FetchRefusals) {
  // Same-server targets are relative: the port is chosen at start.
  srv.Redirect("/releases/beta.json", "/r1");
  srv.Redirect("/r1", "/r2");
  // The chain from beta.json is /r1, /r2, stable.json: three hops, one over the limit. Entering at
  // /r2 from /two/stable.json makes two, which is allowed.
  srv.Redirect("/r2", "/releases/stable.json");
  srv.Redirect("/two/stable.json", "/r2");
  srv.Redirect("/plain/stable.json", "http://127.0.0.1:1/releases/stable.json");
  start();
  std::string body = manifest();
  Signer other;
  // The signature is looked up under the client's base, not beside the redirect's target, so it
  // has to exist in /two/ as well.
  ASSERT_TRUE(srv.Put("/two/stable.json.sig", key.Sign(body)));
  // One byte over the manifest limit of 65536; the signature below is likewise one over its limit
  // of 1024.
  ASSERT_TRUE(srv.Put("/big/stable.json", std::string(65537, ' ')));
  ASSERT_TRUE(srv.Put("/bigsig/stable.json", body));
  ASSERT_TRUE(srv.Put("/bigsig/stable.json.sig", std::string(1025, 'A')));
  ASSERT_TRUE(srv.Put("/nosig/stable.json", body));
  ASSERT_TRUE(srv.Put("/other/stable.json", body));
  ASSERT_TRUE(srv.Put("/other/stable.json.sig", other.Sign(body)));
  // Padded with spaces to exactly 65536 bytes, which shows that the limit itself is still
  // accepted. JSON allows the trailing blanks, but the signature has to cover them.
  ASSERT_TRUE(srv.Put("/exact/stable.json", body + std::string(65536 - body.size(), ' ')));
  ASSERT_TRUE(
      srv.Put("/exact/stable.json.sig", key.Sign(body + std::string(65536 - body.size(), ' '))));
  publish("stable", body, key.Sign(body));

  // Two redirects are followed.
  client.BaseURL = srv.URL("/two/");
  auto two = client.Fetch(base::Context::Background(), "stable");
  EXPECT_TRUE(two) << two.error().Text();
  client.BaseURL = srv.URL("/exact/");
  auto exact = client.Fetch(base::Context::Background(), "stable");
  EXPECT_TRUE(exact) << exact.error().Text();

  struct Case {
    std::string base, channel, err;  // err: a part of the error text
  } cases[] = {
      {srv.Base(), "beta", "update: too many redirects"},
      {srv.URL("/plain/"), "stable",
       "update: refusing redirect to http://127.0.0.1:1/releases/stable.json"},
      {srv.URL("/big/"), "stable",
       "update: " + srv.URL("/big/stable.json") + " is larger than 65536 bytes"},
      {srv.URL("/bigsig/"), "stable",
       "update: " + srv.URL("/bigsig/stable.json.sig") + " is larger than 1024 bytes"},
      {srv.URL("/nosig/"), "stable",
       "update: GET " + srv.URL("/nosig/stable.json.sig") + ": 404 Not Found"},
      {srv.URL("/other/"), "stable", "update: manifest signature is not valid"},
      {srv.Base(), "Stable", "update: unknown channel \"Stable\""},
      {"http://127.0.0.1:1/releases/", "stable",
       "update: \"http://127.0.0.1:1/releases/stable.json\" is not an https URL"},
  };
  // The base is set anew for each case because the fixture's one client is shared. The error is
  // searched for a part, so text around it does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.channel);
    client.BaseURL = c.base;
    auto s = client.Fetch(base::Context::Background(), c.channel);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.err), std::string::npos) << s.error().Text();
  }
  EXPECT_EQ(srv.Requests().find("127.0.0.1:1"), std::string::npos);
}

TEST_F(ClientTest, DownloadVerifiesBeforeRename) {
  // Without a stated length the client can't refuse from the headers and has to count what
  // arrives. That is why /files/long expects another message than /files/bigger, though both send
  // 3001 bytes.
  srv.NoLength("/files/long");
  start();
  ASSERT_TRUE(srv.Put("/files/good", kBinary));
  ASSERT_TRUE(srv.Put("/files/bigger", kBinary + "x"));
  ASSERT_TRUE(srv.Put("/files/long", kBinary + "x"));
  // One byte changed and the length kept, so the size check passes and the hash has to catch it.
  std::string other = kBinary;
  other[10] = 'c';
  ASSERT_TRUE(srv.Put("/files/corrupt", other));
  std::string out = dir.Join("out");
  fs::create_directories(out);
  std::string dst = out + "/tarnwick-2.3.0";
  Artefact a{srv.URL("/files/good"), testing::SHA256Hex(kBinary),
             static_cast<int64_t>(kBinary.size())};

  ASSERT_TRUE(client.Download(base::Context::Background(), a, dst));
  EXPECT_EQ(*base::io::ReadFile(dst), kBinary);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(out), std::vector<std::string>{"tarnwick-2.3.0"});

  // Replaces the good download with a marker, so that a refused download which touched dst would
  // show.
  ASSERT_TRUE(base::io::WriteFile(dst, "kept"));
  struct Case {
    std::string path, err;
  } cases[] = {
      {"/files/bigger",
       fmt::format("update: binary does not match the signed manifest: server sends {} bytes, "
                   "want {}",
                   kBinary.size() + 1, kBinary.size())},
      {"/files/long", fmt::format("update: binary does not match the signed manifest: {} bytes, "
                                  "want {}",
                                  kBinary.size() + 1, kBinary.size())},
      {"/files/corrupt", "update: binary does not match the signed manifest: sha256 "},
      {"/files/missing", "update: GET " + srv.URL("/files/missing") + ": 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the URL differs from the good artefact; the expected size and hash stay those of
    // kBinary.
    Artefact bad = a;
    bad.URL = srv.URL(c.path);
    auto r = client.Download(base::Context::Background(), bad, dst);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
    EXPECT_EQ(*base::io::ReadFile(dst), "kept");
    // The temporary file must be gone after a refusal too, leaving dst alone in the folder.
    EXPECT_EQ(entries(out), std::vector<std::string>{"tarnwick-2.3.0"});
  }
}

}  // namespace
}  // namespace tarnwick::update
