// The agent's start-up sequence, from the command line to the menu bar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "seams.hpp"
#include "startup.hpp"

namespace vaultmere {

class MenuBar;

// The real parts, filled in once here and nowhere else: the platform's
// dialogs, opener, game test, login item, installer and clock. `args` are the
// agent's own arguments after the program name, for the installer's relaunch.
[[nodiscard]] Seams realSeams(const std::vector<std::string>& args = {});
[[nodiscard]] StartupDeps realStartupDeps();

// Runs the agent with the arguments after the program name and gives the
// process's exit status: 0 after "Quit" or an early exit such as -version,
// 1 after a fatal start-up error (logged first), 2 after a command-line error.
// Runs the menu bar on the calling thread, which must be the main thread.
// `menu_bar_note`, when not empty, is logged once just before the menu bar
// starts (why it is not the usual one), so an agent that ends early logs none.
int runAgent(const std::vector<std::string>& args, MenuBar& menu_bar,
             std::string_view menu_bar_note = {});

}  // namespace vaultmere
