// Setting the administrator account, and resetting its password.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace tarnwick::web::admin {

// Makes user the administrator with the given password hash: writes the
// hash, raises admin_gen by one (a missing or unreadable value counts as 0),
// so that every session made before ends, and sets admin_user. The first
// store error ends the steps and is returned; what was written stays.
[[nodiscard]] base::Status setAdmin(store::Store& st, std::string_view user, std::string_view hash);

// Gives the administrator user (trimmed of white space) a fresh random
// password of 20 URL-safe base64 characters and returns it. A name that is
// empty or holds a space, tab, carriage return or line feed fails with
// "admin: invalid user name" and changes nothing; a hashing or store error
// is returned as it is. Every admin session of a running server ends at its
// next use.
[[nodiscard]] base::Result<std::string> ResetAdmin(store::Store& st, std::string_view user);

}  // namespace tarnwick::web::admin
