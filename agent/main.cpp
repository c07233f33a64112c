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
#else
#include "menubar_sni.hpp"
#endif

namespace {

struct ChosenMenuBar {
  std::unique_ptr<vaultmere::MenuBar> bar;  // null after a message when none can start
  std::string note;                         // for the log: why not the usual one
};

// The menu bar this build offers unless VAULTMERE_MENUBAR=console asks for
// the console one (a terminal session, a script): AppKit's on macOS; on
// Linux the tray icon when a panel on the session bus would show it, else
// the console one, with a note saying why.
ChosenMenuBar makeMenuBar() {
  const char* choice = std::getenv("VAULTMERE_MENUBAR");
  const bool console_asked = choice != nullptr && std::string_view(choice) == "console";
  std::string note;
#if defined(__APPLE__)
  if (!console_asked) return {vaultmere::makeAppKitMenuBar(), {}};
#else
  if (!console_asked) {
    auto tray = vaultmere::makeSniMenuBar();
    if (tray) return {std::move(*tray), {}};
    note = "Menu bar: " + tray.error().message() + "; using the console menu";
  }
#endif
  auto console = vaultmere::ConsoleMenuBar::create();
  if (!console) {
    std::fprintf(stderr, "cannot start the menu bar: %s\n", console.error().message().c_str());
    return {};
  }
  return {std::move(*console), std::move(note)};
}

}  // namespace

int main(int argc, char** argv) {
  vaultmere::useOneHeap();
  vaultmere::initHttpGlobal();
  ChosenMenuBar menu_bar = makeMenuBar();
  if (!menu_bar.bar) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
#if defined(__APPLE__)
  args = vaultmere::withoutProcessSerialNumber(std::move(args));
#endif
  const int status = vaultmere::runAgent(args, *menu_bar.bar, menu_bar.note);
  // The loop, dispatcher and listener threads are cut off wherever they are:
  // everything worth keeping is already on disk.
  std::fflush(nullptr);
  std::_Exit(status);
}
