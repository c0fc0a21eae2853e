// The JSON-RPC exchange with an Odoo print agent.
#include "internal/odoo/client.h"

#include <cmath>
#include <limits>

#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/odoo/reply.h"

namespace tarnwick::odoo {

namespace log = base::log;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Numbers every call of every client; the first call sends 1.
std::atomic<int64_t> requestCounter{0};

// The most that is read of a non-200 reply's body, whose content is not used.
constexpr int64_t kDiscardLimit = 64 * 1024;
// Applies only to the client built by defaultHTTP; one passed to the constructor keeps its own
// time-out.
constexpr base::Duration kCallTimeout = std::chrono::seconds(30);

http::Client defaultHTTP() {
  http::ClientOptions o;
  o.timeout = kCallTimeout;
  return http::Client(o);
}

std::string trimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The pointer refers into obj and is valid only as long as obj is. A key holding JSON null gives a
// non-null pointer, so callers that care must test is_null themselves.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string textOf(const json* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

// Fractions are cut toward zero, so 9100.0 and 9100.7 both give 9100. Anything absent, not a
// number or outside int gives 0.
int portOf(const json* v) {
  if (!v || !v->is_number()) return 0;
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Checked before the cast, since converting an out-of-range double to int is undefined. The
    // negated form also turns NaN away.
    if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) return 0;
    return static_cast<int>(d);
  }
  // Compared as 64 bits before narrowing: 4294976396 (2^32 + 9100) gives 0 instead of wrapping to
  // 9100.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(u);
  }
  auto i = v->get<int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(i);
}

// The tolerant decoding of one job: the id must be a 64-bit integer; every
// text field is taken only from a JSON string, the port from a number.
base::Result<RemoteJob> decodeJob(const json& v, jobText* content) {
  if (!v.is_object()) return base::Fail(base::NewError("job is not an object"));
  RemoteJob j;
  // A missing or null id leaves ID at 0. The unsigned test comes first because is_number_integer
  // is true for unsigned values as well, and one above 2^63 - 1 would turn negative in the cast.
  if (const json* id = member(v, "id"); id && !id->is_null()) {
    if (id->is_number_unsigned()) {
      auto u = id->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return base::Fail(base::NewError("job id out of range"));
      j.ID = static_cast<int64_t>(u);
    } else if (id->is_number_integer()) {
      j.ID = id->get<int64_t>();
    } else {
      return base::Fail(base::NewError("job id is not an integer"));
    }
  }
  j.Title = textOf(member(v, "title"));
  j.ContentType = textOf(member(v, "content_type"));
  j.Connection = textOf(member(v, "connection"));
  j.Host = textOf(member(v, "host"));
  j.Port = portOf(member(v, "port"));
  j.Queue = textOf(member(v, "queue"));
  // The document comes from the separate contents list, not from v. Size and Deferred are copied
  // even when the text was not kept, so the caller can tell an oversized or postponed document
  // from an absent one. A kept text is moved out, which leaves the entry spent.
  if (content && content->isString) {
    j.ContentSize = content->size;
    j.Deferred = content->deferred;
    if (content->kept) j.Content = std::move(content->text);
  }
  return j;
}

}  // namespace

// Only a peek: the number is right as long as no other thread starts a call in between.
int64_t NextRequestID() { return requestCounter.load() + 1; }

Client::Client(std::string url, std::string token, std::string database,
               std::optional<http::Client> httpClient)
    : URL(std::move(url)),
      Token(std::move(token)),
      Database(std::move(database)),
      http_(httpClient ? *httpClient : defaultHTTP()) {}

// Failures are sorted in order: transport, HTTP status, undecodable body, JSON-RPC error, missing
// result. A reply that is returned therefore has a result, which Poll and Result dereference
// without testing.
base::Result<Client::reply> Client::call(const base::Context& ctx, std::string_view path,
                                         ordered params) {
  params["token"] = Token;
  ordered body;
  body["jsonrpc"] = "2.0";
  body["method"] = "call";
  body["params"] = std::move(params);
  // The atomic increment gives concurrent calls distinct ids; a call that fails later has still
  // used its number up.
  body["id"] = ++requestCounter;

  http::Request req;
  req.method = "POST";
  req.url = trimSlashes(URL) + std::string(path);
  req.body = body.dump();
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", fmt::format("tarnwick/{}", base::kBuildVersion));
  if (!Database.empty()) req.header.Set("X-Odoo-Database", Database);

  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) {
    // Only an exchange that failed names the address; anything else is a
    // request that could not be made.
    const auto* u = base::As<http::URLError>(resp.error());
    if (!u) return base::Failf("odoo {}: bad url", path);
    return base::Failf("odoo {}: {}", path, u->err);
  }
  // Closes the response on every return below. It is declared after resp, so it is destroyed while
  // resp still exists.
  struct closeAtEnd {
    http::Response& r;
    ~closeAtEnd() { r.Close(); }
  } closer{*resp};

  if (resp->statusCode != 200) {
    (void)resp->ReadBody(kDiscardLimit);
    return base::Failf("odoo {}: HTTP {}", path, resp->statusCode);
  }
  auto rep = decodeReply(resp->Body(), kMaxReply, kMaxContentText);
  if (!rep) {
    // Ending the context can cut the body short, which looks like a bad reply; the context's own
    // error is reported instead so callers can recognise a stop.
    if (ctx.Done()) return base::Failf("odoo {}: {}", path, ctx.Err());
    return base::Failf("odoo {}: unexpected response", path);
  }
  // Only error.data.name is read; a differently shaped error is as
  // undecodable as any other bad reply.
  if (!rep->error.is_null()) {
    const json& e = rep->error;
    const json* data = member(e, "data");
    const json* name = data && data->is_object() ? member(*data, "name") : nullptr;
    // Absent or null data and name are accepted and end as "unknown"; any other wrong type, such
    // as a number for name, makes the reply unexpected.
    if (!e.is_object() || (data && !data->is_null() && !data->is_object()) ||
        (name && !name->is_null() && !name->is_string()))
      return base::Failf("odoo {}: unexpected response", path);
    std::string n = textOf(name);
    // A substring match, so the module prefix of the exception name does not matter.
    // ErrTokenRefused is returned unwrapped because callers test it by identity.
    if (n.find("Forbidden") != std::string::npos) return base::Fail(ErrTokenRefused);
    return base::Failf("odoo {}: jsonrpc error {}", path, n.empty() ? "unknown" : n);
  }
  if (!rep->result) return base::Failf("odoo {}: response has no result", path);
  return std::move(*rep);
}

base::Result<std::vector<RemoteJob>> Client::Poll(const base::Context& ctx,
                                                  const std::vector<std::string>& names) {
  size_t n = names.size();
  if (n > kMaxPrinters) {
    n = kMaxPrinters;
    // exchange returns the old value, so even with concurrent polls just one caller sees false and
    // logs.
    if (!warnedTrunc_.exchange(true))
      log::Warn("odoo: more printers than Odoo takes, reporting only the first",
                {{"reported", static_cast<unsigned long>(kMaxPrinters)},
                 {"total", static_cast<unsigned long>(names.size())}});
  }
  ordered params;
  params["version"] = base::kBuildVersion;
  // Set to an array explicitly so that no printers are sent as [] and not as null.
  params["system_queues"] = ordered::array();
  for (size_t i = 0; i < n; i++) params["system_queues"].push_back(names[i]);
  TW_ASSIGN_OR_RETURN(reply rep, call(ctx, "/print_agent/poll", std::move(params)));

  const base::Error malformed = base::NewError("odoo /print_agent/poll: malformed result");
  const json* jobs = member(*rep.result, "jobs");
  if (!jobs || !jobs->is_array()) return base::Fail(malformed);
  std::vector<RemoteJob> out;
  out.reserve(jobs->size());
  for (size_t i = 0; i < jobs->size(); i++) {
    // contents runs parallel to jobs by index; the bound check gives a job without an entry no
    // document.
    auto j = decodeJob((*jobs)[i], i < rep.contents.size() ? &rep.contents[i] : nullptr);
    // One undecodable job fails the whole poll, and the jobs decoded before it are dropped.
    if (!j) return base::Fail(malformed);
    out.push_back(std::move(*j));
  }
  return out;
}

base::Result<bool> Client::Result(const base::Context& ctx, int64_t jobID, bool ok,
                                  std::string_view errText) {
  ordered params;
  params["job_id"] = jobID;
  params["ok"] = ok;
  // A default-constructed JSON value is null, which is how "no error" is sent.
  params["error"] = errText.empty() ? ordered() : ordered(std::string(errText));
  TW_ASSIGN_OR_RETURN(reply rep, call(ctx, "/print_agent/result", std::move(params)));
  const json* accepted = member(*rep.result, "accepted");
  // Strict on purpose of type: only a JSON boolean counts. A false is a normal answer returned to
  // the caller, not an error.
  if (!accepted || !accepted->is_boolean())
    return base::Fail(base::NewError("odoo /print_agent/result: malformed result"));
  return accepted->get<bool>();
}

}  // namespace tarnwick::odoo
