// The update and verify-release commands against the real executables (the
// test builds that trust the test release key) and a local HTTPS release
// service, in a private network namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"
#include "internal/update/handoff.h"
#include "internal/update/test_release.h"
#include "internal/update/test_release_server.h"
#include "internal/update/verify.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;
using testing::Signer;

const std::string kTestKeys = TW_TARNWICK_TESTKEYS_EXE;
// The cases that run this executable expect "manifest signature is not valid", because the test
// key that signs the manifests is not one it accepts.
const std::string kProduct = TW_TARNWICK_EXE;

// A file that cannot be read gives the same empty string as an empty file. Where that would hide a
// failure, the caller must check first, as TestBuildTrustsNoReleaseKey does before it searches the
// bytes.
std::string read(const std::string& p) {
  auto r = base::io::ReadFile(p);
  return r ? *r : "";
}

// Each test gets a fresh folder, release service and installed copy of the executable. Tests put a
// manifest on the service with publish(), run the command with update(), then look at the exit
// code, the output and what entries() finds in the data folder.
class UpdateCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the service started below and the bind mount over the system's CA file are
    // meant for this namespace and not for the machine.
    TW_PRIVATE_NETWORK();
    TW_REQUIRE_PROGRAM("openssl");
    TW_REQUIRE_PROGRAM("python3");
    key = std::make_unique<Signer>(Signer::TestKey());
    ASSERT_TRUE(key->ok());
    // Registered before the service starts. Nothing needs to listen at the plain http address,
    // since the redirect case expects the command to refuse the address itself and not to report a
    // failed connection.
    srv.Redirect("/plain", "http://127.0.0.1:1/files/good");
    ASSERT_TRUE(srv.Start()) << srv.why();
    // This namespace's system roots are the test CA's.
    ASSERT_EQ(::mount(srv.CAPath().c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
                      nullptr),
              0);
    programs = dir.Join("opt");
    data = dir.Join("data");
    fs::create_directories(programs + "/tarnwick");
    fs::create_directories(data);
    bin = programs + "/tarnwick/tarnwick";
    // A copy, so that an update that did swap the executable would change this file and not the
    // build's own. RefusalsLeaveNothingBehind relies on this when it compares the hash before and
    // after.
    fs::copy_file(kTestKeys, bin);
    ::chmod(bin.c_str(), 0755);
    ::setenv("TARNWICK_PROGRAMFILES", programs.c_str(), 1);
    ::setenv("TARNWICK_PROGRAMDATA", dir.Join("pd").c_str(), 1);
    ::setenv("TARNWICK_SYSTEMDIR", dir.Join("nosystem").c_str(), 1);
  }

  // Replaces whatever release the channel had, so a loop can publish one case after another. The
  // channel argument chooses the address and is independent of the channel written in the
  // manifest. A null signer means the fixture's trusted key. A failed ASSERT here returns from
  // this helper but does not end the calling test.
  void publish(const Manifest& m, const std::string& channel = "stable",
               const Signer* signer = nullptr) {
    // The same string is served and signed. The signature covers exact bytes, so formatting the
    // manifest a second time for signing would risk a mismatch.
    std::string body = FormatManifest(m);
    ASSERT_TRUE(srv.Put("/releases/" + channel + ".json", body));
    ASSERT_TRUE(
        srv.Put("/releases/" + channel + ".json.sig", (signer ? signer : key.get())->Sign(body)));
  }
  testutil::ProcessResult update(std::vector<std::string> args) {
    // The case's arguments go last, after the fixed ones. Without a --channel among them the
    // command reads the stable channel.
    std::vector<std::string> argv{bin, "update", "--data", data, "--update-url", srv.Base()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProcess(argv);
  }
  // Lists the files below d as sorted relative paths; sorting is needed because directory
  // iteration has no set order. Folders are left out, so an empty folder made by a command does
  // not count as left behind. A d that cannot be opened gives an empty list through ec instead of
  // an exception.
  std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(d, ec))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), d).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before srv, whose initializer calls dir.Join. Members are destroyed in
  // reverse order, so the service also goes before its folder does.
  testutil::TempDir dir;
  ReleaseServer srv{dir.Join("srv")};
  std::unique_ptr<Signer> key;
  std::string programs, data, bin;
};

TEST_F(UpdateCmdTest, VerifyReleaseIsOfflineAndStrict) {
  TW_REQUIRE_PROGRAM("strace");
  std::string binary = "#!/bin/sh\nexit 0\n";
  std::string file = dir.Join("tarnwick-2.4.0");
  ASSERT_TRUE(base::io::WriteFile(file, binary));
  std::string body = FormatManifest(
      testing::MakeManifest("2.4.0", "stable", "linux-amd64", "https://dl.test/t", binary));
  std::string manifest = dir.Join("stable.json"), sig = dir.Join("stable.json.sig");
  ASSERT_TRUE(base::io::WriteFile(manifest, body));
  ASSERT_TRUE(base::io::WriteFile(sig, key->Sign(body)));
  // Shared by the runs below, which put an executable in front and add their own flags at the end.
  std::vector<std::string> args{"verify-release", "--manifest",  manifest, "--sig", sig,
                                "--artefact",     "linux-amd64", "--file", file};

  std::string trace = dir.Join("trace");
  // -f follows child processes and threads, -qq drops strace's own attach and exit messages, and
  // -o keeps the trace out of r.out, which is compared exactly. What remains in the file is
  // network system calls, so an empty trace means that none were made.
  std::vector<std::string> traced{"strace",        "-f", "-qq", "-e",
                                  "trace=network", "-o", trace, kTestKeys};
  traced.insert(traced.end(), args.begin(), args.end());
  auto r = testutil::RunProcess(traced);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out,
            "verified: tarnwick 2.4.0 (channel stable, linux-amd64), signed by a Tarnwick release "
            "key\n");
  EXPECT_EQ(read(trace), "") << "verify-release used the network";

  struct Case {
    std::string exe;
    std::vector<std::string> extra;
    int code;
    std::string out;
  } cases[] = {
      {kProduct,
       {},
       1,
       "tarnwick: verify-release: update: manifest signature is not valid; do not install this "
       "download\n"},
      {kTestKeys,
       {"--version", "2.3.0"},
       1,
       "tarnwick: verify-release: update: not the release asked for: the stable release is "
       "2.4.0, not 2.3.0; do not install this download\n"},
      {kTestKeys,
       {"--channel", "beta"},
       1,
       "tarnwick: verify-release: update: not the release asked for: manifest is for channel "
       "\"stable\", not \"beta\"; do not install this download\n"},
  };
  // The manifest, signature and file are the good ones from above in each case, so the refusal
  // comes from the executable's keys or from the added flag alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> argv{c.exe};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    r = testutil::RunProcess(argv);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
  }
  // One byte over the limit of 65536. This overwrites the good manifest, so it has to come after
  // the cases that need it.
  ASSERT_TRUE(base::io::WriteFile(manifest, std::string(65537, ' ')));
  std::vector<std::string> argv{kTestKeys};
  argv.insert(argv.end(), args.begin(), args.end());
  r = testutil::RunProcess(argv);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(manifest + " is larger than 65536 bytes; do not install"), std::string::npos)
      << r.out;
  // Without --file the command line is incomplete, which is exit code 2 and not the 1 of a failed
  // verification. The manifest is still the oversized one, so this also shows that the missing
  // flag is reported ahead of the manifest's size.
  r = testutil::RunProcess({kTestKeys, "verify-release", "--manifest", manifest, "--sig", sig,
                            "--artefact", "linux-amd64"});
  EXPECT_EQ(r.exitCode, 2);
}

TEST_F(UpdateCmdTest, Check) {
  // Gives the manifest a size and a hash. Nothing is put at /f on the service, so the cases also
  // show that a check succeeds without the artefact being there to download.
  std::string binary = "new";
  // All three outcomes exit with 0, even a release that cannot be installed here: the answer is in
  // the text, and 1 is left for a check that could not be made.
  struct Case {
    std::string name, version, platform;
    int code;
    std::string out;
  } cases[] = {
      {"newer", "2.3.0", "linux-amd64", 0,
       "tarnwick 2.2.0 (channel stable)\nupdate available: 2.3.0 "
       "(https://example.test/notes/2.3.0)\n"},
      {"same", "2.2.0", "linux-amd64", 0, "tarnwick 2.2.0 (channel stable)\nup to date\n"},
      {"no artefact here", "2.3.0", "windows-amd64", 0,
       "tarnwick 2.2.0 (channel stable)\nrelease 2.3.0 cannot be installed here: update: the "
       "release has no binary for this platform (linux-amd64)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(testing::MakeManifest(c.version, "stable", c.platform, srv.URL("/f"), binary));
    auto r = update({"--check"});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
  }
  // Nothing is expected to listen on port 1, so the manifest cannot be fetched. The test compares
  // just the start of the message, as the rest depends on the connection error.
  auto r = testutil::RunProcess(
      {bin, "update", "--check", "--update-url", "https://127.0.0.1:1/releases/"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.starts_with("tarnwick: update check: ")) << r.out;
  // An unknown channel and a stray argument both end in the usage text with exit code 2.
  for (auto args : std::vector<std::vector<std::string>>{{"--channel", "nightly"}, {"extra"}}) {
    r = update(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "usage: tarnwick update [--check] [--channel stable|beta]\n");
  }
  // Covers all the runs made through update() above: neither a check nor a usage error may write a
  // file to the data folder.
  EXPECT_TRUE(entries(data).empty());
}

TEST_F(UpdateCmdTest, RefusalsLeaveNothingBehind) {
  // The two bad files fail at different points. The corrupt one keeps the length of 5000 and
  // differs in one byte, so its hash gives it away; the bigger one has 5001 bytes, so its size is
  // enough.
  std::string good(5000, 'n');
  std::string corrupt = good;
  corrupt[100] = 'x';
  ASSERT_TRUE(srv.Put("/files/good", good));
  ASSERT_TRUE(srv.Put("/files/corrupt", corrupt));
  ASSERT_TRUE(srv.Put("/files/bigger", good + "n"));
  std::string before = testing::SHA256Hex(read(bin));
  Signer stranger;
  // The code is 1 for a refusal and 0 where there is nothing to do, as with an equal or older
  // version. The err text is searched for within the output, so it may stop short of details such
  // as the actual hash.
  struct Case {
    std::string name;
    Manifest m;
    std::string channel = "stable";
    bool strangerSigns = false;
    int code;
    std::string err;
  } cases[] = {
      {"corrupted artefact",
       testing::MakeManifest("2.3.0", "stable", "linux-amd64", srv.URL("/files/corrupt"), good),
       "stable", false, 1,
       "tarnwick: update: update: binary does not match the signed manifest: sha256 "},
      {"wrong size",
       testing::MakeManifest("2.3.0", "stable", "linux-amd64", srv.URL("/files/bigger"), good),
       "stable", false, 1,
       "tarnwick: update: update: binary does not match the signed manifest: server sends 5001 "
       "bytes, want 5000"},
      {"unknown key",
       testing::MakeManifest("2.3.0", "stable", "linux-amd64", srv.URL("/files/good"), good),
       "stable", true, 1, "tarnwick: update: update: manifest signature is not valid\n"},
      {"redirect to plain http",
       testing::MakeManifest("2.3.0", "stable", "linux-amd64", srv.URL("/plain"), good), "stable",
       false, 1,
       "tarnwick: update: Get \"http://127.0.0.1:1/files/good\": update: refusing redirect to "
       "http://127.0.0.1:1/files/good\n"},
      {"other channel",
       testing::MakeManifest("2.3.0", "beta", "linux-amd64", srv.URL("/files/good"), good),
       "stable", false, 1,
       "tarnwick: update: update: manifest is for channel \"beta\", not \"stable\"\n"},
      {"missing platform",
       testing::MakeManifest("2.3.0", "stable", "windows-amd64", srv.URL("/files/good"), good),
       "stable", false, 1,
       "tarnwick: update: update: the release has no binary for this platform (linux-amd64)\n"},
      {"equal version",
       testing::MakeManifest("2.2.0", "stable", "linux-amd64", srv.URL("/files/good"), good),
       "stable", false, 0, "tarnwick 2.2.0 is up to date\n"},
      {"older version",
       testing::MakeManifest("2.1.7", "stable", "linux-amd64", srv.URL("/files/good"), good),
       "stable", false, 0, "tarnwick 2.2.0 is up to date\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the "other channel" case this puts a manifest that says beta at the stable address, with
    // a good signature, so that the channel check is what refuses it.
    publish(c.m, c.channel, c.strangerSigns ? &stranger : nullptr);
    auto r = update({});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_NE(r.out.find(c.err), std::string::npos) << r.out;
    // Checked after each case and not once at the end, so that a leftover is reported under the
    // case that made it.
    EXPECT_EQ(entries(data), std::vector<std::string>{}) << "left behind";
    EXPECT_EQ(testing::SHA256Hex(read(bin)), before);
  }
  // A bad signature in the file itself.
  std::string body = FormatManifest(
      testing::MakeManifest("2.3.0", "stable", "linux-amd64", srv.URL("/files/good"), good));
  ASSERT_TRUE(srv.Put("/releases/stable.json", body));
  // The trusted key signs the body plus a newline, so the key is right but the signed bytes are
  // not those served. publish() cannot produce this, as it signs what it serves.
  ASSERT_TRUE(srv.Put("/releases/stable.json.sig", key->Sign(body + "\n")));
  auto r = update({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "tarnwick: update: update: manifest signature is not valid\n");
  EXPECT_TRUE(entries(data).empty());
}

// This test links the product's release keys; the test build must hold none
// of them, or a test build would install what a release key signs.
TEST(TestKeysTest, TestBuildTrustsNoReleaseKey) {
  std::string product = read(kProduct), testBuild = read(kTestKeys);
  // A failed read gives an empty string, in which no key would be found, and the check on the test
  // build would then pass without having looked at anything.
  ASSERT_FALSE(product.empty());
  ASSERT_FALSE(testBuild.empty());
  auto keys = TrustedKeys();
  ASSERT_EQ(keys.size(), 2u);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    // Guards the searches below: an empty key would be found in any file.
    ASSERT_EQ(keys[i].size(), 32u);
    // Finding the key in the product shows that keys are stored as one run of raw bytes. Without
    // that, not finding it in the test build would prove nothing.
    EXPECT_NE(product.find(keys[i]), std::string::npos) << "the product holds its key as bytes";
    EXPECT_EQ(testBuild.find(keys[i]), std::string::npos);
  }
}

// With no request to finish, the command exits quietly with 0. The empty output also shows that
// --finish takes precedence over --check, which would print the version. The log is written below
// TARNWICK_PROGRAMDATA even though --data names another folder.
TEST_F(UpdateCmdTest, FinishWithoutRequest) {
  auto r = testutil::RunProcess({bin, "update", "--finish", "--check", "--data", data});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(dir.Join("pd/tarnwick/logs/updater.log")));
}

}  // namespace
}  // namespace tarnwick::update

namespace tarnwick::update {
namespace {

TEST_F(UpdateCmdTest, ServiceInstallFromAVerifiedRelease) {
  TW_REQUIRE_PROGRAM("setpriv");
  TW_REQUIRE_RELEASE_SIZED(kTestKeys);
  // A release whose linux-amd64 artefact is exactly the running executable.
  std::string self = read(kTestKeys);
  std::string body = FormatManifest(
      testing::MakeManifest("2.2.0", "stable", "linux-amd64", "https://dl.test/t", self));
  std::string manifest = dir.Join("stable.json"), sig = dir.Join("stable.json.sig");
  ASSERT_TRUE(base::io::WriteFile(manifest, body));
  ASSERT_TRUE(base::io::WriteFile(sig, key->Sign(body)));
  std::vector<std::string> args{"service", "install", "--manifest", manifest,
                                "--sig",   sig,       "--artefact", "linux-amd64"};
  // Extra flags follow the shared ones, and a repeated flag takes the later value: adding
  // --artefact windows-amd64 makes the refusal name windows-amd64, not linux-amd64. With
  // unprivileged set, setpriv drops the user, the group and the supplementary groups before it
  // starts the executable.
  auto run = [&](const std::string& exe, std::vector<std::string> extra = {},
                 bool unprivileged = false) {
    std::vector<std::string> argv;
    if (unprivileged) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testutil::RunProcess(argv);
  };
  // Verified first, so an unelevated run with a good release reaches the
  // rights check. (The test executable is readable by everyone.)
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto r = run(kTestKeys, {}, true);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "tarnwick: service install needs administrator rights (sudo on Linux and macOS, an "
            "elevated prompt on Windows)\n");
  struct Case {
    std::string exe;
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      // Another executable than the signed one.
      {kProduct, {}, "update: manifest signature is not valid; not installing this binary\n"},
      {kTestKeys,
       {"--version", "2.3.0"},
       "update: not the release asked for: the stable release is 2.2.0, not 2.3.0; not "
       "installing this binary\n"},
      {kTestKeys,
       {"--artefact", "windows-amd64"},
       "update: the release has no binary for this platform (windows-amd64); not installing "
       "this binary\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    r = run(c.exe, c.extra);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "tarnwick: service install: " + c.err);
  }
  // The test build signed as the release, run as another (product) file.
  std::string other = dir.Join("tarnwick-other");
  fs::copy_file(kTestKeys, other);
  // Replaces the copy's content with the same executable plus one trailing byte. The loader
  // ignores bytes after the end of an ELF image, so it still runs and accepts the test key; the
  // signature passes and the comparison with the signed size and hash is what fails.
  ASSERT_TRUE(base::io::WriteFile(other, self + "x"));
  ::chmod(other.c_str(), 0755);
  r = run(other);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("update: binary does not match the signed manifest: "), std::string::npos)
      << r.out;
  // The good manifest is gone from here on, so this run stays last.
  ASSERT_TRUE(base::io::WriteFile(manifest, std::string(65537, ' ')));
  r = run(kTestKeys);
  EXPECT_EQ(r.out, "tarnwick: service install: " + manifest +
                       " is larger than 65536 bytes; not installing this binary\n");
  // Holds for all the runs above: none got as far as placing a new executable in the install
  // folder.
  EXPECT_FALSE(fs::exists(programs + "/tarnwick/tarnwick.new"));
}

}  // namespace
}  // namespace tarnwick::update
