#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.hpp"
#include "console_menubar.hpp"
#include "http.hpp"

int main(int argc, char** argv) {
  vaultmere::initHttpGlobal();
  auto menu_bar = vaultmere::ConsoleMenuBar::create();
  if (!menu_bar) {
    std::fprintf(stderr, "cannot start the menu bar: %s\n", menu_bar.error().message().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = vaultmere::runAgent(args, **menu_bar);
  // The loop, dispatcher and listener threads are cut off wherever they are:
  // everything worth keeping is already on disk.
  std::fflush(nullptr);
  std::_Exit(status);
}
