/*
 * Turns version texts and manifest JSON into typed values and decides whether a manifest is an
 * update for the running installation. Parsing checks only JSON shape and types; the meaning of
 * the values is judged later in Evaluate, which parses the versions, compares channel and minimum
 * version, and runs the artefact check for the one platform asked for. A manifest can therefore
 * parse well and still be refused. FormatManifest writes the form that parseManifest reads back.
 */
#include "internal/update/release.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/url/uri.h"

namespace tarnwick::update {

using json = nlohmann::ordered_json;

// The first part that differs decides, so 2.0.0 is greater than 1.99999.99999.
int Version::Compare(const Version& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  return 0;
}

std::string Version::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

base::Result<Version> ParseVersion(std::string_view text) {
  // Empty pieces count as parts: "1..3" splits into three and is refused below as not numeric,
  // while "1.2" already fails on the count.
  std::vector<std::string> parts = base::Split(text, ".");
  if (parts.size() != 3)
    return base::Fail(
        base::NewError(fmt::format("update: version {} is not X.Y.Z", base::Quote(text))));
  int v[3];
  for (size_t i = 0; i < 3; i++) {
    const std::string& p = parts[i];
    bool ok = !p.empty() && p.size() <= 5 && !(p.size() > 1 && p[0] == '0');
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (!ok || n > 99999)
      return base::Fail(base::NewError(
          fmt::format("update: version {} is not numeric X.Y.Z", base::Quote(text))));
    v[i] = n;
  }
  return Version{v[0], v[1], v[2]};
}

base::Status httpsURL(std::string_view text) {
  TW_ASSIGN_OR_RETURN(url::URI u, url::ParseURI(text));
  if (u.scheme != "https" || u.Hostname().empty() || u.hasUserinfo)
    return base::Fail(base::NewError(fmt::format("{} is not an https URL", base::Quote(text))));
  return base::Ok();
}

base::Status check(const Artefact& a) {
  if (auto st = httpsURL(a.URL); !st) return base::Failf("update: artefact url: {}", st.error());
  if (a.Size < 1 || a.Size > kMaxArtefactSize)
    return base::Fail(base::NewError(fmt::format("update: artefact size {} out of range", a.Size)));
  // Comparing with the lower-cased text catches capitals here; the loop below then refuses other
  // characters, such as 64 times 'g'.
  if (a.SHA256.size() != 64 || base::ToLower(a.SHA256) != a.SHA256)
    return base::Fail(base::NewError("update: artefact sha256 is not 64 lower-case hex digits"));
  for (char c : a.SHA256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return base::Fail(base::NewError("update: artefact sha256 is not hex"));
  }
  return base::Ok();
}

namespace {

base::Error typeError(const std::string& key, const json& v, const char* want) {
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
}

// A missing or null key leaves out untouched, so the caller's default stands; only a value of the
// wrong type is an error.
base::Status readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(typeError(key, *it, "string"));
  out = it->get<std::string>();
  return base::Ok();
}

base::Status readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(typeError(key, *it, "bool"));
  out = it->get<bool>();
  return base::Ok();
}

base::Status readArtefact(const std::string& name, const json& v, Artefact& a) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(typeError("artefacts." + name, v, "object"));
  TW_RETURN_IF_ERROR(readText(v, "url", a.URL));
  TW_RETURN_IF_ERROR(readText(v, "sha256", a.SHA256));
  auto it = v.find("size");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail(typeError("size", *it, "int64"));
    // The integer test above also accepts unsigned values. One past INT64_MAX,
    // 9223372036854775808, would turn negative in the conversion below, so it is refused first.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
      return base::Fail(typeError("size", *it, "int64"));
    a.Size = it->get<int64_t>();
  }
  return base::Ok();
}

}  // namespace

base::Result<Manifest> parseManifest(std::string_view body) {
  // The limits are checked before the parser builds anything, so a deeply nested body is refused
  // early.
  if (auto st = base::CheckJSONLimits(body); !st)
    return base::Failf("update: manifest: {}", st.error());
  json j;
  // Reading from a stream takes one JSON value and leaves the rest for the loop below, which
  // allows only white space. In {"version":"2.3.0"} {} the second brace is trailing data.
  std::istringstream in{std::string(body)};
  try {
    in >> j;  // one value; what follows is judged below
  } catch (const json::exception& e) {
    return base::Failf("update: manifest: {}", base::NewError(e.what()));
  }
  for (int c = in.get(); c != EOF; c = in.get()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      return base::Fail(base::NewError("update: manifest: trailing data"));
  }
  auto wrap = [](const base::Error& e) { return base::Failf("update: manifest: {}", e); };
  Manifest m;
  // A bare null gives an empty manifest without an error; Evaluate refuses it later because its
  // version does not parse.
  if (j.is_null()) return m;
  if (!j.is_object()) return wrap(typeError("manifest", j, "object"));
  base::Status st;
  if (!(st = readText(j, "version", m.Version))) return wrap(st.error());
  if (!(st = readText(j, "released", m.Released))) return wrap(st.error());
  if (!(st = readText(j, "notes_url", m.NotesURL))) return wrap(st.error());
  if (!(st = readText(j, "min_version", m.MinVersion))) return wrap(st.error());
  if (!(st = readText(j, "channel", m.Channel))) return wrap(st.error());
  if (!(st = readBool(j, "major", m.Major))) return wrap(st.error());
  if (!(st = readBool(j, "security", m.Security))) return wrap(st.error());
  if (auto it = j.find("artefacts"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return wrap(typeError("artefacts", *it, "object"));
    // Each artefact is read for its types only. A bad URL or digest for another platform does not
    // spoil the manifest, since Evaluate checks just the entry it picks.
    for (auto a = it->begin(); a != it->end(); ++a) {
      Artefact art;
      if (!(st = readArtefact(a.key(), a.value(), art))) return wrap(st.error());
      m.Artefacts[a.key()] = art;
    }
  }
  return m;
}

std::string FormatManifest(const Manifest& m) {
  json j;
  j["version"] = m.Version;
  j["released"] = m.Released;
  j["notes_url"] = m.NotesURL;
  // Keys left out here read back as the empty or false defaults of Manifest, so nothing is lost in
  // a round trip.
  if (!m.MinVersion.empty()) j["min_version"] = m.MinVersion;
  j["channel"] = m.Channel;
  if (m.Major) j["major"] = true;
  if (m.Security) j["security"] = true;
  json arts = json::object();
  for (const auto& [k, a] : m.Artefacts)
    arts[k] = json{{"url", a.URL}, {"sha256", a.SHA256}, {"size", a.Size}};
  j["artefacts"] = arts;
  return j.dump(2) + "\n";
}

base::Result<Offer> Evaluate(std::string_view current, std::string_view platform,
                             std::string_view channel, const Manifest& m) {
  auto cur = ParseVersion(current);
  if (!cur) return base::Failf("update: current version: {}", cur.error());
  TW_ASSIGN_OR_RETURN(Version v, ParseVersion(m.Version));
  // The channel is judged before the versions are compared, so a newer beta offered to a stable
  // installation is reported as the wrong channel. An unknown channel is refused even when both
  // sides agree on it.
  if (!validChannel(channel) || m.Channel != channel)
    return base::Fail(base::NewError(fmt::format("update: manifest is for channel {}, not {}",
                                                 base::Quote(m.Channel), base::Quote(channel))));
  // Equal versions are refused too. The sentinel is passed as an argument so that base::Is still
  // finds it beneath the added details.
  if (v.Compare(*cur) <= 0)
    return base::Failf("{} ({}, running {})", ErrNotNewer, v.String(), cur->String());
  if (!m.MinVersion.empty()) {
    auto min = ParseVersion(m.MinVersion);
    if (!min) return base::Failf("update: min_version: {}", min.error());
    // Only an older running version fails; one equal to the minimum may update.
    if (cur->Compare(*min) < 0)
      return base::Failf("{} ({} needs {}, running {})", ErrMinVersion, v.String(), min->String(),
                         cur->String());
  }
  auto it = m.Artefacts.find(std::string(platform));
  if (it == m.Artefacts.end()) return base::Failf("{} ({})", ErrNoArtefact, platform);
  TW_RETURN_IF_ERROR(check(it->second));
  Offer o;
  o.Version = v;
  o.From = *cur;
  o.Major = m.Major;
  o.Security = m.Security;
  o.Artefact = it->second;
  // The notes link and release date are extras: a bad value leaves the field empty or zero and
  // does not refuse the offer.
  if (httpsURL(m.NotesURL)) o.NotesURL = m.NotesURL;
  if (auto t = base::ParseRFC3339(m.Released)) o.Released = *t;
  return o;
}

}  // namespace tarnwick::update
