/*
 * Replaces the administrator's credentials in the store. ResetAdmin checks the name, makes and
 * hashes a password, and leaves the writes to setAdmin, so a failure before that point leaves the
 * store as it was. The plain password is returned only once all writes have succeeded.
 */
#include "internal/web/admin/reset_admin.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/web/admin/password.h"

namespace tarnwick::web::admin {

namespace {

// A base-10 integer with an optional sign, as the admin_gen value is read;
// anything else counts as 0.
int64_t parseGen(std::string_view s) {
  // from_chars takes a minus sign but no plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole value must be a number: "9 " stops before the space and counts as 0.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

base::Status setAdmin(store::Store& st, std::string_view user, std::string_view hash) {
  TW_RETURN_IF_ERROR(st.SetAdmin(user, hash));
  TW_ASSIGN_OR_RETURN(std::string gen, st.GetSetting("admin_gen"));
  TW_RETURN_IF_ERROR(st.SetSetting("admin_gen", std::to_string(parseGen(gen) + 1)));
  // Written last, so an error in an earlier step leaves the previous name in admin_user.
  return st.SetSetting("admin_user", user);
}

base::Result<std::string> ResetAdmin(store::Store& st, std::string_view user) {
  std::string_view name = base::TrimSpace(user);
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string_view::npos)
    return base::Failf("admin: invalid user name");
  TW_ASSIGN_OR_RETURN(std::string token, randToken());
  std::string password = token.substr(0, 20);
  TW_ASSIGN_OR_RETURN(std::string hash, HashPassword(password));
  TW_RETURN_IF_ERROR(setAdmin(st, name, hash));
  return password;
}

}  // namespace tarnwick::web::admin
