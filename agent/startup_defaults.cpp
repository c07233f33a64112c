// The real dialogs live apart from SetupConfig so that a program or test that
// injects its own prompts does not link the platform's dialog code.
#include <iostream>

#include "platform_darwin.hpp"
#include "startup.hpp"

namespace vaultmere {

StartupDeps defaultStartupDeps() {
  return StartupDeps{
      .prompt_token = PromptToken,
      .default_saves_dir = GetDefaultSavesDir,
      .prompt_saves_dir = PromptSavesDir,
      .out = &std::cout,
      .err = &std::cerr,
  };
}

}  // namespace vaultmere
