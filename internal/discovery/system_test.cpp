// The machine's print queues as a discovery source.
#include <gtest/gtest.h>

#include "internal/discovery/internal.h"
#include "internal/discovery/watcher.h"

namespace tarnwick::discovery {
namespace {

using printers::SystemPrinter;

// Four queues go in and three entries come out: the one on PORTPROMPT: is left out, so got[0] is
// the second queue.
TEST(SystemFoundTest, EntriesOfTheQueues) {
  std::vector<SystemPrinter> qs = {
      {"Microsoft Print to PDF", "PORTPROMPT:", "Microsoft Print To PDF", false, false},
      {"Zebra", "USB001", "ZDesigner ZD420 zpl", true, false},
      {"Odd", "MYPORT:", "HP LaserJet", false, false},
      {"Same", "IP_10.0.0.5", "Same", false, true},
  };
  auto got = systemFound(qs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "Zebra");
  EXPECT_EQ(got[0].URI, "Zebra");
  EXPECT_EQ(got[0].Conn, "system");
  EXPECT_EQ(got[0].Source, "system");
  EXPECT_EQ(got[0].Lang, "zpl");
  EXPECT_EQ(got[0].Model, "ZDesigner ZD420 zpl");
  EXPECT_EQ(got[0].QueuePort, "USB001");
  EXPECT_FALSE(got[0].OddPort);
  // This driver name mentions no printer language, and the entry gets pdf; the Zebra queue's
  // driver name contains zpl.
  EXPECT_EQ(got[1].Lang, "pdf");
  EXPECT_TRUE(got[1].OddPort);
  // The driver has the same name as the queue, so the entry's model stays empty.
  EXPECT_EQ(got[2].Model, "");
}

TEST(SystemFoundTest, RunReportsTheQueues) {
  Options o;
  // With the other sources off, the entries and the error can come only from the queue function
  // below.
  o.NoMDNS = o.NoScan = o.NoUSB = true;
  o.queues = [](const base::Context& ctx) -> base::Result<std::vector<SystemPrinter>> {
    EXPECT_FALSE(ctx.Done());
    return std::vector<SystemPrinter>{{"Front desk", "IP_10.0.0.9", "Zebra ZPL", false, true}};
  };
  auto got = discovery::Run(base::Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  // The key is the source and the queue name joined by a colon.
  EXPECT_EQ((*got)[0].Key, "system:Front desk");
  EXPECT_EQ((*got)[0].Lang, "zpl");

  // A failed listing is the scan's error when nothing else was found.
  o.queues = [](const base::Context&) -> base::Result<std::vector<SystemPrinter>> {
    // The options are reused with the other sources still off, so this failure leaves the scan
    // with nothing, and its text must come through unchanged.
    return base::Fail(base::NewError("printers: EnumPrinters: spooler down"));
  };
  auto bad = discovery::Run(base::Context::Background(), o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "printers: EnumPrinters: spooler down");
}

}  // namespace
}  // namespace tarnwick::discovery
