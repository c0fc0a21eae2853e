/*
 * Checks how discovered printers are matched against stored ones and how the admin pages offer
 * them. The plain tests pass hand-built Found entries straight to unadded and foundRowID. The
 * fixture tests sign in a browser and read or post real pages, while a watcher with a fake scan
 * supplies whatever the test last put into found_. Scan swaps that list under mu_ and then
 * rescans, so a page is read only after the new list is in place. Tests that change deps_ call
 * Build afterwards. The last two run on the bare site fixture, without the fake watcher.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/printer_view.h"
#include "internal/web/admin/server.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {
namespace {

using discovery::Found;

bool Has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }

// Leaves UUID, Ident, Alt, Device and QueuePort unset. No helper here fills UUID, so a printer
// hidden in these tests is hidden by its identity keys and not by unadded's UUID check.
Found entry(std::string key, std::string name, std::string conn, std::string uri, std::string host,
            int port, std::string lang) {
  Found f;
  f.Key = std::move(key);
  f.Name = std::move(name);
  f.Conn = std::move(conn);
  f.URI = std::move(uri);
  f.Host = std::move(host);
  f.Port = port;
  f.Lang = std::move(lang);
  return f;
}
Found ipp(std::string key, std::string name, std::string host, std::string uri) {
  return entry(std::move(key), std::move(name), "ipp", std::move(uri), std::move(host), 631, "pdf");
}
Found raw(std::string key, std::string name, std::string host, int port = 9100) {
  // Built first because host is moved away in the return. The row's target comes from Host and
  // Port, not from this URI.
  std::string uri = "raw://" + host + ":" + std::to_string(port);
  return entry(std::move(key), std::move(name), "raw9100", uri, host, port, "pdf");
}
// The identity serves as both URI and Ident. When it is weak, foundIDs skips the URI for being
// equal to Ident and adds no ident key either, so nothing is left to match a stored printer.
Found usbRaw(std::string key, std::string ident) {
  Found f = entry(std::move(key), "Label " + ident, "usb-raw", ident, "", 0, "zpl");
  f.Ident = ident;
  f.Device = "/dev/usb/lp0";
  return f;
}
// The identity and the port vary separately, so a test can move one printer to another port or put
// a weak identity on the same one.
Found usbIPP(std::string key, std::string ident, int port) {
  std::string uri = "ipp://localhost:" + std::to_string(port) + "/ipp/print";
  Found f = entry(std::move(key), "USB " + ident, "usb-ipp", uri, "localhost", port, "pdf");
  f.Ident = ident;
  f.Alt = {uri};
  return f;
}
// The queue name goes into URI, which is where foundIDs takes its "queue:" key from. The port only
// decides whether the row is marked as USB.
Found queue(std::string key, std::string name, std::string port) {
  Found f = entry(std::move(key), name, "system", name, "", 0, "pdf");
  f.QueuePort = std::move(port);
  return f;
}

// Which argument carries the identity depends on the kind: Queue holds the queue name for "system"
// and the device identity for "usb-ipp", while "raw" is matched by host alone.
model::Printer stored(std::string kind, std::string uri, std::string queue = "",
                      std::string host = "") {
  model::Printer p;
  p.Kind = std::move(kind);
  p.URI = std::move(uri);
  p.Queue = std::move(queue);
  p.Host = std::move(host);
  return p;
}

// Keeps the order of the rows, so comparing the result also checks that unadded preserves
// discovery order.
std::vector<std::string> keys(const std::vector<foundRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Key);
  return out;
}

TEST(Unadded, StoredPrintersHideTheFoundOnesTheyAre) {
  using V = std::vector<std::string>;
  // For usb-ipp, "sn:X1" is strong and gives an "ident:" key that matches across ports 60000 and
  // 60002. "mm:HP+Laser" is weak, so only an equal URI, port included, hides the entry.
  struct Case {
    std::string name;
    std::vector<Found> found;
    std::vector<model::Printer> printers;
    // Keys of the rows that must remain, in the order found. An entry is missing either because a
    // stored printer matches it or because rowFor refuses it, as it does for an unknown connection
    // such as "bluetooth".
    V listed;
  } cases[] = {
      {"an IPP printer on the host of a stored one, another path",
       {ipp("a", "A", "10.0.0.9", "ipp://10.0.0.9:631/other")},
       {stored("ipp", "ipp://10.0.0.9/ipp/print")},
       {}},
      {"two printers of one host: only the stored one's service is hidden, in any scheme",
       {ipp("net:10.0.0.9:631/ipp/print", "A", "10.0.0.9", "ipps://10.0.0.9:631/ipp/print"),
        ipp("net:10.0.0.9:8631/ipp/print", "B", "10.0.0.9", "ipp://10.0.0.9:8631/ipp/print"),
        ipp("net:10.0.0.9:631/other", "C", "10.0.0.9", "ipp://10.0.0.9:631/other")},
       {stored("ipp", "ipp://10.0.0.9/ipp/print"), stored("raw", "", "", "10.0.0.9")},
       {"net:10.0.0.9:8631/ipp/print", "net:10.0.0.9:631/other"}},
      {"a raw socket on the host of a stored IPP printer",
       {raw("a", "A", "10.0.0.9")},
       {stored("ipp", "ipp://10.0.0.9/ipp/print")},
       {}},
      {"another host stays",
       {raw("a", "A", "10.0.0.10")},
       {stored("ipp", "ipp://10.0.0.9/ipp/print")},
       {"a"}},
      {"a host differing in letter case is the same",
       {ipp("a", "A", "PRN.local", "ipp://PRN.local/ipp/print")},
       {stored("raw", "", "", "prn.local")},
       {}},
      {"an entry on localhost is never hidden by its host",
       {ipp("a", "A", "localhost", "ipp://localhost:631/ipp/a")},
       {stored("ipp", "ipp://localhost:631/ipp/b")},
       {"a"}},
      {"a queue of a stored name is hidden, another listed",
       {queue("a", "Office", "IP_10.0.0.5"), queue("b", "Labels", "usb001")},
       {stored("system", "", "Office")},
       {"b"}},
      {"a strong usb-ipp identity on another port",
       {usbIPP("a", "sn:X1", 60002)},
       {stored("usb-ipp", "ipp://localhost:60000/ipp/print", "sn:X1")},
       {}},
      {"a weak usb-ipp identity on another port",
       {usbIPP("a", "mm:HP+Laser", 60002)},
       {stored("usb-ipp", "ipp://localhost:60000/ipp/print", "mm:HP+Laser")},
       {"a"}},
      {"a weak usb-ipp identity on the same port",
       {usbIPP("a", "mm:HP+Laser", 60000)},
       {stored("usb-ipp", "ipp://localhost:60000/ipp/print", "mm:HP+Laser")},
       {}},
      {"a weak usb-raw identity is always listed",
       {usbRaw("a", "usb:0a5f:0164:")},
       {stored("usb-raw", "usb:0a5f:0164:")},
       {"a"}},
      {"a strong usb-raw identity is hidden",
       {usbRaw("a", "usb:0a5f:0164:ZT1")},
       {stored("usb-raw", "usb:0a5f:0164:ZT1")},
       {}},
      {"an entry the add form refuses is dropped",
       {entry("a", "A", "bluetooth", "bt://x", "", 0, "pdf"),
        ipp("b", "B", "10.0.0.3", "http://10.0.0.3/"), raw("c", "C", "10.0.0.4", 0)},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(unadded(c.found, c.printers)), c.listed);
  }
}

// Nothing is stored, so all four entries become rows, and each index below is the entry's place in
// the found list.
TEST(Unadded, RowsSayHowTheyAreAdded) {
  auto rows =
      unadded({raw("r", "R", "fe80::5%eth0"), queue("q", "Labels", "usb001"),
               usbRaw("u", "usb:0a5f:0164:"), ipp("i", "I", "10.0.0.3", "ipps://10.0.0.3/")},
              {});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Kind, "raw");
  // An IPv6 host needs brackets so that its own colons are not taken for the port separator; the
  // zone stays inside them.
  EXPECT_EQ(rows[0].Target, "[fe80::5%eth0]:9100");
  EXPECT_TRUE(rows[0].Identify);
  EXPECT_EQ(rows[1].Kind, "system");
  // The queue port is compared in upper case, so "usb001" counts as USB just as "USB001" would.
  EXPECT_TRUE(rows[1].USB);
  EXPECT_EQ(rows[2].Kind, "usb-raw");
  // The device path replaces the identity as the target shown, while URI still carries the
  // identity.
  EXPECT_EQ(rows[2].Target, "/dev/usb/lp0");
  EXPECT_TRUE(rows[2].Weak);
  EXPECT_TRUE(rows[2].Labels);
  // Only zpl survives as a language of its own; rowFor turns any other value into pdf.
  EXPECT_EQ(rows[2].Lang, "zpl");
  EXPECT_EQ(rows[3].Kind, "ipp");
  EXPECT_FALSE(rows[3].USB);
}

// A raw printer answering the ZPL host query as a Zebra printer does.
class ZPLPeer {
 public:
  ZPLPeer() {
    // Port 0 lets the system pick a free port, which port() reads back from the listener.
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return;
    ln_ = std::move(*l);
    t_ = std::thread([this] {
      // Serves one connection at a time until Accept returns none, which is what closing the
      // listener in the destructor brings about.
      while (auto c = ln_->Accept()) {
        // The query is read once and not examined; each connection gets the same reply.
        char buf[16];
        (void)(*c)->Read(std::span<char>(buf, sizeof buf));
        (void)(*c)->Write("\x02ZT410-203dpi,V75.20.01Z,8,8176KB\x03\r\n");
        (void)(*c)->Close();
      }
    });
  }
  ~ZPLPeer() {
    // Closing must come before joining: the thread sits in Accept, and a join with the listener
    // still open would wait forever. Both checks are needed because a failed listen leaves no
    // listener and no thread.
    if (ln_) (void)ln_->Close();
    if (t_.joinable()) t_.join();
  }
  [[nodiscard]] int port() const {
    return std::stoi(ln_->Addr().substr(ln_->Addr().rfind(':') + 1));
  }

 private:
  std::unique_ptr<net::Listener> ln_;
  std::thread t_;
};

class FoundTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    MakeAdmin();
    // The expected texts below are English, so the language is fixed instead of left to a default.
    ASSERT_TRUE(st_->SetSetting("lang", "en"));
    watcher_ = std::make_unique<discovery::Watcher>(
        discovery::Options{}, [this](const base::Context&, const discovery::Options&) {
          // The callback returns a copy of found_ made under the lock, so the watcher never holds
          // a reference to a list the test is about to replace.
          std::lock_guard<std::mutex> lock(mu_);
          return base::Result<std::vector<Found>>(found_);
        });
    deps_.Discovery = watcher_.get();
    Build();
  }
  void Scan(std::vector<Found> fs) {
    {
      // The lock ends with this block, before the rescan, because the scan callback takes the same
      // mutex and std::mutex cannot be locked twice by one thread.
      std::lock_guard<std::mutex> lock(mu_);
      found_ = std::move(fs);
    }
    (void)watcher_->Rescan(base::Context::Background());
  }
  // Returns the banner's text with the bdi tags removed, or an empty string when the page has no
  // banner. The answer is kept in a variable because the match results point into its body.
  std::string BannerText(Browser& b) {
    auto a = b.Do("GET", "/printers");
    std::smatch m;
    if (std::regex_search(a.body, m, std::regex(R"re(<span class="banner-text">(.*?)</span>)re")))
      return std::regex_replace(std::string(m[1]), std::regex("</?bdi>"), "");
    return "";
  }

  // Declared before the watcher, as is found_, so that both outlive it: members are destroyed in
  // reverse order and the scan callback uses them.
  std::mutex mu_;
  std::vector<Found> found_;
  std::unique_ptr<discovery::Watcher> watcher_;
};

TEST_F(FoundTest, TheBannerNamesNewPrintersUntilDismissed) {
  auto b = SignedIn();
  EXPECT_EQ(BannerText(b), "");
  Scan({raw("k1", "Alpha", "10.0.0.1"), raw("k2", "Beta", "10.0.0.2"),
        raw("k3", "Gamma", "10.0.0.3")});
  EXPECT_EQ(BannerText(b), "New printer found: Alpha, Beta, Gamma");
  Scan({raw("k1", "Alpha", "10.0.0.1"), raw("k2", "Beta", "10.0.0.2"),
        raw("k3", "Gamma", "10.0.0.3"), raw("k4", "Delta", "10.0.0.4")});
  // Three names are spelled out and a fourth printer only adds the ellipsis.
  EXPECT_EQ(BannerText(b), "New printer found: Alpha, Beta, Gamma, …");
  auto a = b.Do("GET", "/printers");
  EXPECT_TRUE(Has(a, R"(<a href="/printers#found">Show</a>)"));
  EXPECT_TRUE(Has(a, R"(action="/printers/found-dismiss")"));
  // Other pages under the printers entry show it too; settings does not.
  EXPECT_FALSE(Has(b.Do("GET", "/settings"), "New printer found"));
  ASSERT_TRUE(st_->SetSetting("lang", "ar"));
  EXPECT_TRUE(BannerText(b).find("Alpha، Beta، Gamma، …") != std::string::npos) << BannerText(b);
  // Each name in a bdi of its own, so that the Arabic list runs right to left.
  EXPECT_TRUE(
      Has(b.Do("GET", "/printers"), "<bdi>Alpha</bdi>، <bdi>Beta</bdi>، <bdi>Gamma</bdi>، …"));
  // The banner checks after the dismissal compare English text again.
  ASSERT_TRUE(st_->SetSetting("lang", "en"));

  a = b.Post("/printers/found-dismiss", {}, "/printers");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/printers");
  // Dismissing covers every printer found, including k4, which the banner had hidden behind its
  // ellipsis.
  EXPECT_EQ(Setting("found_dismissed"), "k1\nk2\nk3\nk4");
  EXPECT_EQ(BannerText(b), "");
  // Dismissed printers stay in the card.
  EXPECT_TRUE(Has(b.Do("GET", "/printers"), "<strong><bdi>Delta</bdi></strong>"));
  Scan({raw("k1", "Alpha", "10.0.0.1"), raw("k5", "Epsilon", "10.0.0.5"),
        raw("k4", "Delta", "10.0.0.4")});
  // k1 and k4 are still dismissed after the new scan, so k5 is the only name left to announce.
  EXPECT_EQ(BannerText(b), "New printer found: Epsilon");
}

TEST_F(FoundTest, OnlyTheNewest200DismissedKeysAreKept) {
  std::string old;
  // Gives old0 to old199 joined by line feeds with none at either end, which fills the list
  // exactly to its limit.
  for (int i = 0; i < 200; i++) old += (i ? "\n" : "") + std::string("old") + std::to_string(i);
  ASSERT_TRUE(st_->SetSetting("found_dismissed", old));
  Scan({raw("new1", "N1", "10.0.0.1"), raw("bad\nkey", "N2", "10.0.0.2")});
  auto b = SignedIn();
  EXPECT_EQ(b.Post("/printers/found-dismiss", {}, "/printers").code, 303);
  auto keys = base::Split(Setting("found_dismissed"), "\n");
  ASSERT_EQ(keys.size(), 200u);
  // 200 old keys and new1 make 201, so the oldest, old0, drops out at the front.
  EXPECT_EQ(keys.front(), "old1");
  EXPECT_EQ(keys.back(), "new1");
  // The key with a line feed cannot be stored, so its banner stays.
  EXPECT_EQ(BannerText(b), "New printer found: N2");
}

TEST_F(FoundTest, IdentifyAsksARawPrinterForZPL) {
  ZPLPeer zpl;
  Found web = ipp("web", "Web", "10.0.0.9", "ipp://10.0.0.9/ipp/print");
  // Uses the peer's real address and port, so the identify request reaches the thread above.
  Found lbl = raw("lbl", "127.0.0.1", "127.0.0.1", zpl.port());
  Scan({web, lbl});
  auto b = SignedIn();
  auto page = b.Do("GET", "/printers");
  EXPECT_TRUE(Has(page, R"(name="key" value="lbl")"));
  // Only a raw9100 row sets Identify, so the IPP row has no such form.
  EXPECT_FALSE(Has(page, R"(name="key" value="web")"));
  EXPECT_TRUE(Has(page, "may print a line of text"));

  // The form lands on its row.
  EXPECT_TRUE(Has(page, "action=\"/printers/identify#" + foundRowID("lbl") + "\""));
  EXPECT_TRUE(Has(page, "<li id=\"" + foundRowID("lbl") + "\">"));

  // The cases run in order with lbl last, since its success changes the row that the checks after
  // the loop read.
  struct Case {
    std::string key;
    int code;
    std::string text;
    bool row;  // the outcome stands in the key's row, else at the top of the card
  } cases[] = {
      {"gone", 400, "no longer in the list of printers found", false},
      {"web", 400, "Only raw (port 9100) printers", true},
      {"lbl", 200, "Zebra ZT410-203dpi answered as a ZPL label printer.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    http::Values f;
    f.Set("key", c.key);
    auto a = b.Post("/printers/identify", f, "/printers");
    EXPECT_EQ(a.code, c.code);
    EXPECT_TRUE(Has(a, c.text)) << a.body;
    EXPECT_TRUE(Has(a, R"(id="found")"));  // still the whole page
    // Nothing stands above the page: the outcome is where the post lands.
    EXPECT_FALSE(Has(a, R"(<p class="notice" role="status"><)"));
    EXPECT_FALSE(Has(a, R"(<div class="error" role="alert"><p>)"));
    // In the row, or for a row that is gone in the card under the row's id.
    std::string where = c.row ? "<li id=\"" + foundRowID(c.key) + "\">" : "id=\"found\">";
    size_t at = a.body.find(where);
    ASSERT_NE(at, std::string::npos) << a.body;
    // The outcome must stand before this point: inside the row's own list item, or, for a key with
    // no row, ahead of the card's list.
    size_t end = a.body.find(c.row ? "</li>" : "<ul", at);
    size_t textAt = a.body.find(c.text, at);
    // A text that is not found gives npos, the largest size_t, so this comparison fails as it
    // should.
    EXPECT_LT(textAt, end) << a.body.substr(at, 2000);
    std::string outcome = foundRowID(c.key) + (c.code == 200 ? "-notice" : "-error");
    EXPECT_GT(a.body.find("id=\"" + outcome + "\""), at);
    // Also catches a missing id, which the check above would let through because npos is greater
    // than any position.
    EXPECT_LT(a.body.find("id=\"" + outcome + "\""), end);
    if (!c.row) {
      EXPECT_TRUE(Has(a, "<div id=\"" + foundRowID(c.key) + "\">"));
    }
  }
  // The row now adds a label printer.
  page = b.Do("GET", "/printers");
  EXPECT_TRUE(Has(page, R"(<span class="tag tag-labels">Labels</span>)"));
  EXPECT_TRUE(Has(page, R"(name="language" value="zpl")"));
  // The model is the part of the peer's reply before the first comma, "ZT410-203dpi", with the
  // maker put in front.
  EXPECT_TRUE(Has(page, R"(name="name" value="Zebra ZT410-203dpi")"));
}

TEST(FoundRowID, IsAPlainAnchorStableForOneKey) {
  EXPECT_EQ(foundRowID("raw9100:10.0.0.5:9100"), foundRowID("raw9100:10.0.0.5:9100"));
  EXPECT_NE(foundRowID("raw9100:10.0.0.5:9100"), foundRowID("raw9100:10.0.0.6:9100"));
  // Each byte becomes two hex digits: a is 61, b is 62, the colon is 3a and 1 is 31.
  EXPECT_EQ(foundRowID("ab:1"), "found-61623a31");
  // Quotes, markup and bytes above 0x7f must not reach the id as they are. foundRowID reads bytes
  // as unsigned, so 0xd8 splits into 13 and 8 and becomes "d8"; a signed char would give a
  // negative index.
  for (std::string key : {"", "a b\"<x>#?&", "\xd8\xb7\xd8\xa7"}) {
    std::string id = foundRowID(key);
    EXPECT_TRUE(std::regex_match(id, std::regex("found-([0-9a-f]{2})*"))) << id;
  }
}

TEST_F(FoundTest, OneClickAddAndTheUSBCheck) {
  Found lbl = usbRaw("u1", "usb:0a5f:0164:ZT1");
  Scan({lbl, raw("r1", "Back", "10.0.0.7")});
  auto b = SignedIn();
  auto page = b.Do("GET", "/printers");
  EXPECT_TRUE(Has(page, R"(name="uri" value="usb:0a5f:0164:ZT1")"));
  // The row's own form as the card writes it.
  http::Values f = CardForm("usb-raw", lbl.Name, lbl.URI, "zpl");
  auto a = b.Post("/printers/add", f, "/printers");
  ASSERT_EQ(a.code, 303) << a.body;
  auto ps = st_->ListPrinters();
  ASSERT_EQ(ps->size(), 1u);
  EXPECT_EQ((*ps)[0].Kind, "usb-raw");
  EXPECT_EQ((*ps)[0].Caps, defaultCaps("zpl"));
  // Added: gone from the card and the banner.
  page = b.Do("GET", "/printers");
  // The stored URI is the identity itself, so it gives the same "uri:" and "ident:" keys as the
  // found entry.
  EXPECT_FALSE(Has(page, R"(name="uri" value="usb:0a5f:0164:ZT1")"));
  EXPECT_EQ(BannerText(b), "New printer found: Back");
  // An identity that discovery did not report.
  f.Set("uri", "usb:0a5f:0164:OTHER");
  a = b.Post("/printers/add", f, "/printers");
  EXPECT_EQ(a.code, 400);
  EXPECT_TRUE(Has(a, "USB printers can only be added from"));
}

// A USB IPP printer comes from the list with its identity; reading its
// capabilities finds it again on whichever ipp-usb port it has now.
TEST_F(FoundTest, AUSBIPPPrinterFollowsItsPort) {
  // Both callbacks capture this by reference, so assigning a new address moves the printer without
  // building the site again.
  std::string now = "ipp://localhost:60000/ipp/print";
  std::vector<std::string> asked;
  deps_.ResolveUSBIPP = [&](const base::Context&, const std::string& stored,
                            const std::string& ident) -> base::Result<std::string> {
    // Records the stored address and the identity of each lookup, to show later what the site
    // asked with.
    asked.push_back(stored + " " + ident);
    return now;
  };
  deps_.Probe = [&](const base::Context&, const std::string& uri) -> base::Result<model::Caps> {
    // The probe must go to the address just resolved, not to the one that was stored.
    EXPECT_EQ(uri, now);
    return defaultCaps("pdf");
  };
  // SetUp has already built the site without these two callbacks, so it is built again.
  Build();
  Found f = usbIPP("u", "sn:X1", 60000);
  Scan({f});
  auto b = SignedIn();
  EXPECT_TRUE(Has(b.Do("GET", "/printers"), R"(name="queue" value="sn:X1")"));
  http::Values form;
  form.Set("kind", "usb-ipp");
  form.Set("name", f.Name);
  form.Set("uri", f.URI);
  form.Set("queue", f.Ident);
  form.Set("language", "pdf");
  auto a = b.Post("/printers/add", form, "/printers");
  ASSERT_EQ(a.code, 303) << a.body;
  // Saved now because later answers overwrite a.
  std::string path = a.Location();
  // Plugged in again, on another port.
  now = "ipp://localhost:60003/ipp/print";
  a = b.Post(path + "/probe", {}, path);
  EXPECT_EQ(a.Location(), path + "?probed=1#top");
  auto ps = st_->ListPrinters();
  ASSERT_EQ(ps->size(), 1u);
  // Probing stores the new address, while the identity in Queue stays the same for the next
  // lookup.
  EXPECT_EQ((*ps)[0].URI, now);
  EXPECT_EQ((*ps)[0].Queue, "sn:X1");
  // One lookup came from adding the printer and one from the probe; the second still started from
  // the old port 60000.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "ipp://localhost:60000/ipp/print sn:X1");
  // Its edit page shows the identity read-only and offers its own kind first.
  auto edit = b.Do("GET", path);
  EXPECT_TRUE(Has(edit, R"(<code class="ident" dir="ltr">sn:X1</code>)"));
  EXPECT_TRUE(
      Has(edit, "<option value=\"usb-ipp\" selected>USB (IPP)</option>\n<option value=\"ipp\">"));
  // The same printer is no longer offered, wherever it is plugged in.
  Scan({usbIPP("u", "sn:X1", 60005)});
  EXPECT_FALSE(Has(b.Do("GET", "/printers"), R"(name="queue" value="sn:X1")"));
}

TEST_F(FoundTest, TheSearchShowsWhatTheWatcherFound) {
  auto b = SignedIn();
  auto a = b.Post("/printers/find", {}, "/printers");
  EXPECT_EQ(a.code, 200);
  EXPECT_TRUE(Has(a, "No new printers found."));
  EXPECT_TRUE(Has(a, "Last search:"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set directly and not through Scan, so that only the search posted next can bring the printer
    // onto the page.
    found_ = {raw("r1", "Found one", "10.0.0.7")};
  }
  a = b.Post("/printers/find", {}, "/printers");
  EXPECT_TRUE(Has(a, "<strong><bdi>Found one</bdi></strong>"));
}

// The bare fixture leaves deps_.Discovery as it is. The page still has the element with id "found"
// but no search result; identify answers 404, while find still answers with an empty result.
TEST_F(SiteTest, WithoutAFinderThereIsNoCardAndNoIdentify) {
  MakeAdmin();
  auto b = SignedIn();
  auto a = b.Do("GET", "/printers");
  EXPECT_EQ(a.code, 200);
  EXPECT_TRUE(Has(a, R"(id="found")"));
  EXPECT_FALSE(Has(a, "No new printers found."));
  EXPECT_TRUE(Has(a, "No printers yet."));
  a = b.Post("/printers/identify", {}, "/printers");
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  a = b.Post("/printers/find", {}, "/printers");
  EXPECT_EQ(a.code, 200);
  EXPECT_TRUE(Has(a, "No new printers found."));
}

// The real probe against ippeveprinter, started with duplex and its media
// list, in a network of this test's own.
TEST_F(SiteTest, AddingAnIPPPrinterReadsItsCapabilities) {
  TW_PRIVATE_NETWORK();
  for (auto p : {"ippeveprinter", "avahi-daemon", "dbus-daemon"}) TW_REQUIRE_PROGRAM(p);
  testutil::DNSSD dnssd(dir_.Join("dnssd"));
  // The DNS-SD service must be up before ippeveprinter starts, since that program announces itself
  // there.
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  // The option -2 makes ippeveprinter report two-sided printing, which the Duplex check below
  // relies on.
  testutil::EvePrinter eve(dir_.Join("spool"), testutil::FreePort(), "application/pdf", "Eve",
                           {"-2"});
  ASSERT_TRUE(eve.ok());
  MakeAdmin();
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  auto b = SignedIn();
  http::Values f;
  f.Set("kind", "ipp");
  f.Set("uri", eve.uri());
  f.Set("language", "pdf");
  auto a = b.Post("/printers/add", f, "/printers");
  ASSERT_EQ(a.code, 303) << a.body;
  auto ps = st_->ListPrinters();
  ASSERT_EQ(ps->size(), 1u);
  const auto& p = (*ps)[0];
  // The form gave no name, so the URI stands in for it.
  EXPECT_EQ(p.Name, eve.uri());
  EXPECT_TRUE(p.Caps.Duplex);
  EXPECT_EQ(p.Caps.DefaultMedia, "na_letter_8.5x11in");
  std::set<std::string> names;
  // Collected into a set so that the checks do not depend on the order in which the printer lists
  // its media.
  for (const auto& m : p.Caps.Media) names.insert(m.Name);
  EXPECT_TRUE(names.contains("na_legal_8.5x14in"));
  EXPECT_TRUE(names.contains("iso_a4_210x297mm"));
  auto edit = b.Do("GET", a.Location());
  EXPECT_TRUE(Has(edit, R"(name="media" value="na_legal_8.5x14in" checked>)"));
  EXPECT_TRUE(Has(edit, R"(value="na_legal_8.5x14in" checked><span>Legal</span>)")) << edit.body;
  // Read again on request.
  a = b.Post(a.Location() + "/probe", {}, a.Location());
  EXPECT_EQ(a.code, 303);
  EXPECT_TRUE(a.Location().ends_with("?probed=1#top"));
}

}  // namespace
}  // namespace tarnwick::web::admin
