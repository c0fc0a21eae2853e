/*
 * Runs the hand-off functions on real files and compares both what they return and what is on
 * disk: exact text, mode bits and the names in the folder. Each test that touches files works in
 * its own temporary folder, so none depends on another having run. Some files are planted directly
 * with base::io::WriteFile, to feed the readers input that the writers would not produce. The lock
 * probe is checked against a lock taken with tryLock.
 */
#include "internal/update/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"
#include "internal/update/swap.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no defined order. Dot files are listed too, so a stray
// ".tmp-" file would show up in the comparison.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RequestTest, WriteFillsIdAndTimeAndReadsBack) {
  testutil::TempDir dir;
  Request r;
  r.Manifest = "{\"a\":\"<&>\"}";
  r.Sig = "sig\n";
  r.Channel = "stable";
  r.File = "tarnwick-2.3.0";
  ASSERT_TRUE(WriteRequest(dir.path(), r));
  EXPECT_EQ(r.ID.size(), 32u);
  EXPECT_EQ(r.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(base::IsZero(r.Requested));
  std::string text = *base::io::ReadFile(dir.Join("request.json"));
  // An empty Health is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(text.find("\"health\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"id\": "), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("request.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadRequest(dir.path());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ID, r.ID);
  EXPECT_EQ(back->Manifest, r.Manifest);
  EXPECT_EQ(back->Sig, r.Sig);
  EXPECT_EQ(back->Requested, r.Requested);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"request.json"});

  // Set fields are written unchanged; keys are read without regard to case.
  Request fixed;
  fixed.ID = "00112233445566778899aabbccddeeff";
  // The 250 ms must come out as ".25": the fraction loses its trailing zeros. 1700000000 is
  // 2023-11-14T22:13:20Z.
  fixed.Requested = base::FromUnix(1700000000) + std::chrono::milliseconds(250);
  fixed.Health = "127.0.0.1:9000";
  ASSERT_TRUE(WriteRequest(dir.path(), fixed));
  text = *base::io::ReadFile(dir.Join("request.json"));
  EXPECT_NE(text.find("\"requested\": \"2023-11-14T22:13:20.25Z\""), std::string::npos) << text;
  // Written past WriteRequest on purpose: upper-case keys must match, the unknown key "junk" must
  // be ignored, and an ID that is not 32 digits long is still read.
  ASSERT_TRUE(base::io::WriteFile(dir.Join("request.json"), R"({"ID":"ab","FILE":"x","junk":1})"));
  back = ReadRequest(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "ab");
  EXPECT_EQ(back->File, "x");
}

TEST(RequestTest, ReadRefusals) {
  testutil::TempDir dir;
  std::string p = dir.Join("request.json");
  std::string padded = "{\"id\":\"x\"}";
  // Trailing spaces are legal JSON, so the 10-byte object is filled up with 262134 of them to
  // exactly 256 KiB. That size is still accepted; one more space is refused for its size alone.
  padded += std::string(262144 - padded.size(), ' ');
  ASSERT_TRUE(base::io::WriteFile(p, padded));
  EXPECT_TRUE(ReadRequest(dir.path()));
  ASSERT_TRUE(base::io::WriteFile(p, padded + " "));
  auto r = ReadRequest(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "update: request too large");
  ASSERT_TRUE(base::io::WriteFile(p, "{"));
  r = ReadRequest(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("update: request: ")) << r.error().Text();
  fs::remove(p);
  fs::create_directory(p);
  r = ReadRequest(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "update: " + p + " is not a regular file");
  // The pending check asks only whether the name exists, so a folder that ReadRequest refuses
  // still counts as pending.
  EXPECT_TRUE(PendingRequest(dir.path()));
  fs::remove(p);
  // The link's target is an ordinary readable file, so this refusal shows that the link itself is
  // judged and not followed.
  ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0);
  r = ReadRequest(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "update: " + p + " is not a regular file");
}

TEST(RequestTest, RemoveOnlyTheAnsweredOne) {
  testutil::TempDir dir;
  Request r;
  ASSERT_TRUE(WriteRequest(dir.path(), r));
  // An id that does not match is no error: the call succeeds and leaves the request in place.
  EXPECT_TRUE(removeRequest(dir.path(), "other"));
  EXPECT_TRUE(PendingRequest(dir.path()));
  EXPECT_TRUE(removeRequest(dir.path(), r.ID));
  EXPECT_FALSE(PendingRequest(dir.path()));
  // Removing again when the file is already gone succeeds, so a caller may repeat the call.
  EXPECT_TRUE(removeRequest(dir.path(), r.ID));
  // Text that does not decode cannot be shown to hold another request, so it is removed whatever
  // id is passed.
  ASSERT_TRUE(base::io::WriteFile(dir.Join("request.json"), "garbage"));
  EXPECT_TRUE(removeRequest(dir.path(), "other"));
  EXPECT_FALSE(PendingRequest(dir.path()));
  std::string file = dir.Join("f");
  ASSERT_TRUE(base::io::WriteFile(file, ""));
  auto st = removeRequest(file, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update: " + file + " is not a directory");
}

TEST(ResultTest, EncodingAndAbsence) {
  testutil::TempDir dir;
  auto none = ReadResult(dir.path());
  ASSERT_TRUE(none);
  // Two layers: the outer result says that the read went well, the inner optional that there was
  // no file.
  EXPECT_FALSE(*none);
  Result r;
  r.RequestID = "id";
  r.At = base::FromUnix(1700000000);
  r.From = "2.2.0";
  r.To = "2.3.0";
  r.OK = true;
  ASSERT_TRUE(writeJSON(dir.Join("result.json"), EncodeResult(r), 0644));
  std::string text = *base::io::ReadFile(dir.Join("result.json"));
  // The full text pins key order and indentation, and shows that false flags and an empty error
  // are left out: rolled_back, healthy and error do not appear.
  EXPECT_EQ(text,
            "{\n  \"request_id\": \"id\",\n  \"at\": \"2023-11-14T22:13:20Z\",\n  \"from\": "
            "\"2.2.0\",\n  \"to\": \"2.3.0\",\n  \"ok\": true\n}\n");
  auto back = ReadResult(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->OK);
  EXPECT_EQ((*back)->At, r.At);
}

TEST(WriteJSONTest, FailureLeavesTargetAndNoTemporary) {
  testutil::TempDir dir;
  std::string target = dir.Join("state.json");
  ASSERT_TRUE(base::io::WriteFile(target, "old"));
  // Renaming a file onto a non-empty folder fails after the temporary
  // file was written.
  std::string blocker = dir.Join("blocker");
  fs::create_directories(blocker + "/x");
  EXPECT_FALSE(writeJSON(blocker, "{}\n", 0600));
  EXPECT_EQ(*base::io::ReadFile(target), "old");
  // The exact list proves two things at once: the folder in the way survived, and the temporary
  // file was removed after the failed rename.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"blocker", "state.json"}));
}

TEST(LockStateTest, ProbeFreeAndHeld) {
  testutil::TempDir dir;
  // With no lock file the probe still gives a definite answer, known and not held, and must not
  // create the file by looking.
  LockProbe p = LockState(dir.path());
  EXPECT_TRUE(p.known);
  EXPECT_FALSE(p.held);
  EXPECT_FALSE(fs::exists(dir.Join("lock")));
  // Holder and probe share one process here, so the lock has to conflict between two opens of the
  // file. Classic fcntl record locks, which belong to the process, would make the probe report it
  // as free.
  auto held = tryLock(dir.Join("lock"), true);
  ASSERT_TRUE(held && held->got);
  p = LockState(dir.path());
  EXPECT_TRUE(p.known);
  EXPECT_TRUE(p.held);
  held->release();
  EXPECT_FALSE(LockState(dir.path()).held);
  EXPECT_TRUE(StatePending(dir.path()) == false);
}

TEST(TimeFormatTest, Fractions) {
  // 120 ns is .000000120 in nine digits; dropping the last zero leaves .00000012. A whole second,
  // as in the next check, has no fraction and no dot.
  EXPECT_EQ(formatTimeNano(base::FromUnix(0) + std::chrono::nanoseconds(120)),
            "1970-01-01T00:00:00.00000012Z");
  EXPECT_EQ(formatTimeNano(base::FromUnix(60)), "1970-01-01T00:01:00Z");
}

}  // namespace
}  // namespace tarnwick::update
