// A desktop panel's side of the tray protocol, for the tests and the
// footprint bench: it owns org.kde.StatusNotifierWatcher on a session bus, as
// a panel does, records the items that register, counts the signals they
// send, reads their properties and menus and clicks their items. Written on
// sd-bus, independently of the agent's side.
//
// One thread drives a panel: nothing happens on its connection except inside
// its calls, and `pumpUntil` is how it waits (answering registrations and
// counting signals meanwhile).
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "icon_pixmap.hpp"

namespace vaultmere::testing {

class SniPanel {
 public:
  // Connects to the bus at `address` and takes the watcher's name.
  [[nodiscard]] static Result<std::unique_ptr<SniPanel>> start(const std::string& address);
  // Closes the connection: the watcher's name leaves the bus with it.
  ~SniPanel();

  SniPanel(const SniPanel&) = delete;
  SniPanel& operator=(const SniPanel&) = delete;

  // Serves the bus until `done` holds (checked after every message and at
  // least every 50 ms) or the limit passes; false on the limit or a lost bus.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // The service names items registered with, in order, one per call.
  [[nodiscard]] const std::vector<std::string>& registered() const { return registered_; }
  // How many signals of that member (NewIcon, LayoutUpdated, ...) items sent.
  [[nodiscard]] int signals(std::string_view member) const;
  // How many signals items sent in all.
  [[nodiscard]] int signals() const;
  // The argument of the last NewStatus signal; empty before one.
  [[nodiscard]] const std::string& lastNewStatus() const { return last_new_status_; }

  // ---- An item's side, by the service name it registered ----

  // A property of org.kde.StatusNotifierItem of type s, o, b (as "true" or
  // "false") or i (as decimal text).
  [[nodiscard]] Result<std::string> itemProperty(const std::string& service,
                                                 const std::string& name);
  [[nodiscard]] Result<std::vector<ArgbPixmap>> itemPixmaps(const std::string& service,
                                                            const std::string& name);
  // ToolTip as "icon name|pixmap count|title|description".
  [[nodiscard]] Result<std::string> toolTip(const std::string& service);

  // The whole menu from GetLayout, one line per item in menu order, two more
  // spaces per sub-menu level: "- LABEL", "[x] LABEL" / "[ ] LABEL" for a
  // checkmark toggle, "---" for a separator, " (hidden)" for visible false,
  // " (disabled)" for enabled false. Anything a panel would find amiss shows
  // in the line: " {NAME}" for a property it does not know or one that does
  // not fit the item, " (no submenu)" for children without children-display
  // "submenu", " (empty submenu)" for the reverse. The dbusmenu id of the
  // first item of each label goes into `ids`.
  [[nodiscard]] Result<std::string> menuLayout(const std::string& service,
                                               std::map<std::string, std::int32_t>* ids = nullptr);
  // The item's properties from GetGroupProperties, as "name=value" sorted by
  // name and joined by "; ".
  [[nodiscard]] Result<std::string> menuItemProperties(const std::string& service, std::int32_t id);
  // Sends a "clicked" Event for the item.
  [[nodiscard]] Status click(const std::string& service, std::int32_t id);

 private:
  explicit SniPanel(sd_bus* bus);

  [[nodiscard]] Result<std::string> menuPath(const std::string& service);

  static int onRegister(sd_bus_message* m, void* self, sd_bus_error* error);
  static int onItemSignal(sd_bus_message* m, void* self, sd_bus_error* error);

  sd_bus* bus_;
  std::vector<std::string> registered_;
  std::map<std::string, int, std::less<>> signals_;
  std::string last_new_status_;
};

}  // namespace vaultmere::testing
