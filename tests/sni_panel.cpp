/*
 * Plays the StatusNotifier watcher on a given D-Bus address for tests: start() connects, exports
 * the watcher object, subscribes to signals of the item and dbusmenu interfaces, and owns the
 * watcher name. Callbacks record item registrations and count signals only while pumpUntil() is
 * processing the bus, so tests pump before checking. The query methods call an item's properties
 * or its dbusmenu object synchronously and render the reply as text. readVariantText and
 * readProperties flatten a{sv} maps, and readNode walks a GetLayout tree into indented lines built
 * by itemLine.
 */
#include "sni_panel.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vaultmere::testing {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// A bus error (or the negative errno) as an Error with `context`.
Error busError(const std::string& context, int r, const sd_bus_error* error = nullptr) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    return Error(context + ": " + error->name + ": " + (error->message ? error->message : ""));
  }
  return Error::fromErrno(context, -r);
}

struct ErrorGuard {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is not C++
  ~ErrorGuard() { sd_bus_error_free(&error); }
};

struct MessageGuard {
  sd_bus_message* m = nullptr;
  ~MessageGuard() { sd_bus_message_unref(m); }
};

// One variant's value as text: s and o as they are, b as true/false, i and u
// in decimal; the type letter in braces for anything else.
int readVariantText(sd_bus_message* m, std::string* out) {
  // Peek returns 0 at the end of the enclosing container, which is turned into -EBADMSG so a
  // missing value is an error.
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
  const std::string_view sig = contents;
  if (sig == "s" || sig == "o") {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, sig[0], &s);
    if (r >= 0) *out = s;
  } else if (sig == "b") {
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    if (r >= 0) *out = b != 0 ? "true" : "false";
  } else if (sig == "i" || sig == "u") {
    // Both i and u fit a 32-bit read; u is recast when printed, so 4294967295 shows as such and
    // not as -1.
    std::int32_t i = 0;
    r = sd_bus_message_read_basic(m, sig[0], &i);
    if (r >= 0) {
      *out = sig == "i" ? std::to_string(i) : std::to_string(static_cast<std::uint32_t>(i));
    }
  } else {
    // Unknown types are skipped so the message stays positioned after the variant.
    r = sd_bus_message_skip(m, contents);
    *out = "{" + std::string(sig) + "}";
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// An a{sv}, names to their values as text.
int readProperties(sd_bus_message* m, std::map<std::string, std::string>* props) {
  // The loop ends when entering the next dict entry returns 0 at the array's end; a repeated name
  // keeps the later value.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    std::string value;
    r = sd_bus_message_read(m, "s", &name);
    if (r >= 0) r = readVariantText(m, &value);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) (*props)[name] = value;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// One item's line, as `menuLayout` describes it.
std::string itemLine(std::map<std::string, std::string> props, bool has_children) {
  std::string line;
  auto take = [&](const std::string& name) -> std::optional<std::string> {
    auto it = props.find(name);
    if (it == props.end()) return std::nullopt;
    std::string value = it->second;
    props.erase(it);
    return value;
  };
  const std::string type = take("type").value_or("standard");
  const std::optional<std::string> label = take("label");
  const std::optional<std::string> toggle = take("toggle-type");
  // Booleans arrive as "true"/"false" from readVariantText, and a missing one counts as true.
  const bool visible = take("visible").value_or("true") == "true";
  const bool enabled = take("enabled").value_or("true") == "true";
  const std::string display = take("children-display").value_or("");
  if (type == "separator") {
    line = "---";
    if (label) line += " {label}";
  } else if (toggle == "checkmark") {
    const std::optional<std::string> state = take("toggle-state");
    line = (state == "1" ? "[x] " : "[ ] ") + label.value_or("{no label}");
  } else {
    line = "- " + label.value_or("{no label}");
    if (toggle) line += " {toggle-type}";
  }
  if (!visible) line += " (hidden)";
  if (!enabled) line += " (disabled)";
  // Children and children-display must agree; a mismatch either way is spelled out in the line.
  if (has_children && display != "submenu") line += " (no submenu)";
  if (!has_children && display == "submenu") line += " (empty submenu)";
  for (const auto& [name, value] : props) line += " {" + name + "}";
  return line;
}

// Reads the inside of one (ia{sv}av) node and the nodes below it.
int readNode(sd_bus_message* m, int depth, std::string* out,
             std::map<std::string, std::int32_t>* ids) {
  // depth -1 marks the root, whose id and label are not added to ids; emplace keeps the first id
  // seen for a label, and parents come before their children.
  std::int32_t id = 0;
  std::map<std::string, std::string> props;
  int r = sd_bus_message_read(m, "i", &id);
  if (r >= 0) r = readProperties(m, &props);
  if (r < 0) return r;
  if (depth >= 0 && ids != nullptr) {
    if (auto label = props.find("label"); label != props.end()) ids->emplace(label->second, id);
  }
  std::string children;
  int count = 0;
  r = sd_bus_message_enter_container(m, 'a', "v");
  // Each child is a variant around an (ia{sv}av) struct, so both the struct and the variant are
  // exited after the recursive read.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    ++count;
    r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = readNode(m, depth + 1, &children, ids);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  // The node's own line goes before its children's text, giving pre-order output; top-level items
  // (depth 0) have no indent and each level below adds two spaces.
  if (depth < 0) {
    // The root: only its sub-menu is of interest.
    if (props["children-display"] != "submenu") *out += "(root without submenu)\n";
  } else {
    *out += std::string(2 * static_cast<size_t>(depth), ' ') + itemLine(props, count > 0) + "\n";
  }
  *out += children;
  return 0;
}

}  // namespace

// The panel takes the bus as soon as it is created, so every early return below closes the
// connection through the destructor.
Result<std::unique_ptr<SniPanel>> SniPanel::start(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return fail(busError("sd_bus_new", r));
  std::unique_ptr<SniPanel> panel(new SniPanel(bus));
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return fail(busError("connect to " + address, r));

  // Both register methods share onRegister; the signals are declared so emitting them matches the
  // interface.
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
      SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegister, 0),
      SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
      SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
      SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
      SD_BUS_VTABLE_END};
  r = sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", kWatcher, kVtable,
                               panel.get());
  for (const char* interface : {kItemInterface, kMenuInterface}) {
    const std::string match = std::string("type='signal',interface='") + interface + "'";
    // Matching on interface alone catches these signals from any sender and any object path.
    if (r >= 0) r = sd_bus_add_match(bus, nullptr, match.c_str(), onItemSignal, panel.get());
  }
  // The name is requested last, once the object and matches exist to serve callers who find it.
  if (r >= 0) r = sd_bus_request_name(bus, kWatcher, 0);
  if (r < 0) return fail(busError("own " + std::string(kWatcher), r));
  return panel;
}

SniPanel::SniPanel(sd_bus* bus) : bus_(bus) {}

// Flushes pending messages before closing and dropping the connection.
SniPanel::~SniPanel() { sd_bus_flush_close_unref(bus_); }

// Host registrations are only acknowledged; item registrations are stored in arrival order and
// announced with StatusNotifierItemRegistered before the empty reply.
int SniPanel::onRegister(sd_bus_message* m, void* self, sd_bus_error* /*error*/) {
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  auto* panel = static_cast<SniPanel*>(self);
  if (std::string_view(sd_bus_message_get_member(m)) == "RegisterStatusNotifierItem") {
    panel->registered_.emplace_back(service);
    sd_bus_emit_signal(panel->bus_, "/StatusNotifierWatcher", kWatcher,
                       "StatusNotifierItemRegistered", "s", service);
  }
  return sd_bus_reply_method_return(m, "");
}

// Every signal is counted by member name; NewStatus also stores its string argument, and a failed
// read leaves the last value unchanged.
int SniPanel::onItemSignal(sd_bus_message* m, void* self, sd_bus_error* /*error*/) {
  auto* panel = static_cast<SniPanel*>(self);
  const std::string member = sd_bus_message_get_member(m);
  ++panel->signals_[member];
  if (member == "NewStatus") {
    const char* status = nullptr;
    if (sd_bus_message_read(m, "s", &status) >= 0) panel->last_new_status_ = status;
  }
  return 0;
}

// Processes all queued messages, checking done() after each, then waits at most 50 ms or the time
// left; a limit of 120 ms waits 50, 50 and 20 ms. Returns false on a bus error or at the deadline.
bool SniPanel::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      if (done()) return true;
    }
    if (r < 0) return false;
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto wait = std::min<std::chrono::microseconds>(
        std::chrono::milliseconds(50),
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    if (sd_bus_wait(bus_, static_cast<std::uint64_t>(wait.count())) < 0) return false;
  }
}

int SniPanel::signals(std::string_view member) const {
  auto it = signals_.find(member);
  return it == signals_.end() ? 0 : it->second;
}

// Sum of the counts of every member seen.
int SniPanel::signals() const {
  int total = 0;
  for (const auto& [member, count] : signals_) total += count;
  return total;
}

// Properties.Get returns a variant, which readVariantText renders as text.
Result<std::string> SniPanel::itemProperty(const std::string& service, const std::string& name) {
  ErrorGuard error;
  MessageGuard reply;
  int r = sd_bus_call_method(bus_, service.c_str(), kItemPath, "org.freedesktop.DBus.Properties",
                             "Get", &error.error, &reply.m, "ss", kItemInterface, name.c_str());
  std::string value;
  if (r >= 0) r = readVariantText(reply.m, &value);
  if (r < 0) return fail(busError("get " + name, r, &error.error));
  return value;
}

namespace {

// Reads an a(iiay) array into width, height and raw bytes, stopping on the array's end or the
// first error.
int readPixmaps(sd_bus_message* m, std::vector<ArgbPixmap>* out) {
  int r = sd_bus_message_enter_container(m, 'a', "(iiay)");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iiay")) > 0) {
    ArgbPixmap pixmap;
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read(m, "ii", &pixmap.width, &pixmap.height);
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) {
      // The bytes are copied because data points into the message, which the caller frees.
      pixmap.argb.assign(static_cast<const char*>(data), size);
      out->push_back(std::move(pixmap));
    }
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

Result<std::vector<ArgbPixmap>> SniPanel::itemPixmaps(const std::string& service,
                                                      const std::string& name) {
  ErrorGuard error;
  MessageGuard reply;
  int r = sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemInterface, name.c_str(),
                              &error.error, &reply.m, "a(iiay)");
  std::vector<ArgbPixmap> pixmaps;
  if (r >= 0) r = readPixmaps(reply.m, &pixmaps);
  if (r < 0) return fail(busError("get " + name, r, &error.error));
  return pixmaps;
}

// Renders the ToolTip struct as "icon|pixmap count|title|description"; for example no pixmaps
// gives "name|0|Title|Text".
Result<std::string> SniPanel::toolTip(const std::string& service) {
  ErrorGuard error;
  MessageGuard reply;
  int r = sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemInterface, "ToolTip",
                              &error.error, &reply.m, "(sa(iiay)ss)");
  const char* icon = nullptr;
  const char* title = nullptr;
  const char* description = nullptr;
  std::vector<ArgbPixmap> pixmaps;
  if (r >= 0) r = sd_bus_message_enter_container(reply.m, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_read(reply.m, "s", &icon);
  if (r >= 0) r = readPixmaps(reply.m, &pixmaps);
  if (r >= 0) r = sd_bus_message_read(reply.m, "ss", &title, &description);
  if (r < 0) return fail(busError("get ToolTip", r, &error.error));
  return std::string(icon) + "|" + std::to_string(pixmaps.size()) + "|" + title + "|" + description;
}

Result<std::string> SniPanel::menuPath(const std::string& service) {
  return itemProperty(service, "Menu");
}

// Asks for the layout from id 0 with depth -1 (all levels) and an empty property list; the
// revision is read and dropped.
Result<std::string> SniPanel::menuLayout(const std::string& service,
                                         std::map<std::string, std::int32_t>* ids) {
  auto path = menuPath(service);
  if (!path) return fail(path.error());
  ErrorGuard error;
  MessageGuard reply;
  int r = sd_bus_call_method(bus_, service.c_str(), path->c_str(), kMenuInterface, "GetLayout",
                             &error.error, &reply.m, "iias", 0, -1, 0);
  std::uint32_t revision = 0;
  std::string text;
  if (r >= 0) r = sd_bus_message_read(reply.m, "u", &revision);
  if (r >= 0) r = sd_bus_message_enter_container(reply.m, 'r', "ia{sv}av");
  if (r >= 0) r = readNode(reply.m, -1, &text, ids);
  if (r < 0) return fail(busError("GetLayout", r, &error.error));
  return text;
}

// Requests one id with an empty name list; an empty reply array makes entering the struct return
// 0, reported as no properties. The rest are joined as "name=value" pairs in name order, separated
// by "; ".
Result<std::string> SniPanel::menuItemProperties(const std::string& service, std::int32_t id) {
  auto path = menuPath(service);
  if (!path) return fail(path.error());
  ErrorGuard error;
  MessageGuard reply;
  int r = sd_bus_call_method(bus_, service.c_str(), path->c_str(), kMenuInterface,
                             "GetGroupProperties", &error.error, &reply.m, "aias", 1, id, 0);
  std::map<std::string, std::string> props;
  std::int32_t got = -1;
  if (r >= 0) r = sd_bus_message_enter_container(reply.m, 'a', "(ia{sv})");
  if (r >= 0) r = sd_bus_message_enter_container(reply.m, 'r', "ia{sv}");
  if (r == 0) return fail(Error("no properties for menu item " + std::to_string(id)));
  if (r >= 0) r = sd_bus_message_read(reply.m, "i", &got);
  if (r >= 0) r = readProperties(reply.m, &props);
  if (r < 0) return fail(busError("GetGroupProperties", r, &error.error));
  std::string text;
  for (const auto& [name, value] : props) text += (text.empty() ? "" : "; ") + name + "=" + value;
  return text;
}

// Sends a "clicked" event for the given item id.
Status SniPanel::click(const std::string& service, std::int32_t id) {
  auto path = menuPath(service);
  if (!path) return fail(path.error());
  ErrorGuard error;
  MessageGuard reply;
  // The data and time stamp a panel sends with a click; the item needs neither.
  int r = sd_bus_call_method(bus_, service.c_str(), path->c_str(), kMenuInterface, "Event",
                             &error.error, &reply.m, "isvu", id, "clicked", "i", 0, 0u);
  if (r < 0) return fail(busError("Event", r, &error.error));
  return {};
}

}  // namespace vaultmere::testing
