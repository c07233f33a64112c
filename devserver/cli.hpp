// The command line of the vaultmere-devserver program.
#pragma once

#include <string>
#include <vector>

#include "devserver.hpp"
#include "error.hpp"

namespace vaultmere::devserver {

struct CommandLine {
  Options options;
  bool token_generated = false;  // no token given: a random one was made
  bool pull_disabled = false;
  std::string pull_message;
  bool help = false;
};

// Parses the arguments after the program name. The token comes from
// "--token", else from the environment variable VAULTMERE_DEVSERVER_TOKEN
// (`env_token`, empty when unset), else is made at random, so that no
// well-known token guards a running server.
[[nodiscard]] Result<CommandLine> parseCommandLine(const std::vector<std::string>& args,
                                                   const std::string& env_token);

[[nodiscard]] std::string usageText();

}  // namespace vaultmere::devserver
