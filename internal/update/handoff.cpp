/*
 * Stores the records of an update as small JSON files in one folder and reads them back, so that
 * separate processes can hand an update over and follow it. Each record written here is encoded,
 * then put in place by writeJSON through a temporary file and a rename, so a reader meets the old
 * content or the new but not half of it. Decoding goes field by field through shared helpers that
 * leave absent fields alone and report wrong types. Checking what the values mean is left to the
 * callers. Presence checks and a probe of the lock complete the picture of a running update.
 */
#include "internal/update/handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/update/swap.h"
#include "internal/update/verify.h"

namespace tarnwick::update {

using json = nlohmann::ordered_json;

namespace {

// 256 KiB; a request of exactly this size is still accepted.
constexpr int64_t kRequestLimit = 262144;

// Adds a slash only where one is needed; an empty folder gives the bare name.
std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// The dump with the escapes of a careful JSON writer: <, > and & (which
// occur only inside strings) and the two Unicode line separators.
std::string dumpJSON(const json& j) {
  // Bytes that are not valid UTF-8 are replaced in the output; with the library's default setting
  // dump would throw on them.
  return finishJSON(j.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::string finishJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the separator.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

namespace {

// The value of key, matched exactly first and else without regard to case.
const json* field(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Members keep the order of the text, so of several names that differ only in case the first one
  // wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

base::Error typeError(std::string_view key, const json& v, const char* want) {
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
}

// A missing or null field succeeds and leaves out as it was, so the caller's default stands; only
// a value of another type is an error.
base::Status text(const json& obj, std::string_view key, std::string& out) {
  const json* v = field(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(typeError(key, *v, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status flag(const json& obj, std::string_view key, bool& out) {
  const json* v = field(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return base::Fail(typeError(key, *v, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status bytes(const json& obj, std::string_view key, std::string& out) {
  std::string b64;
  TW_RETURN_IF_ERROR(text(obj, key, b64));
  TW_ASSIGN_OR_RETURN(out, base::DecodeBase64(b64));
  return base::Ok();
}

base::Status timeField(const json& obj, std::string_view key, base::Time& out) {
  std::string s;
  TW_RETURN_IF_ERROR(text(obj, key, s));
  // An empty s can mean a missing field or a field that holds "". Only the first keeps the
  // caller's time; the second goes on to the parser.
  if (s.empty()) {
    const json* v = field(obj, key);
    if (v == nullptr || v->is_null()) return base::Ok();
  }
  TW_ASSIGN_OR_RETURN(out, base::ParseRFC3339(s));
  return base::Ok();
}

// Turns the parser's exception into an error value. A bare null counts as an object without
// fields, while arrays, numbers and strings are refused.
base::Result<json> parseObject(std::string_view textIn) {
  json j;
  try {
    j = json::parse(textIn);
  } catch (const json::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
  if (j.is_null()) return json::object();
  if (!j.is_object()) return base::Fail(typeError("record", j, "object"));
  return j;
}

}  // namespace

std::string formatTimeNano(base::Time t, bool local) {
  // Rounds down, also before 1970, so the remainder is never negative and can be printed as a
  // fraction.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (local) {
    ::localtime_r(&tt, &tm);
  } else {
    ::gmtime_r(&tt, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padded to nine digits before the zeros at the end are cut: 50000000 nanoseconds become
    // "050000000" and then ".05".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken before the offset is made positive: -12600 seconds give "-03:30". A local
    // zone with offset zero has already been written as "Z".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string EncodeRequest(const Request& r) {
  json j;
  j["id"] = r.ID;
  // Base64 carries the exact bytes that were signed; as plain JSON text, invalid UTF-8 would be
  // replaced and the signature would no longer match.
  j["manifest"] = base::Base64(r.Manifest);
  j["sig"] = base::Base64(r.Sig);
  j["channel"] = r.Channel;
  j["file"] = r.File;
  if (!r.Health.empty()) j["health"] = r.Health;
  j["requested"] = formatTimeNano(r.Requested);
  return dumpJSON(j);
}

// The ID, the error and the two flags are left out when empty or false, but "ok" is written in
// either case, so a failure is stated outright.
std::string EncodeResult(const Result& r) {
  json j;
  if (!r.RequestID.empty()) j["request_id"] = r.RequestID;
  j["at"] = formatTimeNano(r.At);
  j["from"] = r.From;
  j["to"] = r.To;
  j["ok"] = r.OK;
  if (r.RolledBack) j["rolled_back"] = true;
  if (r.Healthy) j["healthy"] = true;
  if (!r.Error.empty()) j["error"] = r.Error;
  return dumpJSON(j);
}

// Stops at the first field of a wrong type. Absent fields are no error, so a request without an ID
// decodes and the caller has to reject it.
base::Result<Request> DecodeRequest(std::string_view in) {
  TW_ASSIGN_OR_RETURN(json j, parseObject(in));
  Request r;
  TW_RETURN_IF_ERROR(text(j, "id", r.ID));
  TW_RETURN_IF_ERROR(bytes(j, "manifest", r.Manifest));
  TW_RETURN_IF_ERROR(bytes(j, "sig", r.Sig));
  TW_RETURN_IF_ERROR(text(j, "channel", r.Channel));
  TW_RETURN_IF_ERROR(text(j, "file", r.File));
  TW_RETURN_IF_ERROR(text(j, "health", r.Health));
  TW_RETURN_IF_ERROR(timeField(j, "requested", r.Requested));
  return r;
}

base::Result<Result> DecodeResult(std::string_view in) {
  TW_ASSIGN_OR_RETURN(json j, parseObject(in));
  Result r;
  TW_RETURN_IF_ERROR(text(j, "request_id", r.RequestID));
  TW_RETURN_IF_ERROR(timeField(j, "at", r.At));
  TW_RETURN_IF_ERROR(text(j, "from", r.From));
  TW_RETURN_IF_ERROR(text(j, "to", r.To));
  TW_RETURN_IF_ERROR(flag(j, "ok", r.OK));
  TW_RETURN_IF_ERROR(flag(j, "rolled_back", r.RolledBack));
  TW_RETURN_IF_ERROR(flag(j, "healthy", r.Healthy));
  TW_RETURN_IF_ERROR(text(j, "error", r.Error));
  return r;
}

// Replaces path as a whole or leaves it as it was. The temporary file is made in the same folder
// because a rename can't cross file systems.
base::Status writeJSON(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  // For a file directly under the root, such as "/x", the part before the slash is empty.
  if (dir.empty()) dir = "/";
  base::io::File f;
  std::string tmp;
  for (int attempt = 0;; attempt++) {
    TW_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(8));
    tmp = join(dir, ".tmp-" + suffix);
    auto opened = base::io::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      f = std::move(*opened);
      break;
    }
    // Only a name already taken leads to another try with a new suffix; after ten tries, or on any
    // other error, it gives up.
    if (!base::Is(opened.error(), base::ErrExist) || attempt > 8) return base::Fail(opened.error());
  }
  base::Status st = f.Write(data);
  // Set on the open file, so the umask doesn't reduce the mode as it would at creation.
  if (st && ::fchmod(f.fd(), mode) != 0) st = base::Fail(base::ErrnoError("chmod", tmp, errno));
  // Flushed before the rename, so that after a crash the final name doesn't lead to content that
  // never reached the disk.
  if (st) st = f.Sync();
  // Closed whatever happened before, but its error counts only if there is no earlier one.
  base::Status closed = f.Close();
  if (st && !closed) st = closed;
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = base::Fail(base::ErrnoError("rename", tmp, errno));
  if (!st) (void)::unlink(tmp.c_str());
  return st;
}

// Fills in the time and the ID only where they are empty, and does so in the caller's object,
// which can then be matched with the result.
base::Status WriteRequest(const std::string& dir, Request& req) {
  if (base::IsZero(req.Requested)) req.Requested = base::Now();
  if (req.ID.empty()) {
    TW_ASSIGN_OR_RETURN(req.ID, base::RandomHex(16));
  }
  return writeJSON(join(dir, kRequestFile), EncodeRequest(req), 0600);
}

base::Result<Request> ReadRequest(const std::string& dir) {
  TW_ASSIGN_OR_RETURN(base::io::File f, openRegular(join(dir, kRequestFile)));
  // Reads one byte more than allowed, so that a file over the limit is noticed instead of being
  // cut short.
  base::io::LimitedReader lr(f, kRequestLimit + 1);
  TW_ASSIGN_OR_RETURN(std::string data, base::io::ReadAll(lr));
  if (static_cast<int64_t>(data.size()) > kRequestLimit)
    return base::Fail(base::NewError("update: request too large"));
  auto r = DecodeRequest(data);
  if (!r) return base::Failf("update: request: {}", r.error());
  return r;
}

bool PendingRequest(const std::string& dir) {
  struct stat st {};
  // Looks at the name itself, so a dangling link or an unreadable file counts as pending too.
  return ::lstat(join(dir, kRequestFile).c_str(), &st) == 0;
}

bool StatePending(const std::string& dir) {
  struct stat st {};
  return ::lstat(join(dir, kStateFile).c_str(), &st) == 0;
}

// Removes the request unless it can be read and has another ID, which means a newer one has taken
// its place. One that can't be read is removed as well, and one already gone counts as success.
base::Status removeRequest(const std::string& dir, const std::string& id) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode))
    return base::Fail(base::NewError(fmt::format("update: {} is not a directory", dir)));
  if (auto r = ReadRequest(dir); r && r->ID != id) return base::Ok();
  std::string p = join(dir, kRequestFile);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("remove", p, errno));
  return base::Ok();
}

// No result yet is an empty value and not an error; a file that is there but can't be read or
// decoded is one.
base::Result<std::optional<Result>> ReadResult(const std::string& dir) {
  auto data = base::io::ReadFile(join(dir, kResultFile));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<Result>();
    return base::Fail(data.error());
  }
  TW_ASSIGN_OR_RETURN(Result r, DecodeResult(*data));
  return std::optional<Result>(std::move(r));
}

// Finds out by taking the lock and releasing it at once, so the answer may be out of date when it
// arrives. The first value says whether someone else holds it, the second whether the probe worked
// at all.
LockProbe LockState(const std::string& dir) {
  auto got = tryLock(join(dir, kLockFile), false);
  if (!got) return {false, false};
  if (got->got) {
    got->release();
    return {false, true};
  }
  return {true, true};
}

base::Status WriteApplying(const std::string& dir, const Applying& a) {
  json j;
  j["version"] = a.Version;
  j["force"] = a.Force;
  j["started"] = formatTimeNano(a.Started);
  j["resumed"] = a.Resumed;
  return writeJSON(join(dir, kApplyingFile), dumpJSON(j), 0600);
}

// As with the result, a missing file gives an empty value. More than 4096 bytes are refused before
// parsing.
base::Result<std::optional<Applying>> ReadApplying(const std::string& dir) {
  auto data = base::io::ReadFile(join(dir, kApplyingFile));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<Applying>();
    return base::Fail(data.error());
  }
  if (data->size() > 4096) return base::Fail(base::NewError("update: applying.json too large"));
  TW_ASSIGN_OR_RETURN(json j, parseObject(*data));
  Applying a;
  TW_RETURN_IF_ERROR(text(j, "version", a.Version));
  TW_RETURN_IF_ERROR(flag(j, "force", a.Force));
  TW_RETURN_IF_ERROR(timeField(j, "started", a.Started));
  TW_RETURN_IF_ERROR(flag(j, "resumed", a.Resumed));
  return std::optional<Applying>(std::move(a));
}

// Failure is ignored, so removing a record that isn't there does no harm.
void RemoveApplying(const std::string& dir) { (void)::unlink(join(dir, kApplyingFile).c_str()); }

}  // namespace tarnwick::update
