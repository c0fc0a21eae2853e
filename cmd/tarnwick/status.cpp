#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "cmd/tarnwick/run.h"
#include "internal/base/flag.h"
#include "internal/base/version.h"
#include "internal/platform/known.h"
#include "internal/store/store.h"

namespace tarnwick::cmd {

namespace {

// The database must already exist: these commands never create a store.
base::Status examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  return base::Ok();
}

}  // namespace

int status(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err) {
  base::FlagSet fs("status", err);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  if (!fs.Parse(args)) return 2;
  std::string db = platform::Join(*data, "tarnwick.db");
  if (auto st = examine(db); !st) {
    (void)err.Write(fmt::format("tarnwick: no database at {}: {}\n", db, st.error().Text()));
    return 1;
  }
  auto s = store::Open(db);
  if (!s) {
    (void)err.Write(fmt::format("tarnwick: open {}: {}\n", db, s.error().Text()));
    return 1;
  }
  auto links = (*s)->ListOdooLinks();
  if (!links) {
    (void)err.Write(fmt::format("tarnwick: {}\n", links.error().Text()));
    (void)(*s)->Close();
    return 1;
  }
  int64_t enabled = 0;
  for (const auto& l : *links)
    if (l.Enabled) enabled++;
  (void)out.Write(
      fmt::format("{{\"version\":\"{}\",\"odoo_links\":{}}}\n", base::kBuildVersion, enabled));
  (void)(*s)->Close();
  return 0;
}

}  // namespace tarnwick::cmd
