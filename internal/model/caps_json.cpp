/*
 * Converts Caps to JSON text and back. Writing appends the fields by hand in a fixed order, with
 * FormatJSONNumber and QuoteJSON fixing the spelling of numbers and strings. Reading checks the
 * text against limits, parses it into a tree and then copies field by field, stopping at the first
 * error. Both directions keep a null list apart from an empty one. A new field has to be added to
 * both MarshalCaps and UnmarshalCaps.
 */
#include "internal/model/caps_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tarnwick::model {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// The text of a parse failure without the library's "[json.exception...] " tag.
std::string ParseErrorText(const std::exception& e) {
  // The library's text looks like "[json.exception.parse_error.101] parse error at ..."; the part
  // up to and including the bracket and space is cut. Text without that shape is kept whole.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

base::Error TypeError(const Json& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Caps.{} of type {}", TypeName(v), field,
                      type);
}

// The object's value for key: an exact match first, else the last key equal
// to it without regard to case. nullptr when absent.
const Json* Field(const Json& obj, std::string_view key) {
  // With color and then COLOR in the object, a lookup of Color gives the value of COLOR; an exact
  // Color wins wherever it stands.
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (base::EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

base::Status ReadString(const Json& obj, std::string_view key, std::string_view path,
                        std::string& out) {
  const Json* v = Field(obj, key);
  // An absent or null field is no error and leaves out as it was, so the caller's default stays.
  // ReadBool and ReadFloat do the same.
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(TypeError(*v, path, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return base::Fail(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status ReadFloat(const Json& obj, std::string_view key, std::string_view path, double& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  // Integers count as numbers here, so 210 is read as 210.0.
  if (!v->is_number()) return base::Fail(TypeError(*v, path, "float64"));
  double d = v->get<double>();
  // FormatJSONNumber refuses such values, so letting one in would give Caps that cannot be written
  // again.
  if (!std::isfinite(d)) return base::Fail(TypeError(*v, path, "float64"));
  out = d;
  return base::Ok();
}

// Reads a list field; each element goes through elem, a null element gives
// the element's zero value.
template <typename T, typename F>
base::Status ReadList(const Json& obj, std::string_view key, std::string_view type, List<T>& out,
                      F elem) {
  // Absent and null differ here: an absent list leaves out alone, while null sets it to the null
  // list.
  const Json* v = Field(obj, key);
  if (v == nullptr) return base::Ok();
  if (v->is_null()) {
    out = List<T>();
    return base::Ok();
  }
  if (!v->is_array()) return base::Fail(TypeError(*v, key, type));
  // Starts from an empty vector and not from a default List, which is what null gives, so that []
  // stays an empty list.
  List<T> list = std::vector<T>{};
  list.reserve(v->size());
  for (const Json& e : *v) {
    T item{};
    // Null elements skip elem, so the callbacks need no null case; [null] in Resolutions becomes
    // one entry of 0.
    if (!e.is_null()) TW_RETURN_IF_ERROR(elem(e, item));
    list.push_back(std::move(item));
  }
  // Assigned only after all elements were read, so a bad element leaves out untouched.
  out = std::move(list);
  return base::Ok();
}

void AppendStringList(std::string& out, const List<std::string>& list) {
  if (list.IsNull()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    out += QuoteJSON(list[i]);
  }
  out += ']';
}

}  // namespace

base::Result<std::string> FormatJSONNumber(double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return base::Failf("json: unsupported value: {}", v);
  // Fixed form is used only from 1e-6 up to below 1e21, so the buffer is ample: a sign, 0., five
  // zeros and 17 digits make 25 characters.
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would come out as 0e+00. So 215.9 stays 215.9,
  // 1e21 becomes 1e+21 and 0.0000005 takes the exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (res.ec != std::errc()) return base::Failf("json: cannot format number {}", v);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 becomes e-7; positive exponents keep their sign and two digits.
    size_t n = s.size();
    // For 5e-07 the length is 5, the e is at index 1 and the 0 at index 3 is erased. In e-10 the
    // digit after the sign is not 0, and in e-100 the e sits one place further left, so both stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters without a short form must be escaped in JSON; <, > and & are
          // escaped as well, which keeps HTML markup out of the text. For <, byte 0x3c, the two
          // digits are 3 and c.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    base::Rune r = base::DecodeRune(s);
    // The length tells a broken byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied unchanged. A broken byte is replaced by the escape, so the output stays valid UTF-8.
    if (r.r == 0xFFFD && r.len == 1) {
      out += "\\ufffd";
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      // JavaScript long treated U+2028 and U+2029 as line ends inside string literals. The low
      // four bits supply the last digit, 8 or 9.
      out += "\\u202";
      out += kHex[r.r & 0xF];
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

base::Result<std::string> MarshalCaps(const Caps& caps) {
  std::string out = "{\"Formats\":";
  AppendStringList(out, caps.Formats);
  out += ",\"Media\":";
  if (caps.Media.IsNull()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < caps.Media.size(); i++) {
      const model::Media& m = caps.Media[i];
      // A width or height that is not finite fails the whole call, and no partial text is
      // returned.
      TW_ASSIGN_OR_RETURN(std::string w, FormatJSONNumber(m.WidthMM));
      TW_ASSIGN_OR_RETURN(std::string h, FormatJSONNumber(m.HeightMM));
      if (i > 0) out += ',';
      out += "{\"Name\":" + QuoteJSON(m.Name) + ",\"WidthMM\":" + w + ",\"HeightMM\":" + h + "}";
    }
    out += ']';
  }
  out += ",\"DefaultMedia\":" + QuoteJSON(caps.DefaultMedia);
  out += caps.Color ? ",\"Color\":true" : ",\"Color\":false";
  out += caps.Duplex ? ",\"Duplex\":true" : ",\"Duplex\":false";
  out += ",\"Resolutions\":";
  if (caps.Resolutions.IsNull()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < caps.Resolutions.size(); i++) {
      if (i > 0) out += ',';
      out += std::to_string(caps.Resolutions[i]);
    }
    out += ']';
  }
  // Left out when empty; reading an absent SheetBack leaves the string empty, so the value
  // survives the round trip.
  if (!caps.SheetBack.empty()) out += ",\"SheetBack\":" + QuoteJSON(caps.SheetBack);
  out += '}';
  return out;
}

base::Result<Caps> UnmarshalCaps(std::string_view text) {
  // Stored capabilities are what a printer once said about itself.
  TW_RETURN_IF_ERROR(base::CheckJSONLimits(text));
  Json doc;
  // The parser reports bad input by throwing; the exception is turned into an error result here.
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(ParseErrorText(e)));
  }
  Caps caps;
  // A bare null is accepted and gives default Caps.
  if (doc.is_null()) return caps;
  if (!doc.is_object())
    return base::Failf("json: cannot unmarshal {} into Caps of type model.Caps", TypeName(doc));

  // Fields are fetched by name, so unknown keys in the document are ignored.
  TW_RETURN_IF_ERROR(ReadList(doc, "Formats", "[]string", caps.Formats,
                              [](const Json& e, std::string& s) -> base::Status {
                                if (!e.is_string())
                                  return base::Fail(TypeError(e, "Formats", "string"));
                                s = e.get<std::string>();
                                return base::Ok();
                              }));
  TW_RETURN_IF_ERROR(
      ReadList(doc, "Media", "[]model.Media", caps.Media,
               [](const Json& e, model::Media& m) -> base::Status {
                 if (!e.is_object()) return base::Fail(TypeError(e, "Media", "model.Media"));
                 // Keys missing from a Media object keep the values of a fresh Media. The dotted
                 // path serves only the error text.
                 TW_RETURN_IF_ERROR(ReadString(e, "Name", "Media.Name", m.Name));
                 TW_RETURN_IF_ERROR(ReadFloat(e, "WidthMM", "Media.WidthMM", m.WidthMM));
                 TW_RETURN_IF_ERROR(ReadFloat(e, "HeightMM", "Media.HeightMM", m.HeightMM));
                 return base::Ok();
               }));
  TW_RETURN_IF_ERROR(ReadString(doc, "DefaultMedia", "DefaultMedia", caps.DefaultMedia));
  TW_RETURN_IF_ERROR(ReadBool(doc, "Color", caps.Color));
  TW_RETURN_IF_ERROR(ReadBool(doc, "Duplex", caps.Duplex));
  TW_RETURN_IF_ERROR(ReadList(doc, "Resolutions", "[]int", caps.Resolutions,
                              [](const Json& e, int64_t& r) -> base::Status {
                                // True for signed and unsigned integers but not for floats, so
                                // 600.0 is refused just like 1.5.
                                if (e.is_number_integer()) {
                                  // An unsigned number past the int64_t range wraps to a negative
                                  // one: 9223372036854775808 becomes the lowest int64_t. A
                                  // negative result from an unsigned number therefore means
                                  // overflow, while -5 is stored as signed and passes.
                                  r = e.get<int64_t>();
                                  // number_unsigned beyond the signed range
                                  if (!e.is_number_unsigned() || r >= 0) return base::Ok();
                                }
                                return base::Fail(TypeError(e, "Resolutions", "int"));
                              }));
  TW_RETURN_IF_ERROR(ReadString(doc, "SheetBack", "SheetBack", caps.SheetBack));
  return caps;
}

}  // namespace tarnwick::model
