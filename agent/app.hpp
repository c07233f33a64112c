// The agent's start-up sequence, from the command line to the menu bar.
#pragma once

#include <string>
#include <vector>

namespace vaultmere {

class MenuBar;

// Runs the agent with the arguments after the program name and gives the
// process's exit status: 0 after "Quit" or an early exit such as -version,
// 1 after a fatal start-up error (logged first), 2 after a command-line error.
// Runs the menu bar on the calling thread, which must be the main thread.
int runAgent(const std::vector<std::string>& args, MenuBar& menu_bar);

}  // namespace vaultmere
