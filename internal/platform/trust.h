// Owner and access checks of files and folders, the finder of links inside
// a folder, and the repair that leaves a folder to the trusted accounts.
//
// The trusted accounts here are root (uid 0) and the root group (gid 0).
// Each function is stateless and may be called from any thread.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarnwick::platform {

// True when the path's own owner (a link is not followed) is root. A failure
// to read it gives false and the error.
[[nodiscard]] base::Result<bool> OwnerAdmin(const std::string& path);

// True when the path is owned by root and neither its group nor others may
// write to it. A symbolic link is never trusted. A failure to read gives the
// error.
[[nodiscard]] base::Result<bool> OwnerTrusted(const std::string& path);

// Walks the tree under root depth first, the root itself first, without
// following links; the first symbolic link or entry that is neither a folder
// nor a regular file is the result. An entry that vanished during the walk
// is skipped; any other failure ends the walk with its error. Nothing found
// gives the empty text.
[[nodiscard]] base::Result<std::string> FindReparse(const std::string& root);

// Gives the folder and everything in it to root (owner and group), takes
// write access from the group and every access from others, and leaves the
// folder itself at mode 0750. Links are never followed (the caller checks
// for them first). The counterpart of the access-list reset.
[[nodiscard]] base::Status RestrictToAdmins(const std::string& root);

}  // namespace tarnwick::platform
