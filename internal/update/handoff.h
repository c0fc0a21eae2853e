// The hand-off files of an update: the request (request.json) from the
// asker (the updater in the server, or the update command) to the finisher,
// the finisher's outcome (result.json), the one atomic writer of every JSON
// file of the update folder, and the probes of the finisher's own files
// (state.json and the lock). Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::update {

inline constexpr char kRequestFile[] = "request.json";
inline constexpr char kResultFile[] = "result.json";
inline constexpr char kStateFile[] = "state.json";
inline constexpr char kLockFile[] = "lock";
// Written by the updater while an apply runs (downloading, waiting for the
// queue), removed when it ends: one left at start was cut by a crash or a stop.
inline constexpr char kApplyingFile[] = "applying.json";

struct Request {
  std::string ID;        // 32 lower-case hex digits
  std::string Manifest;  // the signed manifest's bytes as fetched
  std::string Sig;       // its signature file's bytes
  std::string Channel;
  std::string File;    // plain name of the download in the request folder
  std::string Health;  // host:port of /healthz; empty: the default
  base::Time Requested{};
};

struct Result {
  std::string RequestID;
  base::Time At{};
  std::string From;
  std::string To;
  bool OK = false;
  bool RolledBack = false;
  bool Healthy = false;
  std::string Error;
};

// An apply in progress (applying.json).
struct Applying {
  std::string Version;  // X.Y.Z of the release it installs
  bool Force = false;   // without waiting for the print queue
  base::Time Started{};
  bool Resumed = false;  // it was cut once already and started again
};

[[nodiscard]] base::Status WriteApplying(const std::string& dir, const Applying& a);
// dir's applying.json, or nullopt when there is none.
[[nodiscard]] base::Result<std::optional<Applying>> ReadApplying(const std::string& dir);
void RemoveApplying(const std::string& dir);

// Writes request.json into dir (mode 0600). A zero Requested becomes now in
// UTC and an empty ID 16 random bytes in hex; both are left in req.
[[nodiscard]] base::Status WriteRequest(const std::string& dir, Request& req);
// Reads dir's request.json (a regular file of at most 256 KiB).
[[nodiscard]] base::Result<Request> ReadRequest(const std::string& dir);
// Whether an entry named request.json exists in dir (links not followed).
[[nodiscard]] bool PendingRequest(const std::string& dir);
// Removes dir's request.json unless it holds a request with another id.
[[nodiscard]] base::Status removeRequest(const std::string& dir, const std::string& id);
// dir's result.json, or nullopt when there is none.
[[nodiscard]] base::Result<std::optional<Result>> ReadResult(const std::string& dir);
// Whether an entry named state.json exists in dir.
[[nodiscard]] bool StatePending(const std::string& dir);
struct LockProbe {
  bool held = false;   // another process holds the lock
  bool known = false;  // false: the probe failed
};
// Probes dir's update lock once, without creating it and without waiting.
[[nodiscard]] LockProbe LockState(const std::string& dir);

// The JSON encodings of the records (two-space indent, final line feed,
// <, > and & escaped).
[[nodiscard]] std::string EncodeRequest(const Request& r);
[[nodiscard]] std::string EncodeResult(const Result& r);
[[nodiscard]] base::Result<Request> DecodeRequest(std::string_view text);
[[nodiscard]] base::Result<Result> DecodeResult(std::string_view text);

// A two-space indented JSON dump with <, >, & and U+2028/U+2029 escaped and
// a final line feed: the one encoding of the update folder's files.
[[nodiscard]] std::string finishJSON(std::string_view dump);

// Writes bytes to path through a temporary ".tmp-" file in its folder,
// flushed and renamed into place; on a failure path is unchanged and no
// temporary file is left.
[[nodiscard]] base::Status writeJSON(const std::string& path, std::string_view bytes, mode_t mode);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped; in
// UTC ("Z") or in local time with its offset.
[[nodiscard]] std::string formatTimeNano(base::Time t, bool local = false);

}  // namespace tarnwick::update
