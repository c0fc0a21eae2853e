/*
 * Tests the device pages end to end: a signed-in browser gets and posts forms, and the results are
 * checked in the page text, the log, the store and the real device service. The service is also
 * called directly, to enroll devices without the form and to see whether a key or a link's code
 * still works. Ids are often written as plain numbers, because the first device enrolled in a test
 * gets 1 and the next one 2. Tests that change the site's dependencies after setup call Build
 * again before they sign in.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/web/admin/admin_pages_test.h"
#include "internal/web/admin/devices_pages.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {
namespace {

using testutil::LogCapture;

// Adds helpers that read the enrollment link and its QR image out of a page, build the new-device
// form and list the stored devices.
class DevicesTest : public PagesTest {
 protected:
  // The link and the PNG of the QR code on a link page.
  struct Shown {
    std::string link, png;
  };
  // Reads the link from its anchor and the image from its data URL. A page without them, or an
  // image that does not decode, gives empty strings, so a test has to check for content before it
  // relies on them.
  Shown LinkOf(const Answer& a) {
    Shown s;
    s.link = Find(a.body, R"re(id="enroll-link" href="([^"]*)")re");
    std::string b64 = Find(a.body, R"re(class="qr" src="data:image/png;base64,([^"]*)")re");
    s.png = base::DecodeBase64(b64).value_or("");
    return s;
  }
  http::Values Form(const std::string& name, std::vector<std::string> printers = {}) {
    http::Values f;
    f.Set("name", name);
    // Add and not Set, because each ticked printer sends a field of the same name.
    for (auto& p : printers) f.Add("printer", p);
    return f;
  }
  std::vector<model::Device> Devices() {
    // A failed read gives an empty list too.
    return st_->ListDevices().value_or(std::vector<model::Device>{});
  }
};

TEST_F(DevicesTest, ANewDeviceGetsALinkWhoseQRCodeScansToTheSameLink) {
  TW_REQUIRE_PROGRAM("zbarimg");
  auto b = SignedIn();
  LogCapture logs;
  // The name is left empty on purpose: the page and the list then have to show the numbered
  // fallback label.
  Answer a = b.Post("/devices/new", Form(""), "/devices/new");
  ASSERT_EQ(a.code, 200) << a.body;
  Shown s = LinkOf(a);
  EXPECT_TRUE(std::regex_match(
      s.link, std::regex(R"(https://192\.168\.1\.20:8443/enroll/[A-Za-z0-9_-]{43})")))
      << s.link;
  EXPECT_TRUE(Has(a, ">" + s.link + "</a>"));        // the link as text
  EXPECT_TRUE(Has(a, "value=\"" + s.link + "\" "));  // and in a field to copy
  EXPECT_TRUE(Has(a, "<h2><bdi>New device #1</bdi></h2>"));
  EXPECT_TRUE(Has(a, "alt=\"QR code of the enrollment link\" width=\"320\" height=\"320\""));
  // The image is a 320 x 320 PNG that scans to exactly the shown link.
  ASSERT_GT(s.png.size(), 24u);
  // The first byte of the PNG signature is not a letter; the name follows it in bytes 1 to 3.
  EXPECT_EQ(s.png.substr(1, 3), "PNG");
  // In a PNG file, bytes 16 to 23 hold the width and the height as big-endian 32-bit numbers, and
  // 0x140 is 320. The length 8 is given because the text starts with a zero byte and would
  // otherwise end there.
  EXPECT_EQ(s.png.substr(16, 8), std::string("\0\0\x01\x40\0\0\x01\x40", 8));
  // Reading the image back proves that it carries the shown link, which its size and header alone
  // would not.
  EXPECT_EQ(Scan(s.png), s.link);
  ASSERT_EQ(logs->With("admin: device enrolled").size(), 1u);
  EXPECT_EQ(logs->With("admin: device enrolled")[0].Get("id"), "1");
  // The code is the one the public side takes; the key is not on the page.
  std::string code = s.link.substr(s.link.rfind('/') + 1);
  // Pending finds the device by its code without handing out a key. Redeem does hand it out, and
  // the key is then looked for in the page, so this has to happen before a is replaced by the
  // list.
  auto pending = svc_.Pending(code);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->ID, 1);
  auto redeemed = svc_.Redeem(code);
  ASSERT_TRUE(redeemed);
  EXPECT_FALSE(Has(a, redeemed->key));
  // Listed under its fallback label with every printer.
  a = b.Do("GET", "/devices");
  EXPECT_TRUE(Has(a, "<strong><bdi>New device #1</bdi></strong>"));
  EXPECT_TRUE(Has(a, ">All printers</td>"));
  EXPECT_TRUE(Has(a, "Active"));
}

TEST_F(DevicesTest, TheFormRefusesBadPrintersAndLongNamesAndKeepsWhatWasTyped) {
  int64_t office = AddPrinter("Office", "office");
  AddPrinter("Labels", "labels");
  auto b = SignedIn();
  // The Arabic letter takes two bytes in UTF-8, so arabic100 is 200 bytes long but has 100
  // characters: a limit counted in bytes would refuse it.
  std::string hundred(100, 'n'), arabic100;
  for (int i = 0; i < 100; i++) arabic100 += "ن";
  // The bad printers cover a text that is no number, an unknown id after a good one, a number with
  // a letter behind it and an empty value.
  struct Case {
    std::string name;
    std::vector<std::string> printers;
    std::string message;
    std::string field;  // the id of the field marked as the one at fault
  } cases[] = {
      {"Anna", {"abc"}, "Choose the printers from the list.", "printers"},
      {"Anna", {std::to_string(office), "999"}, "Choose the printers from the list.", "printers"},
      {"Anna", {"1x"}, "Choose the printers from the list.", "printers"},
      {"Anna", {""}, "Choose the printers from the list.", "printers"},
      {hundred + "x", {std::to_string(office)}, "Enter a name of at most 100 characters.", "name"},
      // The printer check comes first.
      {hundred + "x", {"abc"}, "Choose the printers from the list.", "printers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10) + " " + (c.printers.empty() ? "" : c.printers.back()));
    Answer a = b.Post("/devices/new", Form(c.name, c.printers), "/devices/new");
    EXPECT_EQ(a.code, 400);
    EXPECT_TRUE(Has(a, c.message)) << a.body;
    // The typed name has to come back in the field even when it is the one refused.
    EXPECT_TRUE(Has(a, "name=\"name\" value=\"" + c.name + "\""));
    // In the form's card, which the form posts to, on the field at fault.
    ExpectErrorIn(a, "new-device", c.field);
    EXPECT_TRUE(Has(a, "action=\"/devices/new#new-device\""));
  }
  // Ticked printers come back ticked.
  Answer a = b.Post("/devices/new", Form("Anna", {std::to_string(office), "abc"}), "/devices/new");
  // The good printer is sent before the bad one, so it is already selected when the check stops.
  EXPECT_TRUE(Has(a, "name=\"printer\" value=\"" + std::to_string(office) + "\" checked"));
  // None of the refused posts above may have left a device behind.
  EXPECT_TRUE(Devices().empty());
  // 100 characters are fine, counted as characters, not bytes; a repeated
  // printer is allowed once.
  a = b.Post("/devices/new",
             Form("  " + arabic100 + "  ", {std::to_string(office), std::to_string(office)}),
             "/devices/new");
  EXPECT_EQ(a.code, 200) << a.body;
  ASSERT_EQ(Devices().size(), 1u);
  // The blanks around the name are gone, and they did not count towards its 100 characters.
  EXPECT_EQ(Devices()[0].Name, arabic100);
  EXPECT_EQ(Devices()[0].PrinterIDs, std::vector<int64_t>{office});
}

// Runs enrollBase directly over combinations of settings and start-up values. In a case, host,
// port and mode are the stored settings, while lan, publicPort and relay come from Deps.
TEST_F(DevicesTest, LinkBases) {
  struct Case {
    std::string name, host, port, mode, relay, lan;
    int publicPort;
    std::string want;
  } cases[] = {
      {"LAN address and the default port", "", "", "", "", "192.168.1.20", 8443,
       "https://192.168.1.20:8443"},
      {"public host on 443", "print.example.com", "443", "", "", "192.168.1.20", 8443,
       "https://print.example.com"},
      {"public host on another port", "print.example.com", "9443", "direct", "", "", 8443,
       "https://print.example.com:9443"},
      {"a port that is no number", "print.example.com", "x", "", "", "", 8443,
       "https://print.example.com:8443"},
      {"no public port at all", "print.example.com", "", "", "", "", 0,
       "https://print.example.com"},
      {"IPv6 LAN address", "", "", "", "", "fd00::20", 8443, "https://[fd00::20]:8443"},
      {"no host", "", "", "", "", "", 8443, ""},
      {"relay mode with a relay name", "print.example.com", "443", " relay ", "abc.relay.example",
       "192.168.1.20", 8443, "https://abc.relay.example"},
      {"relay mode without a relay name", "print.example.com", "443", "relay", "", "", 8443,
       "https://print.example.com"},
      {"direct mode never uses the relay name", "", "", "direct", "abc.relay.example",
       "192.168.1.20", 8443, "https://192.168.1.20:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deps d = deps_;
    d.PublicHost = c.lan;
    d.PublicPort = c.publicPort;
    // The callback is set in each case and may return an empty name, so the case of relay mode
    // without a name tests the fallback to public_host. The name is captured by value.
    d.RelayHost = [r = c.relay] { return r; };
    ASSERT_TRUE(st_->SetSetting("public_host", c.host));
    ASSERT_TRUE(st_->SetSetting("public_port", c.port));
    ASSERT_TRUE(st_->SetSetting("access_mode", c.mode));
    // A server of its own for each case, since Deps differ from one to the next. The settings are
    // written to the store they share, so each case sets all three, even to empty.
    auto s = server::Make(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(enrollBase(**s), c.want);
  }
}

TEST_F(DevicesTest, WithoutAnAddressForPhonesNoLinkIsMade) {
  deps_.PublicHost = "";
  // The site must be built again to work with the emptied host; SetUp built it with 192.168.1.20.
  Build();
  auto b = SignedIn();
  Answer a = b.Post("/devices/new", Form("Anna"), "/devices/new");
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "set the public domain under Settings first"));
  // The error belongs to the form, but no single field is at fault.
  ExpectErrorIn(a, "new-device", "");
  EXPECT_TRUE(Devices().empty());
  // Enrolled through the service, because the page refuses to make a device without an address.
  auto made = svc_.Enroll("Old", {});
  ASSERT_TRUE(made);
  a = b.Post("/devices/1/renew", {}, "/devices");
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "set the public domain under Settings first"));
  EXPECT_TRUE(Has(a, "<h1>Renew</h1>"));
  EXPECT_FALSE(Has(a, "class=\"qr\""));
  // The old key still works: nothing was renewed.
  int64_t p = AddPrinter("Office", "office");
  (void)p;
  // Authenticate needs the slug of a printer, so one is added first. The device was enrolled with
  // an empty printer list and may therefore use a printer added later.
  EXPECT_TRUE(svc_.Authenticate(made->key, "office"));
}

// Takes one device through its whole life, and each step builds on the state the one before it
// left: refused delete, revoke, renew, rename, revoke again and delete. The key from Enroll is
// kept to see when it stops working.
TEST_F(DevicesTest, RevokeRenewRenameAndDelete) {
  AddPrinter("Office", "office");
  auto made = svc_.Enroll("Anna", {});
  ASSERT_TRUE(made);
  auto b = SignedIn();
  LogCapture logs;

  // Deleting an active device is refused and keeps it.
  Answer a = b.Post("/devices/1/delete", {}, "/devices");
  // The store refuses to delete a device that is not revoked, and the handler turns this into a
  // 409 with the list and a message.
  EXPECT_EQ(a.code, 409);
  EXPECT_TRUE(Has(a, "Revoke the device before deleting it."));
  EXPECT_EQ(Devices().size(), 1u);

  // Revoke asks first, as delete does: the button opens its dialog, whose
  // form revokes.
  a = b.Do("GET", "/devices");
  EXPECT_TRUE(Has(a, R"(<a class="button danger small" href="#revoke-1">Revoke</a>)")) << a.body;
  EXPECT_TRUE(Has(a, R"(<div class="modal" id="revoke-1" role="dialog")")) << a.body;
  EXPECT_TRUE(Has(a, "<h2 id=\"revoke-1-title\">Revoke this device?</h2>"));
  EXPECT_TRUE(Has(a, "action=\"/devices/1/revoke\""));
  // An active device offers only the revoke dialog; after the revocation below it is the other way
  // round.
  EXPECT_FALSE(Has(a, "id=\"delete-1\""));
  a = b.Post("/devices/1/revoke", {}, "/devices");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/devices");
  ASSERT_TRUE(Devices()[0].RevokedAt);
  // The handler passes the server's time to the store, so the stamp has to be exactly that of the
  // test's clock.
  EXPECT_EQ(*Devices()[0].RevokedAt, base::Time(std::chrono::nanoseconds(now_.load())));
  EXPECT_FALSE(svc_.Authenticate(made->key, "office"));
  EXPECT_EQ(logs->With("admin: device revoked").at(0).Get("name"), "Anna");
  a = b.Do("GET", "/devices");
  EXPECT_TRUE(Has(a, "Revoked"));
  EXPECT_TRUE(Has(a, "href=\"#delete-1\""));  // the delete button opens its dialog
  EXPECT_TRUE(Has(a, "id=\"delete-1\""));
  EXPECT_TRUE(Has(a, "action=\"/devices/1/delete\""));
  EXPECT_FALSE(Has(a, "action=\"/devices/1/revoke\""));

  // Renew ends the key at once: it asks first, as revoke does, and says
  // that the phone needs the new link.
  a = b.Do("GET", "/devices");
  EXPECT_TRUE(Has(a, R"(<a class="button secondary small" href="#renew-1">Renew</a>)")) << a.body;
  EXPECT_FALSE(Has(a, R"(<button type="submit" class="secondary small">Renew</button>)"));
  EXPECT_TRUE(Has(a, R"(<div class="modal" id="renew-1" role="dialog")"));
  EXPECT_TRUE(Has(a, "<h2 id=\"renew-1-title\">Renew the link of this device?</h2>"));
  EXPECT_TRUE(Has(a, "It prints again only once the new link"));
  EXPECT_TRUE(Has(a, "action=\"/devices/1/renew\""));

  // Renewing gives a new link, clears the revocation and ends the old key.
  a = b.Post("/devices/1/renew", {}, "/devices");
  // This post carries no token, so the link page is the answer itself. With a token it would be a
  // redirect, as ARenewalSentTwiceShowsOneLinkThatWorks checks.
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_TRUE(Has(a, "<h1>Renew</h1>"));
  EXPECT_TRUE(Has(a, "<h2><bdi>Anna</bdi></h2>"));
  EXPECT_TRUE(Has(a, "Its old key no longer works"));
  Shown s = LinkOf(a);
  std::string code = s.link.substr(s.link.rfind('/') + 1);
  EXPECT_FALSE(Devices()[0].RevokedAt);
  auto redeemed = svc_.Redeem(code);
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  // The renewal lifted the revocation, so the old key is refused here because it was replaced, and
  // not because the device is still revoked.
  EXPECT_FALSE(svc_.Authenticate(made->key, "office"));
  EXPECT_TRUE(svc_.Authenticate(redeemed->key, "office"));
  EXPECT_EQ(logs->With("admin: device renewed").size(), 1u);

  // Rename: trimmed; 101 characters refused; empty allowed.
  a = b.Post(
      "/devices/1/rename",
      [] {
        http::Values f;
        f.Set("name", "  Büro iPad\t");
        return f;
      }(),
      "/devices");
  EXPECT_EQ(a.code, 303);
  // The blanks in front and the tab at the end are trimmed, while the space inside the name stays.
  EXPECT_EQ(Devices()[0].Name, "Büro iPad");
  EXPECT_EQ(logs->With("admin: device renamed").at(0).Get("name"), "Büro iPad");
  a = b.Post(
      "/devices/1/rename",
      [] {
        http::Values f;
        f.Set("name", std::string(101, 'x'));
        return f;
      }(),
      "/devices");
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "Enter a name of at most 100 characters."));
  // The refused name must not replace the stored one.
  EXPECT_EQ(Devices()[0].Name, "Büro iPad");
  ASSERT_TRUE(st_->SetDeviceReportedName(1, "Anna's phone"));
  a = b.Do("GET", "/devices");
  // While the device has a name of its own, the reported one is shown beside it and not as the
  // label. The apostrophe comes out escaped.
  EXPECT_TRUE(Has(a, "title=\"Name reported by the device\"><bdi>Anna&#39;s phone</bdi></div>"));
  a = b.Post(
      "/devices/1/rename",
      [] {
        http::Values f;
        f.Set("name", "");
        return f;
      }(),
      "/devices");
  EXPECT_EQ(a.code, 303);
  a = b.Do("GET", "/devices");
  EXPECT_TRUE(
      Has(a, "<strong><bdi>Anna&#39;s phone</bdi></strong>"));  // the reported name takes over

  // Delete once revoked.
  a = b.Post("/devices/1/revoke", {}, "/devices");
  // The same delete that got 409 at the start now goes through, because the device is revoked.
  a = b.Post("/devices/1/delete", {}, "/devices");
  EXPECT_EQ(a.code, 303);
  EXPECT_TRUE(Devices().empty());
  EXPECT_EQ(logs->With("admin: device deleted").size(), 1u);
  a = b.Do("GET", "/devices");
  EXPECT_TRUE(Has(a, "No devices yet."));
}

// The ids include signs, a hex form, trailing letters, an encoded blank and a number too large for
// 64 bits. 0 and 99 are well-formed but belong to no device.
TEST_F(DevicesTest, BadAndUnknownIDsAre404) {
  ASSERT_TRUE(svc_.Enroll("Anna", {}));
  auto b = SignedIn();
  for (std::string id :
       {"abc", "0", "-1", "1x", "+1", "0x1", "99", "99999999999999999999", "%20"}) {
    for (std::string action : {"revoke", "rename", "delete", "renew"}) {
      SCOPED_TRACE(id + "/" + action);
      Answer a = b.Post("/devices/" + id + "/" + action, {}, "/devices");
      EXPECT_EQ(a.code, 404);
      // The answer is the plain 404 text and not a page of the site.
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
  // The one real device is still there and untouched after all these posts.
  ASSERT_EQ(Devices().size(), 1u);
  EXPECT_FALSE(Devices()[0].RevokedAt);
}

TEST_F(DevicesTest, PrinterNamesAndLabels) {
  int64_t office = AddPrinter("Office", "office");
  int64_t labels = AddPrinter("Labels", "labels");
  // No printer has the id 12. The unknown id is kept at its place between the others, so the list
  // has to show "#12" there.
  ASSERT_TRUE(svc_.Enroll("", {office, 12, labels}));
  ASSERT_TRUE(st_->SetDeviceReportedName(1, "iphone"));  // generic: never a label
  auto b = SignedIn();
  Answer a = b.Do("GET", "/devices");
  EXPECT_TRUE(Has(a, "><span><bdi>Office</bdi>, <bdi>#12</bdi>, <bdi>Labels</bdi></span></td>"));
  EXPECT_TRUE(Has(a, "<strong><bdi>New device #1</bdi></strong>"));
  // The pages follow the stored language from the next request on. Arabic changes the separator
  // between the names as well as the fallback label.
  ASSERT_TRUE(st_->SetSetting("lang", "ar"));
  a = b.Do("GET", "/devices");
  EXPECT_TRUE(Has(a, "><span><bdi>Office</bdi>، <bdi>#12</bdi>، <bdi>Labels</bdi></span></td>"))
      << a.body;
  EXPECT_TRUE(Has(a, "<strong><bdi>جهاز جديد رقم 1</bdi></strong>"));
  ASSERT_TRUE(st_->SetSetting("lang", "tr"));
  a = b.Do("GET", "/devices/new");
  EXPECT_TRUE(Has(a, "<h1>Yeni cihaz</h1>"));
  EXPECT_TRUE(Has(a, "<span><bdi>Office</bdi></span>"));
}

// A device whose unprinted jobs fill its share of the spool is marked, with
// what they hold, in every language; a device within its share is not.
TEST_F(DevicesTest, ADeviceOverItsSpoolShareIsMarked) {
  ASSERT_TRUE(svc_.Enroll("Flood phone", {}));
  ASSERT_TRUE(svc_.Enroll("Anna's iPhone", {}));
  deps_.Spool = [] {
    // The first device holds one byte more than its 52 MiB, which must round up to 53, or the hint
    // would say 52 of 52. The second holds 3 MiB and is not over its share.
    return std::vector<DeviceSpool>{{1, (52 << 20) + 1, 52 << 20, true},
                                    {2, 3 << 20, 52 << 20, false}};
  };
  // Built again so that the site uses the Spool callback set above.
  Build();
  auto b = SignedIn();
  struct Case {
    std::string lang, mark, hint;
  };
  const Case cases[] = {
      {"en", ">Over its disk share</span>",
       "Its jobs waiting to print hold 53 MiB of its 52 MiB share of the server&#39;s disk; its "
       "new "
       "jobs are refused until some have printed."},
      {"ar", ">تجاوز حصته من القرص</span>",
       "تشغل مهامه التي تنتظر الطباعة 53 ميغابايت من حصته البالغة 52 ميغابايت"},
      {"tr", ">Disk payını aştı</span>",
       "sunucu diskindeki 52 MiB payının 53 MiB kadarını kaplıyor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(st_->SetSetting("lang", c.lang));
    Answer a = b.Do("GET", "/devices");
    ASSERT_EQ(a.code, 200) << a.body;
    // Once, in the flood phone's row, which comes first.
    size_t mark = a.body.find(c.mark);
    ASSERT_NE(mark, std::string::npos) << a.body;
    // No second mark may follow. Together with the order of the two names around it, this ties the
    // mark to the first device's row.
    EXPECT_EQ(a.body.find(c.mark, mark + 1), std::string::npos);
    EXPECT_LT(a.body.find("Flood phone"), mark);
    EXPECT_GT(a.body.find("Anna&#39;s iPhone"), mark) << a.body;
    EXPECT_TRUE(Has(a, c.hint)) << a.body;
  }
}

// Puts one text with a script tag and both kinds of quotes wherever a name or message can come
// from outside: the printer, a device's own and reported names, and the user, title and error of a
// job. Each page that shows them is then read in all three languages.
TEST_F(DevicesTest, HostileNamesAreEscapedEverywhere) {
  const std::string hostile = R"(<script>alert("x")</script>' onmouseover='x)";
  int64_t p = AddPrinter(hostile, "evil");
  auto made = svc_.Enroll(hostile, {p});
  ASSERT_TRUE(made);
  ASSERT_TRUE(svc_.Enroll("", {p}));
  // The second device has no name of its own, so the reported one becomes its label and takes
  // another way into the page.
  ASSERT_TRUE(st_->SetDeviceReportedName(2, hostile));
  model::Job j;
  j.Source = "ipp";
  j.DeviceID = 1;
  j.PrinterID = p;
  j.UserName = hostile;
  j.Title = hostile;
  j.State = "failed";
  j.Error = hostile;
  ASSERT_TRUE(st_->CreateJob(j));
  for (std::string lang : {"en", "ar", "tr"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(st_->SetSetting("lang", lang));
    auto b = SignedIn();
    std::vector<Answer> pages = {b.Do("GET", "/devices"), b.Do("GET", "/devices/new"),
                                 b.Post("/devices/1/renew", {}, "/devices"),
                                 b.Post(
                                     "/devices/new",
                                     [&] {
                                       http::Values f;
                                       // The extra 100 characters make the name too long, so the
                                       // form comes back with the hostile text in its value
                                       // attribute.
                                       f.Set("name", hostile + std::string(100, 'x'));
                                       return f;
                                     }(),
                                     "/devices/new"),
                                 b.Do("GET", "/jobs")};
    for (const Answer& a : pages) {
      // Checks both sides: the raw text must not appear, and the escaped form must, which shows
      // that the page really printed the name and did not just drop it.
      EXPECT_FALSE(Has(a, "<script>")) << a.body;
      EXPECT_FALSE(Has(a, "' onmouseover")) << a.body;
      EXPECT_TRUE(Has(a, "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&#39; onmouseover=&#39;x"))
          << a.body;
    }
  }
}

TEST_F(DevicesTest, AFormSentTwiceMakesOneDevice) {
  auto b = SignedIn();
  Answer form = b.Do("GET", "/devices/new");
  std::string once = Find(form.body, R"re(name="once" value="([0-9a-f]{32})")re");
  ASSERT_FALSE(once.empty()) << form.body;
  http::Values f = Form("Anna");
  // The token fields are filled in by hand and sent with Do, so that exactly the same body can be
  // posted more than once.
  f.Set("csrf", Browser::CSRF(form.body));
  f.Set("once", once);
  Answer first = b.Do("POST", "/devices/new", f.Encode());
  Answer second = b.Do("POST", "/devices/new", f.Encode());
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(second.code, 200);
  // The second answer shows the recorded link of the first, which is why both are 200 and only one
  // device exists.
  EXPECT_EQ(LinkOf(first).link, LinkOf(second).link);
  EXPECT_EQ(Devices().size(), 1u);
  // Sent at the same moment from two connections: still one device.
  form = b.Do("GET", "/devices/new");
  f.Set("once", Find(form.body, R"re(name="once" value="([0-9a-f]{32})")re"));
  // Each thread writes to its own element and posts with its own copy of the browser, while f is
  // only read. The vector has its full size before the threads start, so their references stay
  // valid.
  std::vector<Answer> got(4);
  std::vector<std::thread> posts;
  for (auto& g : got)
    posts.emplace_back(
        [&, copy = b]() mutable { g = copy.Do("POST", "/devices/new", f.Encode()); });
  for (auto& t : posts) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.code, 200);
    // The posts that lose the race have to show the winner's link, and not an error or the list.
    EXPECT_EQ(LinkOf(g).link, LinkOf(got[0]).link);
  }
  EXPECT_EQ(Devices().size(), 2u);
  // A refused form can be sent again once corrected, with the same token.
  form = b.Do("GET", "/devices/new");
  f.Set("once", Find(form.body, R"re(name="once" value="([0-9a-f]{32})")re"));
  f.Set("name", std::string(101, 'x'));
  // A refused post does not use its token up: the same one makes the device below once the name is
  // short enough.
  EXPECT_EQ(b.Do("POST", "/devices/new", f.Encode()).code, 400);
  f.Set("name", "Bob");
  EXPECT_EQ(b.Do("POST", "/devices/new", f.Encode()).code, 200);
  EXPECT_EQ(Devices().size(), 3u);
  // Another session cannot replay a token to read the link.
  auto other = SignedIn();
  Answer theirs = other.Do("POST", "/devices/new",
                           [&] {
                             http::Values g = f;
                             // The other session needs its own csrf value; with the first one's,
                             // the post would be refused before its once token is looked at.
                             g.Set("csrf", Browser::CSRF(other.Do("GET", "/devices/new").body));
                             return g;
                           }()
                               .Encode());
  EXPECT_EQ(theirs.code, 200);
  // The borrowed token counts as unused in the other session. The post makes a device of its own
  // there and does not show the first session's link.
  EXPECT_EQ(Devices().size(), 4u);
}

TEST_F(DevicesTest, ARenewalSentTwiceShowsOneLinkThatWorks) {
  ASSERT_TRUE(svc_.Enroll("Anna", {}));
  ASSERT_TRUE(svc_.Enroll("Bob", {}));
  auto b = SignedIn();
  Answer list = b.Do("GET", "/devices");
  std::string once = Find(list.body, R"re(name="once" value="([0-9a-f]{32})")re");
  ASSERT_FALSE(once.empty()) << list.body;
  http::Values f;
  f.Set("csrf", Browser::CSRF(list.body));
  // The list page has one token for all its renew forms, so f can stand for the form of either
  // device; only the address differs.
  f.Set("once", once);
  // Each post leaves the browser on the link's own address (GET), which
  // shows the link again when reloaded.
  Answer first = b.Do("POST", "/devices/1/renew", f.Encode());
  ASSERT_EQ(first.code, 303) << first.body;
  EXPECT_EQ(first.Location(), "/devices/1/renewed?once=" + once);
  Answer second = b.Do("POST", "/devices/1/renew", f.Encode());
  ASSERT_EQ(second.code, 303);
  EXPECT_EQ(second.Location(), first.Location());
  Answer shown = b.Do("GET", first.Location());
  ASSERT_EQ(shown.code, 200) << shown.body;
  std::string link = LinkOf(shown).link;
  EXPECT_EQ(LinkOf(b.Do("GET", first.Location())).link, link);
  // The link still works after both posts, so the second one did not renew again and end it.
  EXPECT_TRUE(svc_.Pending(link.substr(link.rfind('/') + 1)));
  EXPECT_EQ(shown.header.Get("Cache-Control"), "no-store");
  // The same page's renew form of another device renews that one.
  Answer other = b.Do("POST", "/devices/2/renew", f.Encode());
  ASSERT_EQ(other.code, 303);
  Answer otherShown = b.Do("GET", other.Location());
  EXPECT_TRUE(Has(otherShown, "<h2><bdi>Bob</bdi></h2>"));
  EXPECT_NE(LinkOf(otherShown).link, link);
  // A token of no renewal, of another device or of another session shows
  // no link: the list, whose Renew makes one.
  auto stranger = SignedIn();
  // The first token is well-formed but was never used. The second was used for device 2, but the
  // added x makes it no hex text. The third address is valid, only not in this session.
  const std::pair<Browser*, std::string> strangers[] = {
      {&b, "/devices/1/renewed?once=00ff"},
      {&b, "/devices/2/renewed?once=" + once + "x"},
      {&stranger, first.Location()}};
  for (const auto& [who, path] : strangers) {
    SCOPED_TRACE(path);
    Answer a = who->Do("GET", path);
    EXPECT_EQ(a.code, 303);
    EXPECT_EQ(a.Location(), "/devices");
  }
}

TEST_F(DevicesTest, StoreFailuresShowTheErrorPage) {
  auto b = SignedIn();
  ASSERT_TRUE(svc_.Enroll("Anna", {}));
  // The sign-in and the enrollment come first, while the store still works. Each of the three
  // requests below reads the printers, so this one table is enough to make them fail.
  BreakTable("printers");
  for (auto [method, path] :
       {std::pair{"GET", "/devices"}, {"GET", "/devices/new"}, {"POST", "/devices/new"}}) {
    SCOPED_TRACE(path);
    // The posts name /settings as the page they come from, since the device pages themselves fail
    // by now.
    Answer a =
        method == std::string("GET") ? b.Do("GET", path) : b.Post(path, Form("x"), "/settings");
    EXPECT_EQ(a.code, 500);
    EXPECT_TRUE(Has(a, "Internal error. Please try again."));
    EXPECT_TRUE(Has(a, "href=\"/devices\""));
  }
  // With the devices table gone as well, the revoke already fails while looking the device up, and
  // that must give the error page and not a 404.
  BreakTable("devices");
  Answer a = b.Post("/devices/1/revoke", {}, "/settings");
  EXPECT_EQ(a.code, 500);
  EXPECT_TRUE(Has(a, "Internal error. Please try again."));
}

}  // namespace
}  // namespace tarnwick::web::admin
