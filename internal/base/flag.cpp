/*
 * Registers typed command-line flags and parses arguments into them. Each registration stores a
 * shared value under the flag's name and hands the caller a plain pointer to it; Parse() later
 * writes the value and the caller reads it through that pointer. The value is held without its
 * type, and the kind recorded beside it decides how set() casts it back. A parse error goes
 * through fail(), which writes the message and the usage before the error is returned.
 */
#include "internal/base/flag.h"

#include <charconv>

#include "internal/base/text.h"

namespace tarnwick::base {

namespace {

const Error kParseError = NewError("parse error");
const Error kRangeError = NewError("value out of range");

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kParseError);
}

// Reads a decimal, hexadecimal, binary or octal number with an optional sign. "0x1F" gives 31,
// "-010" gives -8 because a bare leading zero means octal, and "0" stays decimal. Digits are
// parsed unsigned, so a second sign as in "+-5" is a parse error.
Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 1 && d[0] == '0') {
    if (d[1] == 'x' || d[1] == 'X') {
      base = 16;
      d.remove_prefix(2);
    } else if (d[1] == 'b' || d[1] == 'B') {
      base = 2;
      d.remove_prefix(2);
    } else if (d[1] == 'o' || d[1] == 'O') {
      base = 8;
      d.remove_prefix(2);
    } else {
      base = 8;
      d.remove_prefix(1);
    }
  }
  // Catches an empty string, a lone sign and a prefix with no digits, such as "0x".
  if (d.empty()) return Fail(kParseError);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
  if (ec == std::errc::result_out_of_range) return Fail(kRangeError);
  if (ec != std::errc() || p != d.data() + d.size()) return Fail(kParseError);
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return Fail(kRangeError);
  // The negative side reaches one further: 9223372036854775808 is allowed here, and negating it
  // while unsigned avoids overflow on the way to INT64_MIN.
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return Fail(kRangeError);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

FlagSet::FlagSet(std::string name, io::Writer& output) : name_(std::move(name)), out_(output) {
  // The default usage holds this, so the set must stay at its address while Usage can be called.
  Usage = [this] {
    (void)out_.Write(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
    PrintDefaults();
  };
}

FlagSet::Flag& FlagSet::add(std::string name, std::string usage, Kind kind, std::string def_text,
                            std::shared_ptr<void> value) {
  Flag f{name, std::move(usage), kind, std::move(def_text), std::move(value)};
  return flags_.insert_or_assign(std::move(name), std::move(f)).first->second;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_shared<std::string>(def);
  add(std::move(name), std::move(usage), Kind::kString, def, v);
  return v.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_shared<bool>(def);
  add(std::move(name), std::move(usage), Kind::kBool, def ? "true" : "false", v);
  return v.get();
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto v = std::make_shared<int64_t>(def);
  add(std::move(name), std::move(usage), Kind::kInt, std::to_string(def), v);
  return v.get();
}

Duration* FlagSet::DurationFlag(std::string name, Duration def, std::string usage) {
  auto v = std::make_shared<Duration>(def);
  add(std::move(name), std::move(usage), Kind::kDuration, FormatDuration(def), v);
  return v.get();
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& s : set_)
    if (s == name) return true;
  return false;
}

Status FlagSet::set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.value.get()) = std::string(value);
      return Ok();
    case Kind::kBool: {
      // On a bad value the macro returns before the assignment, so the flag keeps what it had. The
      // braces keep its temporary inside this case.
      TW_ASSIGN_OR_RETURN(bool b, ParseBool(value));
      *static_cast<bool*>(f.value.get()) = b;
      return Ok();
    }
    case Kind::kInt: {
      TW_ASSIGN_OR_RETURN(int64_t i, ParseInt(value));
      *static_cast<int64_t*>(f.value.get()) = i;
      return Ok();
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return Fail(kParseError);
      *static_cast<Duration*>(f.value.get()) = *d;
      return Ok();
    }
  }
  return Ok();
}

Status FlagSet::fail(std::string text) {
  Error err = NewError(std::move(text));
  (void)out_.Write(err.Text() + "\n");
  if (Usage) Usage();
  return Fail(err);
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" sets a to "b=c"; "-a=" gives an empty value that still
    // counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is registered, so a program can define its own help
      // or h.
      if (name == "help" || name == "h") {
        if (Usage) Usage();
        return Fail(ErrHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean does not take the next argument: in "-v false" v becomes true and "false" ends the
    // flags.
    if (f.kind == Kind::kBool) {
      if (has_value) {
        if (auto st = set(f, value); !st)
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                      st.error().Text());
      } else {
        (void)set(f, "true");
      }
    } else {
      // Other kinds take the next argument as it is, even with a leading dash, so "-n -5" gives
      // -5.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      if (auto st = set(f, value); !st)
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " +
                    st.error().Text());
    }
    set_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

void FlagSet::PrintDefaults() {
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string usage = f.usage;
    std::string vname;
    // With the usage "read `file` first" the name shown is file and the quotes are dropped; a
    // single back-quote is left in place.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto z = usage.find('`', a + 1); z != std::string::npos) {
        vname = usage.substr(a + 1, z - a - 1);
        usage = usage.substr(0, a) + vname + usage.substr(z + 1);
      }
    }
    if (vname.empty()) {
      switch (f.kind) {
        case Kind::kString: vname = "string"; break;
        case Kind::kBool: break;
        case Kind::kInt: vname = "int"; break;
        case Kind::kDuration: vname = "duration"; break;
      }
    }
    if (!vname.empty()) b += " " + vname;
    // Four characters are the indent, the dash and a one-letter name with no value name, short
    // enough to keep the usage on the same line.
    if (b.size() <= 4)
      b += "\t";
    else
      b += "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        b += "\n    \t";
      else
        b += c;
    }
    bool zero = (f.kind == Kind::kString && f.def_text.empty()) ||
                (f.kind == Kind::kBool && f.def_text == "false") ||
                (f.kind == Kind::kInt && f.def_text == "0") ||
                (f.kind == Kind::kDuration && f.def_text == "0s");
    if (!zero) {
      if (f.kind == Kind::kString)
        b += " (default " + Quote(f.def_text) + ")";
      else
        b += " (default " + f.def_text + ")";
    }
    b += "\n";
    (void)out_.Write(b);
  }
}

}  // namespace tarnwick::base
