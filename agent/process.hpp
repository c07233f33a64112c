// Running other programs, without a shell. The command is looked up on PATH at
// every call. Safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "error.hpp"

namespace vaultmere {

// The most of a command's standard output that is kept: far above what any
// dialog or helper prints, small enough that a runaway child costs little.
inline constexpr std::size_t kMaxCommandOutput = 1024 * 1024;

struct ProcessOutput {
  int exit_status = 0;
  // The first kMaxCommandOutput bytes of standard output; the rest is read and dropped.
  std::string stdout_text;
  bool stdout_truncated = false;
};

// Runs the command with the arguments (not counting the program name), with
// empty standard input and standard error discarded, and waits for it.
// Returns when the command ends, with what it printed until then: a
// background process it left behind with the same standard output is not
// waited for.
// Failing to start is an error; so is a non-zero exit or a signal, of kind
// `cancelled` ("exit status 1"), because that is how a dismissed dialog ends.
[[nodiscard]] Result<ProcessOutput> runCommand(const std::string& command,
                                               const std::vector<std::string>& args);

// As `runCommand`, but a command that exits with any status gives its output
// and that status: some dialogs tell their answers apart by both. Failing to
// start or to read, and a signal, are still errors (a signal of kind
// `cancelled`).
[[nodiscard]] Result<ProcessOutput> runCommandWithStatus(const std::string& command,
                                                         const std::vector<std::string>& args);

// Whether `runCommand` would find the command now: an executable regular file
// of that name in a folder of PATH (the system's default folders when PATH is
// unset; an empty entry is the working folder). A name with a "/" is checked
// as it stands.
[[nodiscard]] bool commandOnPath(const std::string& command);

// Whether a started command stays in the caller's session or leads one of its
// own, so that whatever ends the caller's process group (a service manager
// stopping a job) leaves it running.
enum class Session { inherit, own };

// Starts the command and returns at once; only a failure to start is an error.
// The child is never waited for by the caller (it is reaped in the background).
[[nodiscard]] Status startCommand(const std::string& command, const std::vector<std::string>& args,
                                  Session session = Session::inherit);

}  // namespace vaultmere
