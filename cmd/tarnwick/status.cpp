/*
 * Prints one line of JSON with the build version and the number of enabled links in the data
 * folder's database. The path is checked before the store is opened, and a failed check becomes a
 * two-line message with a hint. The JSON goes to out and failures to err, so a script can parse
 * the output.
 */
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
  // Any existing path passes, even a directory; store::Open then decides whether it is usable.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  return base::Ok();
}

}  // namespace

// The hint depends on whether stat succeeds on dir itself.
std::string noDatabase(const std::string& dir, const std::string& db, const base::Error& err) {
  std::string out = fmt::format("tarnwick: no database at {}: {}\n", db, err.Text());
  // A server run with --data keeps its database there: the command is most
  // likely looking in the wrong folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    out += fmt::format("tarnwick: there is no folder {}; name the server's data folder with --data DIR\n",
                       dir);
  else
    out += fmt::format("tarnwick: {} holds no Tarnwick data; name the server's data folder with --data DIR\n",
                       dir);
  return out;
}

int status(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err) {
  base::FlagSet fs("status", err);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  // Exit code 2 means bad arguments, 1 a database that could not be found, opened or read.
  if (!fs.Parse(args)) return 2;
  std::string db = platform::Join(*data, "tarnwick.db");
  if (auto st = examine(db); !st) {
    (void)err.Write(noDatabase(*data, db, st.error()));
    return 1;
  }
  auto s = store::Open(db);
  if (!s) {
    (void)err.Write(fmt::format("tarnwick: open {}: {}\n", db, s.error().Text()));
    return 1;
  }
  // From here on, both ways out close the store before returning.
  auto links = (*s)->ListOdooLinks();
  if (!links) {
    (void)err.Write(fmt::format("tarnwick: {}\n", links.error().Text()));
    (void)(*s)->Close();
    return 1;
  }
  // Disabled links are not counted: three links with one disabled print 2.
  int64_t enabled = 0;
  for (const auto& l : *links)
    if (l.Enabled) enabled++;
  (void)out.Write(
      fmt::format("{{\"version\":\"{}\",\"odoo_links\":{}}}\n", base::kBuildVersion, enabled));
  (void)(*s)->Close();
  return 0;
}

}  // namespace tarnwick::cmd
