// The agent's command line: six flags, parsed the way Go's flag package does.
//
// A flag is written with one or two leading dashes. A value follows after "="
// or as the next argument, even when that argument begins with "-"
// ("-poll -1"). A boolean flag takes no next argument; "-version=false" and
// the other spellings of strconv.ParseBool are accepted after "=". Repeating a
// flag keeps the last value. Parsing stops at the first argument that is not
// a flag ("-" counts as one) or after "--".
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vaultmere {

struct Flags {
  bool version = false;
  bool clear_token = false;
  bool config = false;
  std::string url;        // empty: not given
  std::string saves_dir;  // empty: not given
  double poll = 0;        // 0 or below: not given
  // The arguments left after parsing stopped.
  std::vector<std::string> rest;
};

// How the process should end instead of running: the exit status and the
// text for standard error.
struct FlagExit {
  int status = 0;
  std::string stderr_text;
};

// Parses the arguments after the program name. An undefined flag, a bad flag
// syntax, a missing value or a malformed one gives status 2 with the reason
// and the usage text; "-h" and "-help" give status 0 with the usage text.
// A -poll value must be a finite number.
[[nodiscard]] std::expected<Flags, FlagExit> ParseFlags(std::span<const std::string> args);

// "Usage of vaultmere-agent:" and one entry per flag with its help text.
[[nodiscard]] std::string flagsUsage();

// Whether the flag of this name (without dashes) takes a value ("url",
// "saves-dir", "poll"); false for the boolean flags and unknown names.
[[nodiscard]] bool flagTakesValue(std::string_view name);

// The arguments without the process serial number ("-psn_0_12345") that
// macOS may add when it launches an app from the Finder, which the flag
// parser would refuse.
[[nodiscard]] std::vector<std::string> withoutProcessSerialNumber(std::vector<std::string> args);

}  // namespace vaultmere
