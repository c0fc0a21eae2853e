#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/test_db.h"

namespace tarnwick::store {
namespace {

using testing::MustOpen;
using testing::TempDir;

// A poller records its cycle's outcome while an administrator edits the same
// link: the edit must survive, whichever came first.
TEST(OdooLinkStatus, WritesOnlyTheStatusColumns) {
  TempDir dir;
  auto s = MustOpen(dir.Join("t.db"));
  model::OdooLink l;
  l.Name = "HQ";
  l.URL = "https://odoo.example";
  l.Token = "old-token";
  l.Site = "main";
  l.Enabled = true;
  l.LastOK = "2026-01-01T00:00:00Z";
  auto id = s->UpsertOdooLink(l);
  ASSERT_TRUE(id);
  l.ID = *id;

  // The admin's save lands between the poller's read and its write.
  model::OdooLink edited = l;
  edited.Token = "new-token";
  edited.URL = "https://odoo2.example";
  edited.Enabled = false;
  edited.Site = "north";
  edited.Database = "prod";
  ASSERT_TRUE(s->UpsertOdooLink(edited));

  ASSERT_TRUE(s->SetOdooLinkStatus(l.ID, std::nullopt, "odoo /print_agent/poll: HTTP 502"));
  auto links = s->ListOdooLinks();
  ASSERT_TRUE(links);
  model::OdooLink want = edited;
  want.LastError = "odoo /print_agent/poll: HTTP 502";
  EXPECT_EQ((*links)[0], want) << "an error keeps last_ok and every edited field";

  ASSERT_TRUE(s->SetOdooLinkStatus(l.ID, "2026-02-02T10:00:00Z", ""));
  want.LastOK = "2026-02-02T10:00:00Z";
  want.LastError = "";
  EXPECT_EQ((*s->ListOdooLinks())[0], want);

  auto nf = s->SetOdooLinkStatus(99, std::nullopt, "x");
  ASSERT_FALSE(nf);
  EXPECT_TRUE(base::Is(nf.error(), ErrNotFound));
}

}  // namespace
}  // namespace tarnwick::store
