/*
 * Checks the configuration profile that IOS writes and the signature that Sign puts round it. The
 * profile tests build XML for a server, a device and its printers, then read it back as a plist
 * into JSON or search the raw text for key order and UUIDs. The SignTest cases set up certificates
 * in a temporary directory, sign one fixed profile, and let separate verify and print helpers
 * judge the result. Results of ParseUUID and Sign are asserted before they are dereferenced, so a
 * failed step ends its test there.
 */
#include "internal/web/enroll/profile.h"

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/web/enroll/enroll_test_util.h"
#include "internal/base/uuid.h"

namespace tarnwick::web::enroll {
namespace {

using base::FormatUUID;
using base::NameUUID;
using base::ParseUUID;
using nlohmann::json;

constexpr std::string_view kServerID = "0d4c7f1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5";

// Each name is made from its slug, so "a" becomes "a name". The profile expected below holds the
// slugs, in the resource paths, but no printer names.
std::vector<model::Printer> printers(std::initializer_list<std::string> slugs) {
  std::vector<model::Printer> out;
  for (const auto& s : slugs) {
    model::Printer p;
    p.Slug = s;
    p.Name = s + " name";
    out.push_back(p);
  }
  return out;
}

TEST(ProfileTest, ReadByPlistlibWithEveryField) {
  TW_REQUIRE_PROFILE_CHECKERS();
  testutil::TempDir dir("profile");
  std::string xml =
      IOS(kServerID, 42, "Front desk", "192.168.1.20", 8443, "k", printers({"a", "b"}));
  // Comparing JSON objects ignores the order of their keys, which is why the order checks at the
  // end search the raw XML instead.
  json got = testing::ReadPlist(dir.path(), xml);
  std::string id = "tarnwick." + std::string(kServerID) + ".42";
  std::string ns(kProfileNamespace);
  // Both printers share address, port and TLS flag, and the path tells them apart. It is "/p/",
  // the key, "/" and the slug: key "k" and slug "a" give "/p/k/a".
  json entry = {{"ForceTLS", true}, {"IPAddress", "192.168.1.20"}, {"Port", 8443}};
  json a = entry, b = entry;
  a["ResourcePath"] = "/p/k/a";
  b["ResourcePath"] = "/p/k/b";
  // The expected UUIDs come from the helper PythonUUID5, so the test does not check NameUUID
  // against itself.
  json want = {
      {"PayloadType", "Configuration"},
      {"PayloadVersion", 1},
      {"PayloadDisplayName", "Tarnwick \u2013 Front desk"},
      {"PayloadOrganization", "Tarnwick"},
      {"PayloadIdentifier", id},
      {"PayloadUUID", testing::PythonUUID5(ns, id)},
      {"PayloadContent", json::array({{
                             {"PayloadType", "com.apple.airprint"},
                             {"PayloadVersion", 1},
                             {"PayloadIdentifier", id + ".airprint"},
                             {"PayloadUUID", testing::PythonUUID5(ns, id + ".airprint")},
                             {"PayloadDisplayName", "AirPrint"},
                             {"PayloadOrganization", "Tarnwick"},
                             {"AirPrint", json::array({a, b})},
                         }})},
  };
  EXPECT_EQ(got, want);
  // Keys in byte order: PayloadContent leads the profile, AirPrint the
  // payload, ForceTLS each entry.
  EXPECT_LT(xml.find("<key>PayloadContent</key>"), xml.find("<key>PayloadDisplayName</key>"));
  // As PayloadContent comes first, the first PayloadDisplayName in the text is the one inside the
  // payload, so this compares two keys of the same dictionary.
  EXPECT_LT(xml.find("<key>AirPrint</key>"), xml.find("<key>PayloadDisplayName</key>"));
  EXPECT_LT(xml.find("<key>ForceTLS</key>"), xml.find("<key>IPAddress</key>"));
}

TEST(ProfileTest, IdentityDependsOnlyOnServerAndDevice) {
  std::string one = IOS(kServerID, 7, "", "h", 1, "key1", printers({"a"}));
  // Name, host, port, key and printers all differ from the first profile, while the server and
  // device 7 stay the same.
  std::string two = IOS(kServerID, 7, "renamed", "other", 2, "key2", printers({"b", "c"}));
  // Collects the values in text order. PayloadContent is written first, so index 0 is the AirPrint
  // payload's UUID and index 1 the profile's own.
  auto uuids = [](const std::string& xml) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = xml.find("<key>PayloadUUID</key>", at)) != std::string::npos;) {
      // The 8 is the length of "<string>"; continuing from the value found here keeps the loop
      // from meeting the same key again.
      size_t s = xml.find("<string>", at) + 8;
      out.push_back(xml.substr(s, xml.find("</string>", s) - s));
      at = s;
    }
    return out;
  };
  ASSERT_EQ(uuids(one).size(), 2u);
  EXPECT_EQ(uuids(one), uuids(two));
  EXPECT_NE(uuids(one)[0], uuids(one)[1]);
  // The printer list is empty here, but the check above shows that printers do not affect the
  // UUIDs, so the difference comes from device number 8.
  EXPECT_NE(uuids(one), uuids(IOS(kServerID, 8, "", "h", 1, "key1", {})));
  for (const auto& u : uuids(one)) {
    SCOPED_TRACE(u);
    auto parsed = ParseUUID(u);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(FormatUUID(*parsed), u);
    // The high half of byte 6 is the version. The top two bits of byte 8 are the variant, binary
    // 10, which reads as 2 after the shift.
    EXPECT_EQ((*parsed)[6] >> 4, 5) << "version 5";
    EXPECT_EQ((*parsed)[8] >> 6, 2) << "RFC 4122 variant";
  }
  EXPECT_NE(one.find("<string>Tarnwick</string>"), std::string::npos) << "no name: plain title";
  // With no printers the AirPrint key stays and holds an empty array. The match includes the four
  // tabs of indentation, so a change of nesting breaks it too.
  EXPECT_NE(IOS(kServerID, 7, "", "h", 1, "k", {}).find("<key>AirPrint</key>\n\t\t\t\t<array/>"),
            std::string::npos);
}

TEST(ProfileTest, HostileNamesAreEscaped) {
  TW_REQUIRE_PROFILE_CHECKERS();
  testutil::TempDir dir("profile");
  // The name tries to close its string and add a second PayloadType. It ends in U+0001, which XML
  // 1.0 cannot carry, so U+FFFD is expected in its place.
  std::string name = "</string><key>PayloadType</key><string>x & \x01";
  std::string xml = IOS("srv", 1, name, "h", 1, "k", printers({"a"}));
  json got = testing::ReadPlist(dir.path(), xml);
  EXPECT_EQ(got["PayloadDisplayName"],
            "Tarnwick \u2013 </string><key>PayloadType</key><string>x & \uFFFD");
  EXPECT_EQ(got["PayloadType"], "Configuration");
}

TEST(ProfileTest, UUIDTextForms) {
  EXPECT_TRUE(ParseUUID("6F1C3A52-9D0B-4E7A-8C35-2B5F0D7A41E9"));
  // The refused texts are an empty one, one with 35 characters, one with "x" in place of the first
  // hyphen, and one ending in "g".
  for (std::string_view bad :
       {"", "6f1c3a52-9d0b-4e7a-8c35-2b5f0d7a41e", "6f1c3a52x9d0b-4e7a-8c35-2b5f0d7a41e9",
        "6f1c3a52-9d0b-4e7a-8c35-2b5f0d7a41eg"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUUID(bad));
  }
  // RFC 4122's own example: www.example.com in the DNS namespace.
  auto dns = ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  EXPECT_EQ(FormatUUID(NameUUID(*dns, "www.example.com")), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PROFILE_CHECKERS();
    ca_ = std::make_unique<testing::TestCA>(dir_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use ca_ without
    // checking it.
    ASSERT_TRUE(ca_->ok());
  }
  // Declared before ca_, which is built from its path. Members are destroyed in reverse order, so
  // the directory object outlives ca_.
  testutil::TempDir dir_{"sign"};
  std::unique_ptr<testing::TestCA> ca_;
  // The device name ends in a carriage return and a line feed, so the comparison of the signed
  // content also covers a name with line-ending characters.
  std::string profile_ =
      IOS(kServerID, 3, "Desk \r\n", "print.example", 8443, "key", printers({"office"}));
};

TEST_F(SignTest, VerifiesAgainstTheRootAndCarriesTheProfileUnchanged) {
  // certs is the number of certificates the signature should carry: 1 for a leaf issued by the
  // root, 2 when an intermediate comes with it.
  struct Case {
    std::string name;
    std::shared_ptr<const net::Certificate> cert;
    size_t certs;
  };
  for (const Case& c : {Case{"root -> leaf (RSA)", ca_->direct, 1},
                        Case{"root -> intermediate -> leaf (P-256)", ca_->chained, 2}}) {
    SCOPED_TRACE(c.name);
    auto der = Sign(profile_, c.cert);
    ASSERT_TRUE(der) << der.error().Text();
    auto v = testing::VerifyCMS(dir_.path(), *der, ca_->rootFile);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.content, profile_) << "carried byte for byte (no line-ending translation)";

    std::string printed = testing::PrintCMS(dir_.path(), *der);
    EXPECT_NE(printed.find("contentType: pkcs7-signedData"), std::string::npos) << printed;
    EXPECT_NE(printed.find("eContentType: pkcs7-data"), std::string::npos);
    EXPECT_NE(printed.find("algorithm: sha256"), std::string::npos);
    EXPECT_NE(printed.find("object: signingTime"), std::string::npos);
    EXPECT_NE(printed.find("object: messageDigest"), std::string::npos);
    EXPECT_NE(printed.find("object: contentType"), std::string::npos);
    EXPECT_EQ(printed.find("SMIMECapabilities"), std::string::npos);
    EXPECT_NE(printed.find("issuerAndSerialNumber"), std::string::npos);
    // The certificate set: the leaf and its intermediates, never the root.
    size_t n = 0;
    for (size_t at = 0; (at = printed.find("cert_info:", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, c.certs) << printed;
    EXPECT_EQ(printed.find("CN=Tarnwick Test Root\n        subject"), std::string::npos);

    // Not by a stranger's root.
    std::string otherRoot = dir_.path() + "/other-root.pem";
    EXPECT_FALSE(testing::VerifyCMS(dir_.path(), *der, otherRoot).ok);
  }
}

TEST_F(SignTest, RefusesWhatCannotSign) {
  auto empty = Sign(profile_, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "profile: signing certificate is empty");

  // A leaf followed by an intermediate that did not issue it.
  auto broken = ca_->load(ca_->otherPEM + ca_->interPEM, "other");
  // Loading accepts the mismatched pair, so the refusal below comes from Sign. Its message counts
  // from 1: the leaf is certificate 1, the intermediate certificate 2.
  ASSERT_TRUE(broken);
  auto r = Sign(profile_, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "profile: sign: certificate 1 of the chain is not signed by certificate 2");
}

}  // namespace
}  // namespace tarnwick::web::enroll
