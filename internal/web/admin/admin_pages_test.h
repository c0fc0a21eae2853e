// For the device, jobs and Odoo page tests: the site with the real device
// service, and helpers that read pages and break store tables.
#pragma once

#include <fstream>
#include <regex>
#include <string>

#include "internal/base/random.h"
#include "internal/devices/service.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {

class PagesTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    svc_.St = st_.get();
    svc_.Now = deps_.Now;
    deps_.Devices = &svc_;
    deps_.PublicHost = "192.168.1.20";
    deps_.OnOdooChanged = [this] { odooChanged_++; };
    Build();
    MakeAdmin();
  }

  int64_t AddPrinter(const std::string& name, const std::string& slug) {
    model::Printer p;
    p.Name = name;
    p.Slug = slug;
    p.Kind = "ipp";
    p.URI = "ipp://127.0.0.1:1/ipp/print";
    p.Language = "pdf";
    p.Site = "main";
    p.Enabled = true;
    auto id = st_->UpsertPrinter(p);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // Makes a store table unreadable with a second connection, the way a
  // damaged database fails its reads.
  void BreakTable(const std::string& table) {
    auto r = testutil::RunProcess({"sqlite3", dir_.Join("tarnwick.db"),
                                   "ALTER TABLE " + table + " RENAME TO broken_" + table});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }

  // The first match of re's group 1 in body, or "".
  static std::string Find(const std::string& body, const std::string& re) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex(re))) return m[1];
    return "";
  }

  // What zbarimg reads from a PNG image ("" when it finds no code).
  std::string Scan(const std::string& png) {
    std::string path = dir_.Join("qr-" + base::RandomHex(4).value_or("x") + ".png");
    std::ofstream(path, std::ios::binary) << png;
    auto r = testutil::RunProcessStdout({"zbarimg", "-q", "--raw", path});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  devices::Service svc_;
  std::atomic<int> odooChanged_{0};
};

inline bool Has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }

}  // namespace tarnwick::web::admin
