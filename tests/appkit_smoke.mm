// Smoke test of the AppKit menu bar, run by scripts/check-appkit.sh against
// GNUstep under a virtual X display. The real menu code (tray) on a real
// watcher builds the menu through the real facility; worker threads change
// it; the test reads the AppKit menu on the main thread and clicks its items
// there, so a click travels AppKit's own target/action path.
//
// GNUstep has no system status bar: the status item itself, with its image
// and tooltip, cannot be seen here. The facility then shows its menu as the
// application's main menu, which is what this test reads. For the image and
// the tooltip it checks only that the calls reach the main thread and that
// AppKit reads the images; it says so when it ends.
//
// Exit status 0 when every check passed, 1 otherwise.
#import <AppKit/AppKit.h>
#ifdef GNUSTEP
#import "appkit_gnustep_compat.h"
#endif

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "click_queue.hpp"
#include "client.hpp"
#include "config.hpp"
#include "http.hpp"
#include "icon.hpp"
#include "log.hpp"
#include "menubar_appkit.hpp"
#include "tray.hpp"
#include "watcher.hpp"

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

std::mutex g_mu;  // guards the three below
std::vector<std::string> g_failures;
std::vector<std::string> g_log;
int g_checks = 0;

// Filled by the probe on the main thread; read by the thread that asked,
// after its wait for the probe returned.
std::string g_probe_out;
std::vector<std::string> g_click_path;

void expect(bool ok, const std::string& what) {
  std::lock_guard lock(g_mu);
  ++g_checks;
  if (!ok) g_failures.push_back(what);
}

void expectEqual(const std::string& got, const std::string& want, const std::string& what) {
  expect(got == want, what + "\n--- got:\n" + got + "--- want:\n" + want);
}

bool logHas(const std::string& part) {
  std::lock_guard lock(g_mu);
  for (const std::string& line : g_log) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

void logSink(std::string_view line, void* /*ctx*/) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::lock_guard lock(g_mu);
  g_log.emplace_back(line);
}

std::string utf8(NSString* s) { return s != nil ? std::string([s UTF8String]) : std::string(); }

// The menu as shown: one line per shown item, sub-items indented by two
// spaces; "[x]" for a check mark, "-" otherwise; the tooltip after " | ".
void renderMenu(NSMenu* menu, int depth, std::string& out) {
  for (NSInteger i = 0; i < [menu numberOfItems]; ++i) {
    NSMenuItem* item = [menu itemAtIndex:i];
    if ([item respondsToSelector:@selector(isHidden)] && [item isHidden]) continue;
    out.append(2 * static_cast<size_t>(depth), ' ');
    if ([item isSeparatorItem]) {
      out += "---\n";
      continue;
    }
    out += [item state] == NSControlStateValueOn ? "[x] " : "- ";
    out += utf8([item title]);
    if ([item toolTip] != nil) out += " | " + utf8([item toolTip]);
    out += '\n';
    if ([item hasSubmenu]) renderMenu([item submenu], depth + 1, out);
  }
}

}  // namespace

// Runs on the main thread what the test threads ask for.
@interface SmokeProbe : NSObject
- (void)render:(id)unused;
- (void)click:(id)unused;
- (void)readImages:(id)unused;
@end

@implementation SmokeProbe

- (void)render:(id)unused {
  (void)unused;
  g_probe_out.clear();
  renderMenu([NSApp mainMenu], 0, g_probe_out);
}

// Clicks the item that `g_click_path` names, title by title from the top.
- (void)click:(id)unused {
  (void)unused;
  g_probe_out = "not found";
  NSMenu* menu = [NSApp mainMenu];
  for (size_t level = 0; level < g_click_path.size() && menu != nil; ++level) {
    NSString* title = [NSString stringWithUTF8String:g_click_path[level].c_str()];
    NSInteger index = [menu indexOfItemWithTitle:title];
    if (index < 0) return;
    if (level + 1 == g_click_path.size()) {
      [menu performActionForItemAtIndex:index];
      g_probe_out = "clicked";
      return;
    }
    menu = [[menu itemAtIndex:index] submenu];
  }
}

- (void)readImages:(id)unused {
  (void)unused;
  g_probe_out.clear();
  const std::pair<const char*, std::string_view> images[] = {
      {"normal", vaultmere::iconNormal()},
      {"paused", vaultmere::iconPaused()},
      {"error", vaultmere::iconError()},
      {"active", vaultmere::iconActive()},
  };
  for (const auto& [name, png] : images) {
    NSData* data = [NSData dataWithBytes:png.data() length:png.size()];
    NSImage* image = [[[NSImage alloc] initWithData:data] autorelease];
    NSImageRep* rep = image != nil && [[image representations] count] > 0
                          ? [[image representations] objectAtIndex:0]
                          : nil;
    g_probe_out +=
        std::string(name) + " " +
        (rep != nil ? std::to_string([rep pixelsWide]) + "x" + std::to_string([rep pixelsHigh])
                    : std::string("unreadable")) +
        "\n";
  }
}

@end

namespace {

SmokeProbe* g_probe = nil;

// Runs `selector` of the probe on the main thread and waits for it. Work
// the facility carried over earlier runs first, so what the probe sees
// includes every change made before this call.
void onMain(SEL selector) {
#ifdef GNUSTEP
  GSRegisterCurrentThread();  // GNUstep must know a thread it did not start
#endif
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [g_probe performSelectorOnMainThread:selector withObject:nil waitUntilDone:YES];
  [pool drain];
}

std::string menuNow() {
  onMain(@selector(render:));
  return g_probe_out;
}

// Clicks an item once a thread waits on it, as a user would.
bool clickWhenAwaited(vaultmere::ClickQueue& clicks, vaultmere::MenuItemId item,
                      std::vector<std::string> path) {
  if (!clicks.awaitWaiter(item, kPatience)) return false;
  g_click_path = std::move(path);
  onMain(@selector(click:));
  return g_probe_out == "clicked";
}

const char kPushMenu[] =
    "- Pause sync | Pause or resume watching for save changes\n"
    "- Poll interval | How often to scan the saves folder\n"
    "  [x] 2 seconds\n"
    "  - 5 seconds\n"
    "  - 15 seconds\n"
    "  - 1 minute\n"
    "- Sync mode | Choose how saves are reconciled\n"
    "  [x] Push only | Only upload local changes; never write to disk\n"
    "  - Two-way | Also offer to pull newer server saves (with confirmation)\n"
    "[x] Sync map exploration | Also sync each character's explored-map files across machines\n"
    "- Start with system | Launch the agent automatically when you log in\n"
    "---\n"
    "- Saves folder | The folder the agent watches\n"
    "  - Open folder | Reveal the watched folder\n"
    "  - Change folder | Watch a different saves folder\n"
    "- Open logs | Open the agent log file\n"
    "---\n"
    "- Reset token | Clear the stored token and enter a new one\n"
    "- About Vaultmere Agent | Version and configuration details\n"
    "- Check for updates\u2026 | Check now for a newer version\n"
    "---\n"
    "- Quit | Stop the agent\n";

// After pausing, two-way mode, 15 seconds, map sync off, 3 newer saves and
// an update offer whose version text came from a hostile manifest.
const char kChangedMenu[] =
    "- Resume sync | Pause or resume watching for save changes\n"
    "- Poll interval | How often to scan the saves folder\n"
    "  - 2 seconds\n"
    "  - 5 seconds\n"
    "  [x] 15 seconds\n"
    "  - 1 minute\n"
    "- Sync mode | Choose how saves are reconciled\n"
    "  - Push only | Only upload local changes; never write to disk\n"
    "  [x] Two-way | Also offer to pull newer server saves (with confirmation)\n"
    "- Sync map exploration | Also sync each character's explored-map files across machines\n"
    "- Start with system | Launch the agent automatically when you log in\n"
    "- Pull latest now (3 newer) | Check the server for newer saves and pull them\n"
    "---\n"
    "- Saves folder | The folder the agent watches\n"
    "  - Open folder | Reveal the watched folder\n"
    "  - Change folder | Watch a different saves folder\n"
    "- Open logs | Open the agent log file\n"
    "---\n"
    "- Reset token | Clear the stored token and enter a new one\n"
    "- About Vaultmere Agent | Version and configuration details\n"
    "- Check for updates\u2026 | Check now for a newer version\n"
    "- Update to v0.6.0\\n\\xff\u2026 | Download and install the newest version, then restart\n"
    "---\n"
    "- Quit | Stop the agent\n";

// Everything the test does once the facility is up, on the facility's
// ready thread. Returns with the facility asked to quit in every case.
void scenario(vaultmere::MenuBar& bar, vaultmere::ClickQueue& clicks, vaultmere::tray& menu) {
  const vaultmere::tray::clickItems items = menu.buildMenu();
  expect(logHas("no system status bar"),
         "the facility says that it shows the menu without a status item");
  expectEqual(menuNow(), kPushMenu, "the menu as built in push mode");

  // Titles, check marks, hiding and showing, all from another thread.
  std::thread([&] {
    menu.render(vaultmere::StatePaused, "Paused");
    menu.setMode("two_way");
    menu.syncPollChecks(2);
    menu.toggleMapSync();
    menu.renderNewer(3);
    menu.renderUpdate(vaultmere::updateAvailable, "v0.6.0\n\xff");
  }).join();
  expectEqual(menuNow(), kChangedMenu, "the menu after changes from a worker thread");
  expect(bar.checked(items.quit) == false, "a plain item reads as unchecked");

  std::thread([&] {
    menu.renderUpdate(vaultmere::updateNone, "");
    menu.setMode("push");
    menu.render(vaultmere::StateNormal, "Watching for changes");
    menu.syncPollChecks(0);
    menu.toggleMapSync();
  }).join();
  expectEqual(menuNow(), kPushMenu, "the menu after hiding the update and pull items again");

  // The status item's image and tooltip: each call carried to the main
  // thread, a bad image refused with a log line, and AppKit reading the
  // four real ones.
  std::thread([&] { bar.setImage("not a PNG"); }).join();
  menuNow();  // the main thread has caught up: only the latest image is ever shown
  expect(logHas("the status image could not be read"), "a bad image is refused with a log line");
  std::thread([&] {
    for (std::string_view png : {vaultmere::iconNormal(), vaultmere::iconPaused(),
                                 vaultmere::iconError(), vaultmere::iconActive()}) {
      bar.setImage(png);
    }
    bar.setTooltip("Vaultmere Agent v0.5.2 \u2014 Synced Hero.d2s");
    bar.setTitle("");
  }).join();
  onMain(@selector(readImages:));
  expectEqual(g_probe_out, "normal 64x64\npaused 64x64\nerror 64x64\nactive 64x64\n",
              "AppKit reads the four status images");

  // A click on a sub-item reaches the thread that waits on it.
  std::optional<vaultmere::MenuItemId> got;
  std::thread waiter([&] { got = bar.waitClick(std::array{items.about, items.openFolder}); });
  expect(clickWhenAwaited(clicks, items.openFolder, {"Saves folder", "Open folder"}),
         "\"Open folder\" is clicked while a thread waits on it");
  waiter.join();
  expect(got == items.openFolder, "the click on \"Open folder\" reaches its waiter");

  // "Quit" ends the loop the way the menu code does it.
  std::thread quitter([&] {
    if (bar.waitClick(std::array{items.quit}) == items.quit) bar.quit();
  });
  const bool clicked = clickWhenAwaited(clicks, items.quit, {"Quit"});
  expect(clicked, "\"Quit\" is clicked while a thread waits on it");
  if (!clicked) bar.quit();  // let the waiter and the loop go
  quitter.join();
}

}  // namespace

int main() {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  namespace fs = std::filesystem;
  vaultmere::setLogSink(logSink, nullptr);

  // A home, saves folder and PATH of its own: nothing here may touch the
  // user's files, run a real command or reach a network.
  std::string base_template = (fs::temp_directory_path() / "appkit-smoke-XXXXXX").string();
  if (mkdtemp(base_template.data()) == nullptr) {
    std::perror("appkit smoke: mkdtemp");
    return 1;
  }
  const fs::path base = base_template;
  for (const char* dir : {"home", "saves", "bin"}) fs::create_directory(base / dir);
  setenv("HOME", (base / "home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("PATH", (base / "bin").c_str(), 1);
  setenv("VAULTMERE_UPDATE_URL", "http://127.0.0.1:1/manifest.json", 1);

  vaultmere::Config config;
  config.URL = "http://127.0.0.1:1";
  config.Token = "smoke-token";
  config.SavesDir = (base / "saves").string();
  config.PollInterval = 2;
  config.SyncMode = "push";
  vaultmere::Seams seams = vaultmere::realSeams();
  seams.updateURL = "http://127.0.0.1:1/manifest.json";
  auto client = std::make_shared<vaultmere::Client>(config.URL, config.Token,
                                                    std::make_shared<vaultmere::HttpClient>());
  auto watcher = std::make_shared<vaultmere::Watcher>(config, client, seams);

  g_probe = [[SmokeProbe alloc] init];
  auto clicks = std::make_shared<vaultmere::ClickQueue>();
  std::unique_ptr<vaultmere::MenuBar> bar = vaultmere::makeAppKitMenuBar(clicks);
  auto menu = std::make_shared<vaultmere::tray>(*bar, watcher, client, seams);
  bool ready_ran = false;
  bool exit_ran = false;
  bar->run(
      [&] {
        ready_ran = true;
        scenario(*bar, *clicks, *menu);
      },
      [&] { exit_ran = true; });
  expect(ready_ran, "the ready callback ran");
  expect(exit_ran, "the exit callback ran after the loop ended");
  expect(!bar->waitClick(std::array{0}).has_value(), "waiting after quit returns at once");

  menu.reset();
  bar.reset();
  [g_probe release];
  std::error_code ignored;
  fs::remove_all(base, ignored);
  [pool drain];

  std::lock_guard lock(g_mu);
  for (const std::string& failure : g_failures) std::fprintf(stderr, "FAIL: %s\n", failure.c_str());
  std::printf(
      "appkit smoke: %d of %d checks passed. GNUstep has no system status bar, so the status "
      "item was not seen: its image and tooltip were checked only as calls carried to the main "
      "thread (and the images as read by AppKit); the menu was checked as the main menu.\n",
      g_checks - static_cast<int>(g_failures.size()), g_checks);
  return g_failures.empty() ? 0 : 1;
}
