/*
 * Exercises the stream helpers on in-memory readers and the file helpers in a real temporary
 * directory. The directory name includes the process id, so parallel runs don't collide, and the
 * test removes it at its end.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tarnwick::base::io {
namespace {

// Hands out at most one byte per read, as a slow socket does.
class Trickle : public Reader {
 public:
  explicit Trickle(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return Fail(ErrEOF);
    buf[0] = s_[0];
    s_.remove_prefix(1);
    return 1;
  }

 private:
  std::string_view s_;
};

TEST(IoTest, ReadFullDistinguishesEndKinds) {
  char buf[4];
  Trickle t("abcdef");
  ASSERT_TRUE(ReadFull(t, buf));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Two bytes, "ef", remain for a buffer of four, so the end comes part way; the following call
  // finds nothing at all and gets the plain ErrEOF.
  auto st = ReadFull(t, buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnexpectedEOF));
  st = ReadFull(t, buf);
  EXPECT_TRUE(Is(st.error(), ErrEOF));
}

TEST(IoTest, LimitedAndReadAll) {
  StringReader r("hello world");
  LimitedReader l(r, 5);
  EXPECT_EQ(ReadAll(l).value(), "hello");
  StringReader r2("0123456789");
  // Ten bytes against a limit of 9 fail, while the same ten against 10 pass.
  EXPECT_FALSE(ReadAll(r2, 9));
  StringReader r3("0123456789");
  EXPECT_EQ(ReadAll(r3, 10).value(), "0123456789");
}

TEST(IoTest, FilesAndAtomicWrite) {
  auto dir = std::filesystem::temp_directory_path() / ("tw_io_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string p = (dir / "a.txt").string();
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
  // The second write must replace the existing file.
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(ReadFile(p).value(), "two");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, files++;
  EXPECT_EQ(files, 1);  // no temporary left behind
  auto missing = File::OpenRead((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // p exists by now, so exclusive creation must fail with ErrExist.
  auto excl = File::Open(p, O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_TRUE(Is(excl.error(), ErrExist));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::base::io
