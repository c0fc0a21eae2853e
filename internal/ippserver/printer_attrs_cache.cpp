#include "internal/ippserver/printer_attrs_cache.h"

#include <iterator>
#include <utility>
#include <variant>

#include "internal/ippserver/attrs.h"
#include "internal/ippserver/job_attrs.h"
#include "internal/ippserver/service_internal.h"
#include "internal/ippwire/message.h"

namespace tarnwick::ippserver {

namespace {

// Where the attributes of a one-group message start (version, code and
// request id, then the group's tag) and how much follows them (the end tag).
constexpr size_t kHeader = 9;
constexpr size_t kTrailer = 1;

// The attribute's bytes as Message::Encode writes them inside a group.
base::Status appendEncoded(std::string& out, ippwire::Attribute a) {
  ippwire::Message m;
  m.Groups.push_back(ippwire::Group{ippwire::kPrinterAttributes, {}});
  m.Groups.back().Attrs.push_back(std::move(a));
  TW_ASSIGN_OR_RETURN(std::string bytes, m.EncodeToString());
  out.append(bytes, kHeader, bytes.size() - kHeader - kTrailer);
  return base::Ok();
}

void put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// One value of an attribute as the codec writes it: the name goes with the
// first value only.
void putValue(std::string& out, uint8_t tag, std::string_view name, std::string_view value) {
  out.push_back(static_cast<char>(tag));
  put16(out, name.size());
  out.append(name);
  put16(out, value.size());
  out.append(value);
}

void putInt(std::string& out, uint8_t tag, std::string_view name, int32_t v) {
  auto n = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  putValue(out, tag, name, std::string_view(b, sizeof b));
}

// The request attributes of every answer written straight from the view,
// as requestAttr builds them and the codec writes them, without building
// the attribute first; false (nothing written) for any other name, or a
// text too long for a value, which then take the general road.
bool appendRequestAttrDirect(std::string& out, std::string_view name, const printerView& v) {
  constexpr size_t kMaxValue = 0xFFFF;
  static constexpr std::string_view kIcons[] = {"/icon-sm.png", "/icon.png", "/icon-lg.png"};
  if (name == "printer-uri-supported") {
    if (v.PrinterURI.size() > kMaxValue) return false;
    putValue(out, ippwire::kUri, name, v.PrinterURI);
    return true;
  }
  if (name == "printer-more-info" || name == "printer-supply-info-uri") {
    if (v.InfoURL.size() > kMaxValue) return false;
    putValue(out, ippwire::kUri, name, v.InfoURL);
    return true;
  }
  if (name == "printer-icons") {
    if (v.InfoURL.size() + kIcons[0].size() > kMaxValue) return false;
    std::string uri;
    uri.reserve(v.InfoURL.size() + kIcons[0].size());
    for (size_t i = 0; i < std::size(kIcons); i++) {
      uri.assign(v.InfoURL).append(kIcons[i]);
      putValue(out, ippwire::kUri, i == 0 ? name : std::string_view(), uri);
    }
    return true;
  }
  if (name == "printer-state") {
    putInt(out, ippwire::kEnum, name, v.PrinterState);
    return true;
  }
  if (name == "queued-job-count") {
    putInt(out, ippwire::kInteger, name, v.QueuedJobs);
    return true;
  }
  if (name == "printer-up-time") {
    putInt(out, ippwire::kInteger, name, unix32(v.RequestTime));
    return true;
  }
  return false;
}

// A request attribute's bytes. The clock's attributes change once a second
// (they are whole seconds): each thread keeps the last second's bytes.
base::Status appendRequestAttr(std::string& out, std::string_view name, const printerView& v) {
  if (appendRequestAttrDirect(out, name, v)) return base::Ok();
  if (name == "printer-current-time") {
    thread_local base::Time second{};
    thread_local std::string bytes;
    base::Time now = base::TruncateSeconds(v.RequestTime);
    if (bytes.empty() || now != second) {
      bytes.clear();
      TW_RETURN_IF_ERROR(appendEncoded(bytes, requestAttr(name, v)));
      second = now;
    }
    out.append(bytes);
    return base::Ok();
  }
  return appendEncoded(out, requestAttr(name, v));
}

// What requested selects, as filter reads it.
struct selection {
  bool everything = false;
  bool templ = false;
  std::vector<std::string_view> names;

  explicit selection(const std::optional<std::vector<std::string>>& requested) {
    if (!requested) {
      everything = true;
      return;
    }
    for (const auto& n : *requested) {
      if (n == "all" || n == "job-description" || n == "printer-description") {
        everything = true;
        return;
      }
      if (n == "job-template") {
        templ = true;
        continue;
      }
      names.push_back(n);
    }
  }
  [[nodiscard]] bool wants(std::string_view name, bool isTempl) const {
    if (everything || (templ && isTempl)) return true;
    for (std::string_view n : names)
      if (n == name) return true;
    return false;
  }
};

}  // namespace

base::Result<std::shared_ptr<const printerAttrCache::entry>> printerAttrCache::build(
    const server& s, const model::Printer& p, const std::string& serverID,
    const base::Result<std::string>& read) {
  auto e = std::make_shared<entry>();
  e->slug = p.Slug;
  e->name = p.Name;
  e->caps = p.Caps;
  e->serverID = serverID;
  printerView v;
  v.Printer = p;
  v.PrinterUUID = printerUUID(s, read, p.Slug);
  v.StartTime = s.start;
  std::vector<ippwire::Attribute> attrs = printerAttrs(std::move(v));
  e->items.reserve(attrs.size());
  for (auto& a : attrs) {
    item it;
    it.name = a.Name;
    it.request = isRequestAttr(a.Name);
    it.templ = isTemplate(a.Name);
    if (!it.request) TW_RETURN_IF_ERROR(appendEncoded(it.bytes, std::move(a)));
    e->items.push_back(std::move(it));
  }
  return std::shared_ptr<const entry>(std::move(e));
}

base::Result<std::string> printerAttrCache::Group(
    const server& s, const model::Printer& p, const printerView& v,
    const std::optional<std::vector<std::string>>& requested) const {
  // The server id as last read, while the store has written nothing since;
  // else read again (the stamp is taken first, so a write that races the
  // read moves it past what is kept).
  base::Result<int64_t> stamp = s.d.St->LocalChanges();
  std::shared_ptr<const entry> e;
  std::optional<base::Result<std::string>> kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stamp && *stamp == idStamp_) kept = idValue_;
    if (auto it = byPrinter_.find(p.ID); it != byPrinter_.end()) e = it->second;
  }
  base::Result<std::string> read = kept ? std::move(*kept) : s.d.St->GetSetting("server_id");
  if (!kept && stamp && read) {
    std::lock_guard<std::mutex> lock(mu_);
    idStamp_ = *stamp;
    idValue_ = *read;
  }
  const std::string serverID = read ? *read : std::string();

  if (!e || e->slug != p.Slug || e->name != p.Name || e->caps != p.Caps ||
      e->serverID != serverID || !read) {
    TW_ASSIGN_OR_RETURN(e, build(s, p, serverID, read));
    std::lock_guard<std::mutex> lock(mu_);
    builds_++;
    // A set built while the setting could not be read is used once, not kept.
    if (read) {
      if (byPrinter_.size() >= kMaxPrinters) byPrinter_.clear();
      byPrinter_[p.ID] = e;
    }
  }

  selection sel(requested);
  size_t size = 1;
  for (const item& it : e->items) size += it.bytes.size();
  std::string out;
  out.reserve(size + 512);
  out.push_back(static_cast<char>(ippwire::kPrinterAttributes));
  for (const item& it : e->items) {
    if (!sel.wants(it.name, it.templ)) continue;
    if (it.request) {
      TW_RETURN_IF_ERROR(appendRequestAttr(out, it.name, v));
    } else {
      out.append(it.bytes);
    }
  }
  return out;
}

int64_t printerAttrCache::Builds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return builds_;
}

}  // namespace tarnwick::ippserver
