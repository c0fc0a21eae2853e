/*
 * Runs the device service against a real store in a temporary directory, with a clock that moves
 * only when a test moves it. The fixture seeds printers p1 to p5, with p2 disabled, and its tests
 * enroll devices, change their state by redeeming, renewing, revoking or letting time pass, and
 * then present keys and codes. What matters in a refusal is its kind: ErrUnknown wraps ErrDenied,
 * so a check for ErrDenied passes for both and a second check for ErrUnknown tells a guess from a
 * stale credential. Failures of the store must be neither.
 */
#include "internal/devices/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/digest.h"

namespace tarnwick::devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate databases;
    // the removal below clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("tw_devices_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = store::Open((dir_ / "tarnwick.db").string());
    ASSERT_TRUE(s) << s.error().Text();
    st_ = std::move(*s);
    svc_.St = st_.get();
    // The clock reads now_ at every call, so adding to now_ moves the service's time at once.
    svc_.Now = [this] { return now_; };
    for (int i = 1; i <= 5; i++) {
      model::Printer p;
      p.Slug = "p" + std::to_string(i);
      p.Name = "Printer " + std::to_string(i);
      p.Kind = "raw";
      p.Host = "127.0.0.1";
      p.Port = 9100;
      p.Enabled = i != 2;
      auto id = st_->UpsertPrinter(p);
      ASSERT_TRUE(id) << id.error().Text();
      // Tests write printer ids as literals, such as {3, 5} for p3 and p5, so the store has to
      // number the printers 1 to 5 in this order.
      ASSERT_EQ(*id, i);
    }
  }
  void TearDown() override {
    // The store goes first, so that its database is no longer in use when the directory is
    // deleted.
    st_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<store::Store> st_;
  base::Time now_ = base::FromUnix(1767225600);
  Service svc_;
};

bool IsBase64URL(const std::string& s) {
  // The cast matters: isalnum is undefined for a negative char. Padding ('=') is refused too.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

TEST(SecretTest, FormAndBlob) {
  // Repeated because a wrong character or length might show up for some random bytes only. 32
  // bytes are 256 bits, and at 6 bits a character that takes 43 characters.
  for (int i = 0; i < 50; i++) {
    Secret s = NewSecret();
    ASSERT_EQ(s.text.size(), 43u);
    ASSERT_TRUE(IsBase64URL(s.text)) << s.text;
    ASSERT_EQ(s.hash, base::SHA256(s.text));
    ASSERT_EQ(s.hash.size(), 32u);
  }
  Secret code = NewSecret(), key = NewSecret(), other = NewSecret();
  auto blob = seal(code.text, key.text);
  ASSERT_TRUE(blob);
  // 12 bytes of nonce, 43 of ciphertext and 16 of tag make 71.
  EXPECT_EQ(blob->size(), 71u);
  EXPECT_EQ(open(code.text, *blob).value(), key.text);
  EXPECT_TRUE(base::Is(open(other.text, *blob).error(), ErrDenied));
  std::string tampered = *blob;
  // Byte 20 lies in the ciphertext (bytes 12 to 54), so one flipped bit there must fail the tag
  // check.
  tampered[20] ^= 1;
  EXPECT_TRUE(base::Is(open(code.text, tampered).error(), ErrDenied));
  // 11 bytes are one short of a nonce; such a blob must be refused, not read past its end.
  EXPECT_TRUE(base::Is(open(code.text, blob->substr(0, 11)).error(), ErrDenied));
}

TEST_F(ServiceTest, EnrollRedeemOnceThenAuthenticate) {
  // An empty printer list means every printer, which is why p1 accepts this key below.
  auto e = svc_.Enroll("Ayşe's iPhone", {});
  ASSERT_TRUE(e) << e.error().Text();
  // Pending any number of times leaves the code usable.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(svc_.Pending(e->code));
  auto r = svc_.Redeem(e->code);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->key, e->key);
  EXPECT_EQ(r->device.ID, e->id);
  // Redeeming uses up the code for both calls, while the key it carried goes on working.
  EXPECT_TRUE(base::Is(svc_.Redeem(e->code).error(), ErrDenied));
  EXPECT_TRUE(base::Is(svc_.Pending(e->code).error(), ErrDenied));
  auto a = svc_.Authenticate(e->key, "p1");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->device.ID, e->id);
  EXPECT_EQ(a->printer.Slug, "p1");
}

TEST_F(ServiceTest, AuthenticateRefusals) {
  auto all = svc_.Enroll("all", {});
  auto some = svc_.Enroll("some", {3, 5});
  auto revoked = svc_.Enroll("revoked", {});
  ASSERT_TRUE(all && some && revoked);
  ASSERT_TRUE(st_->RevokeDevice(revoked->id, now_));
  // Only a key that no device holds is a guess (ErrUnknown); a key of a
  // device, revoked or not, is refused without being one.
  enum Want { kOK, kDenied, kGuess };
  struct Case {
    std::string name, key, slug;
    Want want;
  } cases[] = {
      {"every printer", all->key, "p4", kOK},
      {"in the list", some->key, "p3", kOK},
      {"in the list too", some->key, "p5", kOK},
      {"outside the list", some->key, "p4", kDenied},
      {"disabled printer", all->key, "p2", kDenied},
      {"no such printer", all->key, "nope", kDenied},
      {"revoked device", revoked->key, "p1", kDenied},
      {"a key no device has", NewSecret().text, "p1", kGuess},
      {"an empty key", "", "p1", kGuess},
      {"a code as the key", all->code, "p1", kGuess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = svc_.Authenticate(c.key, c.slug);
    // Stops at the first wrong outcome, so error() below is not asked of a success.
    ASSERT_EQ(static_cast<bool>(a), c.want == kOK);
    if (a) continue;
    EXPECT_TRUE(base::Is(a.error(), ErrDenied)) << a.error().Text();
    EXPECT_EQ(base::Is(a.error(), ErrUnknown), c.want == kGuess);
  }
}

TEST_F(ServiceTest, OnlyACodeNoEnrollmentHasIsAGuess) {
  auto used = svc_.Enroll("used", {});
  auto expired = svc_.Enroll("expired", {});
  ASSERT_TRUE(used && expired);
  ASSERT_TRUE(svc_.Redeem(used->code));
  // 25 hours outlast the 24-hour code of "expired". The device to be revoked is enrolled after the
  // jump, so its code is still in time and only the revocation can refuse it.
  now_ += 25h;
  auto revoked = svc_.Enroll("revoked", {});
  ASSERT_TRUE(revoked);
  ASSERT_TRUE(st_->RevokeDevice(revoked->id, now_));
  struct Case {
    std::string name, code;
    bool guess;
  } cases[] = {
      {"used", used->code, false},       {"expired", expired->code, false},
      {"revoked", revoked->code, false}, {"matches nothing", NewSecret().text, true},
      {"a device key", used->key, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls must give the same kind of refusal for the same code.
    for (const auto& err : {svc_.Pending(c.code).error(), svc_.Redeem(c.code).error()}) {
      EXPECT_TRUE(base::Is(err, ErrDenied)) << err.Text();
      EXPECT_EQ(base::Is(err, ErrUnknown), c.guess) << err.Text();
    }
  }
}

TEST_F(ServiceTest, RevokedThenRenewed) {
  auto e = svc_.Enroll("d", {});
  ASSERT_TRUE(e);
  ASSERT_TRUE(st_->RevokeDevice(e->id, now_));
  EXPECT_TRUE(base::Is(svc_.Authenticate(e->key, "p1").error(), ErrDenied));
  auto r = svc_.Renew(e->id);
  ASSERT_TRUE(r) << r.error().Text();
  // The new key works before its code is redeemed, and the renewal has lifted the revocation.
  EXPECT_TRUE(svc_.Authenticate(r->key, "p1"));
  EXPECT_TRUE(base::Is(svc_.Authenticate(e->key, "p1").error(), ErrDenied));
  EXPECT_TRUE(base::Is(svc_.Redeem(e->code).error(), ErrDenied));  // the old code is gone
  EXPECT_EQ(svc_.Redeem(r->code).value().key, r->key);
  // An id without a device is not the client's fault.
  auto missing = svc_.Renew(999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), store::ErrNotFound));
}

// A phone that still holds the profile of before a renewal, or opens the
// link it was sent before, is refused but is not guessing; renewing again
// before the new link is used keeps the key that phone holds.
TEST_F(ServiceTest, TheKeyAndCodeOfBeforeARenewalAreNoGuesses) {
  auto e = svc_.Enroll("d", {});
  ASSERT_TRUE(e);
  auto redeemed = svc_.Redeem(e->code);
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  // The phone holds e->key. This renewal replaces it with first->key, which is not delivered
  // because first->code stays unredeemed. The second renewal therefore has to remember e->key, not
  // first->key, as the key of before; of the codes it remembers just the one it replaces,
  // first->code.
  auto first = svc_.Renew(e->id);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = svc_.Renew(e->id);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(svc_.Redeem(second->code));
  EXPECT_TRUE(svc_.Authenticate(second->key, "p1"));
  // The calls run while the table is built, after second->code was redeemed, so the old key has to
  // be recognised even once the new one is delivered.
  struct Case {
    std::string name;
    base::Error err;
    bool guess;
  } cases[] = {
      {"the key the phone held", svc_.Authenticate(e->key, "p1").error(), false},
      {"the code replaced last", svc_.Redeem(first->code).error(), false},
      {"a key never handed out", svc_.Authenticate(first->key, "p1").error(), true},
      {"a code two renewals old", svc_.Pending(e->code).error(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(c.err, ErrDenied)) << c.err.Text();
    EXPECT_EQ(base::Is(c.err, ErrUnknown), c.guess) << c.err.Text();
  }
}

TEST_F(ServiceTest, CodeExpiresAtTheInstant) {
  auto e = svc_.Enroll("d", {});
  ASSERT_TRUE(e);
  // One second before the 24 hours the code still works; at exactly 24 hours it is expired.
  now_ += 24h - 1s;
  EXPECT_TRUE(svc_.Pending(e->code));
  now_ += 1s;
  EXPECT_TRUE(base::Is(svc_.Pending(e->code).error(), ErrDenied));
  EXPECT_TRUE(base::Is(svc_.Redeem(e->code).error(), ErrDenied));
}

TEST_F(ServiceTest, RedeemRaceHasOneWinner) {
  auto e = svc_.Enroll("d", {});
  ASSERT_TRUE(e);
  // The threads only count, and the checks follow the joins. Any other error lands in neither
  // counter, so 1 and 7 together account for all 8 threads.
  std::atomic<int> wins{0}, denied{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      auto r = svc_.Redeem(e->code);
      if (r)
        wins++;
      else if (base::Is(r.error(), ErrDenied))
        denied++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(denied.load(), 7);
}

TEST_F(ServiceTest, StoreFailureIsNotDenied) {
  auto e = svc_.Enroll("d", {});
  ASSERT_TRUE(e);
  // With the store closed no lookup can succeed. The service must hand on that failure, since a
  // denial would claim an answer the store did not give.
  ASSERT_TRUE(st_->Close());
  auto a = svc_.Authenticate(e->key, "p1");
  ASSERT_FALSE(a);
  EXPECT_FALSE(base::Is(a.error(), ErrDenied));
  // Nor for a key or a code that matches nothing: the store could not tell.
  auto guess = svc_.Authenticate(NewSecret().text, "p1");
  ASSERT_FALSE(guess);
  EXPECT_FALSE(base::Is(guess.error(), ErrDenied)) << guess.error().Text();
  auto code = svc_.Pending(NewSecret().text);
  ASSERT_FALSE(code);
  EXPECT_FALSE(base::Is(code.error(), ErrDenied)) << code.error().Text();
}

}  // namespace
}  // namespace tarnwick::devices
