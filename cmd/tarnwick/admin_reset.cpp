/*
 * Resets the admin's password directly in the database file of the data directory. The current
 * admin's name is read first, because it is the default for --user and, when empty, shows that
 * setup is unfinished. Only after these checks does ResetAdmin change anything; the new
 * credentials go to out and failures to err. The exit code is 2 for flags that do not parse, 1 for
 * a reported failure and 0 on success.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "cmd/tarnwick/run.h"
#include "internal/app/lanip.h"
#include "internal/base/flag.h"
#include "internal/base/text.h"
#include "internal/platform/known.h"
#include "internal/store/store.h"
#include "internal/web/admin/reset_admin.h"

namespace tarnwick::cmd {

int adminReset(const std::vector<std::string>& args, base::io::Writer& out, base::io::Writer& err) {
  base::FlagSet fs("admin-reset", err);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  std::string* user = fs.String(
      "user", "",
      "makes `NAME` the only admin, with the new password, in place of the current one, and "
      "signs everyone out (default: the current admin)");
  if (!fs.Parse(args)) return 2;
  std::string db = platform::Join(*data, "tarnwick.db");
  struct stat st {};
  // Checked before the open so that a wrong --data gets noDatabase's message with the stat error.
  if (::stat(db.c_str(), &st) != 0) {
    (void)err.Write(noDatabase(*data, db, base::ErrnoError("stat", db, errno)));
    return 1;
  }
  auto opened = store::Open(db);
  if (!opened) {
    (void)err.Write(fmt::format("tarnwick: open {}: {}\n", db, opened.error().Text()));
    return 1;
  }
  auto& s = *opened;
  // Every return after the open goes through here, so the store is closed whichever way the
  // command ends.
  auto finish = [&](int code) {
    (void)s->Close();
    return code;
  };
  auto current = s->GetSetting("admin_user");
  if (!current) {
    (void)err.Write(fmt::format("tarnwick: {}\n", current.error().Text()));
    return finish(1);
  }
  if (current->empty()) {
    std::string ip = app::LANIP();
    (void)err.Write(fmt::format(
        "tarnwick: setup is not finished yet, so there is no admin to reset; open the setup "
        "wizard at http://{}:8631 instead\n",
        ip.empty() ? "<LAN-IP>" : ip));
    return finish(1);
  }
  std::string name = user->empty() ? *current : *user;
  auto pw = web::admin::ResetAdmin(*s, name);
  if (!pw) {
    (void)err.Write(fmt::format("tarnwick: {}\n", pw.error().Text()));
    return finish(1);
  }
  // The password is already changed: a line nobody received locks the admin
  // out, so it is a failed reset, not a success.
  if (auto st = out.Write(fmt::format("user: {}\npassword: {}\n", name, *pw)); !st) {
    (void)err.Write(fmt::format("tarnwick: {}\n", st.error().Text()));
    return finish(1);
  }
  // What else the reset did: an owner who typed another name must not
  // think that the old admin still signs in.
  std::string trimmed(base::TrimSpace(name));
  // current was read before the reset and still holds the old name. With admin anna, --user " anna
  // " trims to the same name and is reported as a new password, while --user ben is reported as a
  // replacement.
  std::string said =
      trimmed == *current
          ? fmt::format("the password of the admin {} is replaced", base::Quote(trimmed))
          : fmt::format("{} replaces the admin {}, who can no longer sign in", base::Quote(trimmed),
                        base::Quote(*current));
  (void)out.Write(said + "; everyone who was signed in is signed out\n");
  return finish(0);
}

}  // namespace tarnwick::cmd
