/*
 * Parses the agent's command line against a fixed table of six flag definitions that drives
 * lookup, the usage text and which flags take values. `ParseFlags` walks the arguments left to
 * right: it strips one or two dashes, splits at the first "=", looks the name up, then sets a
 * boolean or takes a value from after "=" or from the next argument. Values are checked by
 * `parseBool` or `parseNumber`. Every refusal goes through `failure`, which pairs status 2 with
 * the reason and the full usage text.
 */
#include "flags.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

#include "config.hpp"
#include "text.hpp"

namespace vaultmere {
namespace {

// The kind decides whether a flag consumes a value and which type word the usage text shows.
enum class Kind { boolean, text, number };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Sorted by name: the usage text lists them in this order.
constexpr std::array<FlagDef, 6> kFlags{{
    {"clear-token", Kind::boolean, "Erase the local configuration/token and exit"},
    {"config", Kind::boolean, "Re-trigger dialog inputs to update configuration"},
    {"poll", Kind::number, "Override polling interval in seconds"},
    {"saves-dir", Kind::text, "Override Saves Directory path"},
    {"url", Kind::text, ""},  // help text depends on the default URL; see helpText
    {"version", Kind::boolean, "Print the agent version and exit"},
}};

// The url help is built at call time so that it names the current `kDefaultServerURL`.
std::string helpText(const FlagDef& def) {
  if (def.name == "url") {
    return std::string("Override target URL (defaults to ") + kDefaultServerURL + ")";
  }
  return std::string(def.help);
}

// Exact match on the name without dashes; "h" and "help" are absent here and give nullptr, so
// `ParseFlags` handles them itself.
const FlagDef* findFlag(std::string_view name) {
  for (const auto& def : kFlags) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// The spellings strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The number, or the reason it is not one. An infinite or NaN interval could
// never be written back to the configuration file, so it is refused here.
std::expected<double, std::string> parseNumber(std::string_view s) {
  // parseDouble takes a leading "-" but not a "+", which ParseFloat allows.
  std::string_view digits = s;
  // "+5" becomes "5", but "+-5" is refused: stripping the "+" would otherwise hand "-5" to
  // `parseDouble` and accept it.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      return std::unexpected("parse error");
    }
  }
  const auto parsed = parseDouble(digits);
  // Out of range is tested before the generic failure, since both arrive as an error.
  if (!parsed && parsed.error() == std::errc::result_out_of_range) {
    return std::unexpected("value out of range");
  }
  if (!parsed) return std::unexpected("parse error");
  const double value = *parsed;
  if (!std::isfinite(value)) return std::unexpected("not a finite number");
  return value;
}

std::unexpected<FlagExit> failure(std::string reason) {
  // The reason comes first, then the whole usage text, for standard error.
  return std::unexpected(FlagExit{2, reason + "\n" + flagsUsage()});
}

}  // namespace

bool flagTakesValue(std::string_view name) {
  const FlagDef* def = findFlag(name);
  return def != nullptr && def->kind != Kind::boolean;
}

std::vector<std::string> withoutProcessSerialNumber(std::vector<std::string> args) {
  // Every "-psn_" argument is dropped, wherever it stands in the list.
  std::erase_if(args, [](const std::string& arg) { return arg.starts_with("-psn_"); });
  return args;
}

std::string flagsUsage() {
  std::string out = "Usage of vaultmere-agent:\n";
  for (const auto& def : kFlags) {
    out += "  -";
    out += def.name;
    // Boolean flags get no type word: "-version" versus "-poll float".
    if (def.kind == Kind::text) out += " string";
    if (def.kind == Kind::number) out += " float";
    out += "\n    \t";
    out += helpText(def);
    out += "\n";
  }
  return out;
}

std::expected<Flags, FlagExit> ParseFlags(std::span<const std::string> args) {
  Flags flags;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or a non-dash argument stops parsing without advancing `i`, so it stays in
    // `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    // Advancing here makes `args[i]` the candidate value for a flag given without "=".
    ++i;

    std::optional<std::string_view> value;
    // The split is at the first "=": "-url=a=b" gives name "url" and value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(FlagExit{0, flagsUsage()});
      return failure("flag provided but not defined: -" + std::string(name));
    }

    // A boolean never takes the next argument: in "-config false" the "false" stops parsing and
    // lands in `rest`.
    if (def->kind == Kind::boolean) {
      bool on = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) {
          return failure("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                         ": parse error");
        }
        on = *parsed;
      }
      if (name == "version") flags.version = on;
      if (name == "clear-token") flags.clear_token = on;
      if (name == "config") flags.config = on;
      continue;
    }

    if (!value) {
      if (i >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken verbatim even when it starts with "-", so "-poll -1" yields -1.
      value = args[i++];
    }
    if (def->kind == Kind::text) {
      (name == "url" ? flags.url : flags.saves_dir) = std::string(*value);
      continue;
    }
    auto number = parseNumber(*value);
    if (!number) {
      return failure("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                     number.error());
    }
    // Number is the only remaining kind and only "poll" has it; a repeated flag overwrites the
    // earlier value.
    flags.poll = *number;
  }
  flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return flags;
}

}  // namespace vaultmere
