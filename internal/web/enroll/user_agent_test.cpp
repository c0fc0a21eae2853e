/*
 * Runs the header readers of the enrollment page over tables of sample headers. One table gives
 * each user agent its expected answers from isAppleMobile, isPreviewBot and deviceNameFromUA
 * together; the other pairs Accept-Language values with the result of pickLang.
 */
#include <gtest/gtest.h>

#include "internal/web/enroll/enroll.h"

namespace tarnwick::web::enroll {
namespace {

constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.4 Mobile/15E148 Safari/604.1";
constexpr const char* kIPad12 =
    "Mozilla/5.0 (iPad; CPU OS 12_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148";
constexpr const char* kIPad16 =
    "Mozilla/5.0 (iPad; CPU OS 16_2 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148";
// Differs from kMac below by "Mobile/15E148", the one sign that this is an iPad.
constexpr const char* kIPadDesktop =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Mobile/15E148 Safari/604.1";
constexpr const char* kMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Safari/605.1.15";
// Says "Mobile" without a slash and names no Apple device, so it must not count as one.
constexpr const char* kAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0 Mobile Safari/537.36";

TEST(UserAgentTest, WhoGetsTheProfile) {
  // apple and bot are independent: a preview bot that copies an iPhone's agent is expected to give
  // true for both.
  struct Case {
    std::string ua;
    bool apple, bot;
    std::string name;
  };
  // Covers the limits of the version scan as well: four major digits give no name, a long minor
  // number is cut to three digits, and lower-case "iphone os" is not recognised. The bot names, in
  // contrast, match in any case, as "SomeBOT" shows.
  const std::vector<Case> cases = {
      {kIPhone, true, false, "iPhone \u00B7 iOS 17.4"},
      {kIPad12, true, false, "iPad \u00B7 iOS 12.1"},
      {kIPad16, true, false, "iPad \u00B7 iPadOS 16.2"},
      {kIPadDesktop, true, false, "iPad"},
      {"Mozilla/5.0 (iPod touch; CPU iPhone OS 15_8 like Mac OS X)", true, false,
       "iPhone \u00B7 iOS 15.8"},
      {"Mozilla/5.0 (iPhone; like Mac OS X)", true, false, ""},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 1234_5 like Mac OS X)", true, false, ""},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 123_456789)", true, false, "iPhone \u00B7 iOS 123.456"},
      {"x CPU OS 9 iPhone OS 18_0", true, false, "iPhone \u00B7 iOS 18.0"},
      {"iphone os 17_4", false, false, ""},
      {kMac, false, false, ""},
      {kAndroid, false, false, ""},
      {"", false, false, ""},
      {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", false, true,
       ""},
      {"WhatsApp/2.23.20.0 i", false, true, ""},
      {"TelegramBot (like TwitterBot)", false, true, ""},
      {"Slackbot-LinkExpanding 1.0", false, true, ""},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4) Twitterbot/1.0", true, true,
       "iPhone \u00B7 iOS 17.4"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4) SomeBOT", true, true, "iPhone \u00B7 iOS 17.4"},
      {"Mozilla/5.0 (iPhone) LinkPreview", true, true, ""},
  };
  // The trace prints the agent with a failure, since all rows share the same three checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(isAppleMobile(c.ua), c.apple);
    EXPECT_EQ(isPreviewBot(c.ua), c.bot);
    EXPECT_EQ(deviceNameFromUA(c.ua), c.name);
  }
}

TEST(UserAgentTest, Language) {
  struct Case {
    std::string header, want;
  };
  // Equal weights keep the first language, so "en;q=0.5,ar;q=0.5" gives "en". With "fr, ar;q=0.1"
  // the unsupported French is ignored and Arabic wins despite its low weight. Empty items, as in
  // ",,;,tr", are passed over.
  const std::vector<Case> cases = {
      {"tr-TR,tr;q=0.9,en;q=0.8", "tr"},
      {"de-DE", "en"},
      {"ar;q=0", "en"},
      {"en;q=0.5,ar;q=0.5", "en"},
      {"AR-eg", "ar"},
      {"ar;q=x", "ar"},
      {"", "en"},
      {"*", "en"},
      {"fr, ar;q=0.1", "ar"},
      {"en;q=0.2 , tr ; q = 0.3", "tr"},
      {"tr;q=0.5;level=1, ar;q=0.9", "tr"},
      {"ar;q=-1,tr;q=nan", "en"},
      {",,;,tr", "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(pickLang(c.header), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::web::enroll
