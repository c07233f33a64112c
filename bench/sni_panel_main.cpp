// A desktop panel for the footprint bench: owns the StatusNotifierWatcher on
// the session bus ($DBUS_SESSION_BUS_ADDRESS) and, as a panel does, reads each
// item's icon, tooltip and whole menu when it registers and again after every
// signal the items send, so the agent measured answers what a desktop asks.
// Prints "ready" once it owns the watcher's name and "registered NAME" for
// each registration; runs until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sni_panel.hpp"

int main() {
  using vaultmere::testing::SniPanel;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    std::fprintf(stderr, "vaultmere-sni-panel: no DBUS_SESSION_BUS_ADDRESS\n");
    return 1;
  }
  auto started = SniPanel::start(address);
  if (!started) {
    std::fprintf(stderr, "vaultmere-sni-panel: %s\n", started.error().message().c_str());
    return 1;
  }
  SniPanel& panel = **started;
  std::printf("ready\n");
  std::fflush(stdout);
  std::size_t items = 0;
  int signals = 0;
  for (;;) {
    panel.pumpUntil(
        [&] { return panel.registered().size() != items || panel.signals() != signals; },
        std::chrono::hours(1));
    signals = panel.signals();
    for (; items < panel.registered().size(); ++items) {
      std::printf("registered %s\n", panel.registered()[items].c_str());
      std::fflush(stdout);
    }
    for (const std::string& item : panel.registered()) {
      (void)panel.itemPixmaps(item, "IconPixmap");
      (void)panel.toolTip(item);
      (void)panel.itemProperty(item, "Status");
      (void)panel.menuLayout(item);
    }
  }
}
