// Running other programs, without a shell. The command is looked up on PATH at
// every call. Safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace vaultmere {

struct ProcessOutput {
  int exit_status = 0;
  std::string stdout_text;
};

// Runs the command with the arguments (not counting the program name), with
// empty standard input and standard error discarded, and waits for it.
// Failing to start is an error; so is a non-zero exit or a signal, of kind
// `cancelled` ("exit status 1"), because that is how a dismissed dialog ends.
[[nodiscard]] Result<ProcessOutput> runCommand(const std::string& command,
                                               const std::vector<std::string>& args);

// Starts the command and returns at once; only a failure to start is an error.
// The child is never waited for by the caller (it is reaped in the background).
[[nodiscard]] Status startCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace vaultmere
