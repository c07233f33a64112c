// Building the configuration to run with, from the command line, the
// configuration file and, for what is still missing, the first-run dialogs.
// Runs on the main thread before anything else is started.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <variant>

#include "config.hpp"
#include "error.hpp"

namespace vaultmere {

// What start-up reaches outside itself. Every field must be set.
struct StartupDeps {
  // The entered token, trimmed, or an error when cancelled or failed.
  std::function<Result<std::string>(const std::string& server_url)> prompt_token;
  // The game's usual saves folder, or empty.
  std::function<std::string()> default_saves_dir;
  // The chosen folder, trimmed, or an error when cancelled or failed.
  std::function<Result<std::string>(const std::string& initial)> prompt_saves_dir;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The process should end now with this status; what it had to say has been
// written to the streams.
struct EarlyExit {
  int status = 0;
};

using SetupOutcome = std::variant<Config, EarlyExit>;

// Parses the arguments after the program name and gives the configuration to
// run with, or an early exit: status 0 after -version, -clear-token or -h,
// status 2 after a command-line error (usage on `err`). Errors are the
// "failed to ..." and "... cannot be empty" texts; the caller logs them and
// exits with status 1. The file is written only when something had to be
// asked or nothing usable was loaded; the old file stays as it was when a
// question fails.
[[nodiscard]] Result<SetupOutcome> SetupConfig(std::span<const std::string> args,
                                               const StartupDeps& deps);

}  // namespace vaultmere
