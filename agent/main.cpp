#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app.hpp"
#include "console_menubar.hpp"
#include "flags.hpp"
#include "http.hpp"
#include "menubar.hpp"
#include "os.hpp"
#if defined(__APPLE__)
#include "menubar_appkit.hpp"
#endif

namespace {

// The menu bar this build offers: AppKit's on macOS unless
// VAULTMERE_MENUBAR=console asks for the console one (a terminal session, a
// script); the console one everywhere else. Null after a message when none
// can start.
std::unique_ptr<vaultmere::MenuBar> makeMenuBar() {
#if defined(__APPLE__)
  const char* choice = std::getenv("VAULTMERE_MENUBAR");
  if (choice == nullptr || std::string_view(choice) != "console") {
    return vaultmere::makeAppKitMenuBar();
  }
#endif
  auto console = vaultmere::ConsoleMenuBar::create();
  if (!console) {
    std::fprintf(stderr, "cannot start the menu bar: %s\n", console.error().message().c_str());
    return nullptr;
  }
  return std::move(*console);
}

}  // namespace

int main(int argc, char** argv) {
  vaultmere::useOneHeap();
  vaultmere::initHttpGlobal();
  std::unique_ptr<vaultmere::MenuBar> menu_bar = makeMenuBar();
  if (!menu_bar) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
#if defined(__APPLE__)
  args = vaultmere::withoutProcessSerialNumber(std::move(args));
#endif
  const int status = vaultmere::runAgent(args, *menu_bar);
  // The loop, dispatcher and listener threads are cut off wherever they are:
  // everything worth keeping is already on disk.
  std::fflush(nullptr);
  std::_Exit(status);
}
