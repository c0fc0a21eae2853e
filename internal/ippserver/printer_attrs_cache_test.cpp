// The cached printer attribute sets: the bytes are those of the full list,
// a change of the printer or the server id shows in the very next answer,
// and nothing the cache keeps lets a refused request through.
#include "internal/ippserver/printer_attrs_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/ippserver/job_attrs.h"
#include "internal/ippserver/service_internal.h"
#include "internal/ippserver/test_service.h"

namespace tarnwick::ippserver {
namespace {

using namespace testing;  // NOLINT

using Requested = std::optional<std::vector<std::string>>;

// Keeps a missing list, "(none)", apart from an empty one, which gives an empty string: the first
// selects everything, the second nothing.
std::string describe(const Requested& r) {
  if (!r) return "(none)";
  std::string out;
  for (const auto& n : *r) out += n + ",";
  return out;
}

// The group as the service wrote it before the cache: the whole list
// filtered and encoded (its tag and attributes, without the end tag).
std::string uncached(const server& s, const model::Printer& p, printerView v,
                     const Requested& requested) {
  // Group takes the printer as an argument and works out the UUID itself, so the fixture's view
  // leaves both unset; the full list needs them. v is a copy, so the caller's view stays as it
  // was.
  v.Printer = p;
  v.PrinterUUID = printerUUID(s, p.Slug);
  ippwire::Message m;
  m.Groups.push_back(
      ippwire::Group{ippwire::kPrinterAttributes, filter(printerAttrs(std::move(v)), requested)});
  auto bytes = m.EncodeToString();
  EXPECT_TRUE(bytes.has_value());
  // Drops the 8 bytes of version, code and request id in front and the 1 byte end tag behind: 109
  // encoded bytes leave 100, from offset 8. The group's tag stays, as Group writes it too.
  return bytes ? bytes->substr(8, bytes->size() - 9) : "";
}

struct CacheFixture {
  World w;
  server s;
  printerView v;
  CacheFixture() {
    s.d = w.deps();
    s.start = base::Now() - std::chrono::hours(3);
    v.PrinterURI = "ipps://print.example:8443/p/KEY/office";
    v.InfoURL = "https://print.example:8443/p/KEY/office";
    // State and queue differ from the defaults 3 and 0 that the cache's build works with, so a
    // value kept from the build would not match.
    v.PrinterState = 4;
    v.QueuedJobs = 7;
    v.RequestTime = base::Now();
    v.StartTime = s.start;
  }
  std::string group(const model::Printer& p, const Requested& r = std::nullopt) {
    auto g = s.attrs.Group(s, p, v, r);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Text());
    return g.value_or("");
  }
};

TEST(PrinterAttrCache, SameBytesAsTheFullListForEverySelection) {
  CacheFixture f;
  // The cases cover a missing list, group names, single names, a mix of both, and lists that match
  // nothing, for which Group returns just the tag byte. The one with the clock and addresses names
  // them in another order than the full list does, since the answer must follow the list.
  const std::vector<Requested> cases = {
      std::nullopt,
      std::vector<std::string>{"all", "media-col-database"},
      std::vector<std::string>{"media-col-database"},
      std::vector<std::string>{"printer-description"},
      std::vector<std::string>{"job-template"},
      std::vector<std::string>{"job-template", "printer-state", "printer-uri-supported"},
      std::vector<std::string>{"printer-current-time", "printer-up-time", "queued-job-count",
                               "printer-icons", "printer-more-info", "printer-supply-info-uri"},
      std::vector<std::string>{"no-such-attribute"},
      std::vector<std::string>{},
  };
  for (const model::Printer* p : {&f.w.office, &f.w.mono}) {
    for (const Requested& r : cases) {
      SCOPED_TRACE(p->Slug + " " + describe(r));
      // Twice: the first answer builds the set, the second reuses it.
      EXPECT_EQ(f.group(*p, r), uncached(f.s, *p, f.v, r));
      EXPECT_EQ(f.group(*p, r), uncached(f.s, *p, f.v, r));
    }
  }
  // 2 printers times 9 selections times 2 calls make 36 answers from 2 builds; the selection is
  // applied to the stored items and plays no part in what is built.
  EXPECT_EQ(f.s.attrs.Builds(), 2);  // once per printer

  // The request's own attributes follow the request, not the cache.
  f.v.RequestTime = f.v.RequestTime + std::chrono::seconds(5);
  // The five seconds added above also force printer-current-time, whose bytes each thread keeps
  // for one second, to be encoded again. The new key in the URI below must show in place of the
  // former one.
  f.v.QueuedJobs = 0;
  f.v.PrinterURI = "ipps://print.example:8443/p/OTHER/office";
  EXPECT_EQ(f.group(f.w.office), uncached(f.s, f.w.office, f.v, std::nullopt));
  EXPECT_EQ(f.s.attrs.Builds(), 2);
}

TEST(PrinterAttrCache, AChangeOfThePrinterOrServerIDShowsInTheNextAnswer) {
  CacheFixture f;
  model::Printer p = f.w.office;
  (void)f.group(p);
  ASSERT_EQ(f.s.attrs.Builds(), 1);

  struct Case {
    std::string what;
    std::function<void(model::Printer&)> change;
  };
  // The changes are made to the same p and add up. Each has to differ from what is stored, as
  // Color going to false does only for a colour printer, or Group would find its entry still valid
  // and the count would stand still.
  const std::vector<Case> cases = {
      {"name", [](model::Printer& p) { p.Name = "Front Desk"; }},
      {"slug", [](model::Printer& p) { p.Slug = "desk"; }},
      {"colour", [](model::Printer& p) { p.Caps.Color = false; }},
      {"media",
       [](model::Printer& p) {
         p.Caps.Media = std::vector<model::Media>{{"iso_a5_148x210mm", 148, 210}};
         p.Caps.DefaultMedia = "iso_a5_148x210mm";
       }},
      {"server id",
       [&f](model::Printer&) {
         // Leaves the printer alone: Group notices through the store's LocalChanges stamp, reads
         // the setting again and finds another serverID in its entry.
         ASSERT_TRUE(
             f.w.st->SetSetting("server_id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8").has_value());
       }},
  };
  int64_t builds = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(p);
    if (c.what != "server id") {
      ASSERT_TRUE(f.w.st->UpsertPrinter(p).has_value());
    }
    // The printer as the next request reads it.
    auto read = f.w.st->PrinterByID(p.ID);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(f.group(*read), uncached(f.s, *read, f.v, std::nullopt));
    // Exactly one build per change: the count goes from 1 to 6 over the five cases, and uncached
    // adds nothing since it does not go through the cache.
    EXPECT_EQ(f.s.attrs.Builds(), ++builds);
  }
}

// A change made straight in the database file, as any writer might.
void execSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Waits up to 5000 ms for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

TEST(PrinterAttrCache, RefusedOnTheVeryNextRequestWhileTheCacheIsWarm) {
  struct Case {
    std::string what;
    bool limited;  // the request uses the device limited to office
    std::function<void(World&)> change;
  };
  const std::vector<Case> cases = {
      {"device revoked", false,
       [](World& w) { ASSERT_TRUE(w.st->RevokeDevice(w.devID, base::Now()).has_value()); }},
      {"printer disabled", false,
       [](World& w) {
         model::Printer p = w.office;
         p.Enabled = false;
         ASSERT_TRUE(w.st->UpsertPrinter(p).has_value());
       }},
      {"allow-list changed", true,
       [](World& w) {
         // Replaces the list by one that names only the lab printer, so the limited device loses
         // office. The statement goes round the store's methods.
         execSQL(w.dir.path() + "/tarnwick.db", "UPDATE devices SET printer_ids = '[" +
                                                    std::to_string(w.lab.ID) +
                                                    "]' WHERE id = " + std::to_string(w.limitedID));
       }},
      {"printer removed", false,
       [](World& w) {
         execSQL(w.dir.path() + "/tarnwick.db",
                 "DELETE FROM printers WHERE id = " + std::to_string(w.office.ID));
       }},
      {"device revoked through a second store on the file", false,
       [](World& w) {
         auto other = store::Open(w.dir.path() + "/tarnwick.db");
         ASSERT_TRUE(other.has_value());
         ASSERT_TRUE((*other)->RevokeDevice(w.devID, base::Now()).has_value());
       }},
      {"printer disabled through a second store on the file", true,
       [](World& w) {
         auto other = store::Open(w.dir.path() + "/tarnwick.db");
         ASSERT_TRUE(other.has_value());
         model::Printer p = w.office;
         p.Enabled = false;
         ASSERT_TRUE((*other)->UpsertPrinter(p).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for every case, because each change spoils the one it is made in.
    World w;
    http::Handler h = New(w.deps());
    const std::string path = "/p/" + (c.limited ? w.limitedKey : w.key) + "/office";
    Req r(ippwire::kGetPrinterAttributes);
    r.Op(kwA("requested-attributes", {"all", "media-col-database"}));
    // Three good answers prove the key, path and request before the change, so that the 404
    // afterwards can be put down to it.
    for (int i = 0; i < 3; i++) {
      Answer a = CallHandler(h, "POST", path, r.Bytes());
      ASSERT_EQ(a.code, 200);
      ASSERT_EQ(StatusOf(a.IPP()), ippwire::kSuccessfulOk);
    }
    c.change(w);
    Answer a = CallHandler(h, "POST", path, r.Bytes());
    // The refusal is a bare HTTP 404 with no IPP message, so nothing kept from the earlier answers
    // goes out.
    EXPECT_EQ(a.code, 404);
    EXPECT_TRUE(a.body.empty());
  }
}

// Another process (the sqlite3 program, as admin-reset or a second server
// would be) revokes the device between two requests on one kept TLS
// connection: the next request is refused.
TEST(PrinterAttrCache, ADeviceRevokedByAnotherProcessIsRefusedOnTheNextRequest) {
  TW_REQUIRE_PROGRAM("sqlite3");
  World w;
  TLSServer srv(New(w.deps()));
  // Dialled once and used for every request, so the connection is older than the revocation and
  // the refusal cannot rest on a new handshake.
  auto c = Client::Dial(srv.addr());
  ASSERT_TRUE(c);
  const std::string path = "/p/" + w.key + "/office";
  Req r(ippwire::kGetPrinterAttributes);
  r.Op(kwA("requested-attributes", {"all"}));
  for (int i = 0; i < 3; i++) {
    auto a = c->Do("POST", path, r.Bytes());
    ASSERT_TRUE(a);
    ASSERT_EQ(a->code, 200);
  }
  auto res =
      testutil::RunProcess({"sqlite3", w.dir.path() + "/tarnwick.db",
                            "UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = " +
                                std::to_string(w.devID)});
  // Tells only that the statement ran: an UPDATE that matches no row exits with 0 too, and would
  // show below as a missing 404.
  ASSERT_EQ(res.exitCode, 0) << res.out;
  auto a = c->Do("POST", path, r.Bytes());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 404);
  EXPECT_TRUE(a->body.empty());
}

}  // namespace
}  // namespace tarnwick::ippserver
