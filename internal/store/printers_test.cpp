/*
 * Checks how the store saves, finds and lists printers and Odoo links, against a real database
 * file in a temporary directory. The fixture opens a fresh store for each test, and Add puts
 * printers in through UpsertPrinter. Where the store's own methods cannot show or produce a column
 * value, RawDB opens the same file beside it. The tests rely on ids counting up from 1 in the
 * order of the adds, so moving an Add changes which row a later lookup means.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/store.h"
#include "internal/store/test_db.h"

namespace tarnwick::store {
namespace {

using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

// The ID stays 0, so passing the result to UpsertPrinter inserts a row.
model::Printer MakePrinter(std::string slug, std::string name) {
  model::Printer p;
  p.Slug = std::move(slug);
  p.Name = std::move(name);
  p.Kind = "ipp";
  p.URI = "ipp://10.0.0.5/ipp/print";
  p.Language = "pdf";
  p.Site = "main";
  p.Enabled = true;
  p.Caps.Formats = {"application/pdf"};
  p.Caps.Media = {{"iso_a4_210x297mm", 210, 297}};
  p.Caps.DefaultMedia = "iso_a4_210x297mm";
  return p;
}

class PrintersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("tarnwick.db");
    s_ = MustOpen(path_);
    ASSERT_TRUE(s_);
  }
  // Returns 0 on failure after marking the test failed. EXPECT is used because gtest's ASSERT
  // macros need a function returning void.
  int64_t Add(const model::Printer& p) {
    auto id = s_->UpsertPrinter(p);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> s_;
};

TEST_F(PrintersTest, RoundTripBySlugAndID) {
  model::Printer p = MakePrinter("front", "Front desk");
  p.Kind = "raw";
  p.Host = "10.0.0.9";
  p.Port = 9100;
  p.Language = "zpl";
  p.Site = "warehouse";
  p.Enabled = false;
  p.Caps.Resolutions = {203};
  p.Caps.SheetBack = "flipped";
  p.ID = Add(p);
  ASSERT_EQ(p.ID, 1);
  EXPECT_EQ(*s_->PrinterBySlug("front"), p);
  EXPECT_EQ(*s_->PrinterByID(1), p);
  // "Front" differs from the stored "front" only in case, so this also pins slug lookup as
  // case-sensitive.
  for (auto missing : {s_->PrinterBySlug("Front"), s_->PrinterByID(2)}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  }
}

TEST_F(PrintersTest, CapsStoredInTheirJSONForm) {
  Add(MakePrinter("a", "A"));
  std::string caps = RawDB(path_).One("SELECT caps FROM printers");
  // The exact text pins the stored format: an empty SheetBack is left out, while empty Resolutions
  // are written as null.
  EXPECT_EQ(caps,
            R"({"Formats":["application/pdf"],"Media":[{"Name":"iso_a4_210x297mm","WidthMM":210,)"
            R"("HeightMM":297}],"DefaultMedia":"iso_a4_210x297mm","Color":false,"Duplex":false,)"
            R"("Resolutions":null})");
  EXPECT_EQ(s_->PrinterByID(1)->Caps.SheetBack, "");
}

TEST_F(PrintersTest, UnreadableCapsFailTheReadNotAsNotFound) {
  Add(MakePrinter("a", "A"));
  Add(MakePrinter("b", "B"));
  // Written past the store, since UpsertPrinter always encodes caps itself.
  RawDB(path_).Exec("UPDATE printers SET caps = 'not json' WHERE id = 2");
  auto p = s_->PrinterByID(2);
  ASSERT_FALSE(p);
  EXPECT_FALSE(base::Is(p.error(), ErrNotFound));
  EXPECT_TRUE(p.error().Text().starts_with("json: ")) << p.error().Text();
  EXPECT_FALSE(s_->ListPrinters());
  // The bad row affects only reads that include it.
  EXPECT_TRUE(s_->PrinterByID(1));
}

TEST_F(PrintersTest, NewPrinterWithATakenSlugIsRefused) {
  Add(MakePrinter("x", "X"));
  Add(MakePrinter("y", "Y"));
  model::Printer third = MakePrinter("front", "Front desk");
  ASSERT_EQ(Add(third), 3);
  model::Printer before = *s_->PrinterByID(3);

  model::Printer other = MakePrinter("front", "Back office");
  // Kind and queue differ from the first printer's, so an overwrite of row 3 would show in the
  // comparison below.
  other.Kind = "system";
  other.Queue = "Back";
  auto id = s_->UpsertPrinter(other);
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), ErrSlugTaken));
  EXPECT_EQ(id.error().Text(), "printer slug already taken");
  EXPECT_EQ(*s_->PrinterByID(3), before) << "the printer that holds the slug is untouched";
  EXPECT_EQ(s_->ListPrinters()->size(), 3u);
}

TEST_F(PrintersTest, ConcurrentAddsOfOneSlugKeepBothPrintersApart) {
  constexpr int kRounds = 20;
  for (int r = 0; r < kRounds; r++) {
    std::string slug = "p" + std::to_string(r);
    std::atomic<int> ok{0}, taken{0};
    {
      // The jthreads join when this block ends, so both counters are final before they are
      // checked.
      std::vector<std::jthread> threads;
      for (std::string name : {"First", "Second"})
        threads.emplace_back([&, name] {
          auto id = s_->UpsertPrinter(MakePrinter(slug, name));
          // Any other error raises neither counter, and the checks below then fail.
          if (id)
            ok++;
          else if (base::Is(id.error(), ErrSlugTaken))
            taken++;
        });
    }
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(taken.load(), 1);
  }
  EXPECT_EQ(s_->ListPrinters()->size(), static_cast<size_t>(kRounds));
}

TEST_F(PrintersTest, UpdateByID) {
  Add(MakePrinter("a", "A"));
  Add(MakePrinter("b", "B"));
  model::Printer p = *s_->PrinterByID(2);
  p.Slug = "b2";
  p.Name = "B two";
  p.Enabled = false;
  // This changes the caps text for an id already read, so the read below must not get the earlier
  // parsed caps.
  p.Caps.Color = true;
  auto id = s_->UpsertPrinter(p);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 2);
  EXPECT_EQ(*s_->PrinterByID(2), p);

  model::Printer clash = p;
  clash.Slug = "a";
  auto st = s_->UpsertPrinter(clash);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrSlugTaken));
  EXPECT_EQ(*s_->PrinterByID(2), p);

  model::Printer missing = MakePrinter("z", "Z");
  // No row has id 9; the slug lookup at the end shows that the update did not turn into an insert.
  missing.ID = 9;
  auto nf = s_->UpsertPrinter(missing);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(base::Is(nf.error(), ErrNotFound));
  EXPECT_FALSE(s_->PrinterBySlug("z"));
}

TEST_F(PrintersTest, ListInIdOrderWithDisabled) {
  // Slug "b" goes in before "a", so a list sorted by slug would fail.
  Add(MakePrinter("b", "B"));
  model::Printer off = MakePrinter("a", "A");
  off.Enabled = false;
  Add(off);
  RawDB(path_).Exec("UPDATE printers SET enabled = 7 WHERE id = 1");
  auto list = s_->ListPrinters();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Slug, "b");
  EXPECT_TRUE((*list)[0].Enabled) << "any non-zero enabled counts as on";
  EXPECT_EQ((*list)[1].Slug, "a");
  EXPECT_FALSE((*list)[1].Enabled);
}

TEST_F(PrintersTest, OdooLinks) {
  std::vector<model::OdooLink> want;
  for (int i = 1; i <= 3; i++) {
    model::OdooLink l;
    l.Name = "Site " + std::to_string(i);
    l.URL = "https://odoo" + std::to_string(i) + ".example";
    l.Token = "token-" + std::to_string(i);
    l.Site = "main";
    // Only link 2 is disabled and only link 3 has a database, so values mixed up between rows
    // would show.
    l.Enabled = i != 2;
    l.Database = i == 3 ? "prod" : "";
    auto id = s_->UpsertOdooLink(l);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, i);
    l.ID = i;
    want.push_back(l);
  }
  EXPECT_EQ(*s_->ListOdooLinks(), want);

  // Unlike SetOdooLinkStatus, a full save carries the status columns and the token together.
  want[1].LastOK = "2024-05-01T10:00:00Z";
  want[1].LastError = "";
  want[1].Token = "rotated";
  ASSERT_EQ(*s_->UpsertOdooLink(want[1]), 2);
  EXPECT_EQ(*s_->ListOdooLinks(), want);

  model::OdooLink ghost = want[0];
  ghost.ID = 42;
  auto nf = s_->UpsertOdooLink(ghost);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(base::Is(nf.error(), ErrNotFound));
}

}  // namespace
}  // namespace tarnwick::store
