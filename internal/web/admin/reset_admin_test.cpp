/*
 * Runs ResetAdmin and setAdmin against a real store in a temporary directory, a new one for each
 * test. The tests read the settings and password hashes back to see what a reset changed, what a
 * refused name left alone, and how admin_gen counts on from odd values. The last one closes the
 * store first to see its error passed on.
 */
#include "internal/web/admin/reset_admin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/web/admin/password.h"

namespace tarnwick::web::admin {
namespace {

class ResetAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-admin-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = store::Open(dir_ + "/tarnwick.db");
    ASSERT_TRUE(s) << s.error().Text();
    s_ = std::move(*s);
  }
  void TearDown() override {
    // The store goes before its directory, so that the database is not in use while its files are
    // deleted.
    s_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A failed read is recorded as a test failure and gives an empty string, so the calling test
  // runs on.
  std::string Setting(const std::string& key) {
    auto v = s_->GetSetting(key);
    EXPECT_TRUE(v);
    return v ? *v : "";
  }
  std::string dir_;
  std::unique_ptr<store::Store> s_;
};

TEST_F(ResetAdminTest, SetsTrimmedUserFreshPasswordAndRaisesGeneration) {
  auto pw = ResetAdmin(*s_, "  admin \t");
  ASSERT_TRUE(pw) << pw.error().Text();
  ASSERT_EQ(pw->size(), 20u);
  for (char c : *pw)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *pw;
  EXPECT_EQ(Setting("admin_user"), "admin");
  EXPECT_EQ(Setting("admin_gen"), "1") << "a missing admin_gen counts as 0";
  auto hash = s_->AdminHash("admin");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=65536,t=1,p=4$"));
  EXPECT_TRUE(checkPassword(*hash, *pw));

  // A second reset for the same name must replace the hash, not add to it: the first password
  // stops matching and the generation goes from 1 to 2.
  auto again = ResetAdmin(*s_, "admin");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pw);
  EXPECT_EQ(Setting("admin_gen"), "2");
  EXPECT_FALSE(checkPassword(*s_->AdminHash("admin"), *pw)) << "the old password is gone";
  EXPECT_TRUE(checkPassword(*s_->AdminHash("admin"), *again));
}

TEST_F(ResetAdminTest, AnotherUserReplacesTheAdministrator) {
  ASSERT_TRUE(ResetAdmin(*s_, "admin"));
  auto pw = ResetAdmin(*s_, "operator");
  ASSERT_TRUE(pw);
  EXPECT_EQ(Setting("admin_user"), "operator");
  EXPECT_TRUE(checkPassword(*s_->AdminHash("operator"), *pw));
  EXPECT_TRUE(s_->AdminHash("admin")) << "rows of other names stay";
}

TEST_F(ResetAdminTest, InvalidNamesChangeNothing) {
  ASSERT_TRUE(s_->SetSetting("admin_user", "admin"));
  // A value other than the starting one, so that both a raised and a rewritten generation would
  // show.
  ASSERT_TRUE(s_->SetSetting("admin_gen", "7"));
  // The first three are empty once trimmed; the others keep their white space, since trimming does
  // not reach inside the name.
  for (std::string name : {"", "   ", "\t\r\n", "ad min", "ad\tmin", "ad\rmin", "ad\nmin"}) {
    SCOPED_TRACE(base::Quote(name));
    auto pw = ResetAdmin(*s_, name);
    ASSERT_FALSE(pw);
    EXPECT_EQ(pw.error().Text(), "admin: invalid user name");
  }
  EXPECT_EQ(Setting("admin_user"), "admin");
  EXPECT_EQ(Setting("admin_gen"), "7");
  EXPECT_FALSE(s_->AdminHash(""));
  EXPECT_FALSE(s_->AdminHash("ad min"));
}

TEST_F(ResetAdminTest, SetAdminGeneration) {
  struct Case {
    std::string before, after;
  };
  // Signed numbers count on by one, so "-3" becomes "-2"; text that is not wholly a number counts
  // as 0 and becomes "1".
  const Case cases[] = {{"41", "42"},     {"-3", "-2"}, {"+5", "6"},
                        {"garbage", "1"}, {"", "1"},    {"9 ", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_TRUE(s_->SetSetting("admin_gen", c.before));
    // setAdmin stores the hash as given, so any text will do here and no password needs hashing.
    ASSERT_TRUE(setAdmin(*s_, "root", "hash"));
    EXPECT_EQ(Setting("admin_gen"), c.after);
    EXPECT_EQ(Setting("admin_user"), "root");
    EXPECT_EQ(*s_->AdminHash("root"), "hash");
  }
}

TEST_F(ResetAdminTest, StoreErrorIsReturned) {
  // Name check and hashing do not touch the store, so the error first appears at setAdmin's first
  // write and must come through with its kind intact.
  ASSERT_TRUE(s_->Close());
  auto pw = ResetAdmin(*s_, "admin");
  ASSERT_FALSE(pw);
  EXPECT_TRUE(base::Is(pw.error(), store::ErrClosed)) << pw.error().Text();
}

}  // namespace
}  // namespace tarnwick::web::admin
