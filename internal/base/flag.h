// A command-line flag set with Go's flag-package behaviour.
//
// Flags are written -name or --name, their value after '=' or as the next
// argument (booleans only with '='); parsing stops at the first argument that
// is not a flag, or after "--". An unknown flag, a missing or bad value, or
// -h / -help prints the complaint and the flag list (with defaults) to the
// output writer and returns an error (ErrHelp for the help flags).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace tarnwick::base {

inline const Error ErrHelp = NewError("flag: help requested");

class FlagSet {
 public:
  // output receives complaints and the usage; it must outlive the set.
  FlagSet(std::string name, io::Writer& output);

  // Each returns a pointer to the value, owned by the set.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  Duration* DurationFlag(std::string name, Duration def, std::string usage);

  // Parses args (without the program or command name).
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  [[nodiscard]] bool IsSet(std::string_view name) const;

  // "Usage of NAME:\n" and the flag list; replaceable.
  std::function<void()> Usage;
  // The flag list in Go's PrintDefaults format.
  void PrintDefaults();

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;
    std::shared_ptr<void> value;
  };
  Status fail(std::string text);
  Status set(Flag& f, std::string_view value);
  Flag& add(std::string name, std::string usage, Kind kind, std::string def_text,
            std::shared_ptr<void> value);

  std::string name_;
  io::Writer& out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> set_;
  std::vector<std::string> rest_;
};

}  // namespace tarnwick::base
