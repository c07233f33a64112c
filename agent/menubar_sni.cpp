/*
 * Serves the menu model on the session bus through sd-bus: a StatusNotifierItem for the icon and a
 * dbusmenu object for its menu. `makeSniMenuBar` opens the user bus and checks that a
 * StatusNotifierWatcher owns its name. It then builds a non-blocking wake pipe, exports both
 * objects and takes a per-process bus name. `run` publishes the model, registers with the watcher,
 * starts `on_ready` on a thread of its own, and serves the bus on the calling thread until `quit`.
 * A model change from any thread sets `dirty_` and writes one byte to the pipe; the loop then
 * copies a snapshot into `shown_` and emits the matching signals. Bus callbacks answer only from
 * `shown_`, and clicks go into the `ClickQueue`, whose stop flag also ends the loop.
 */
#include "menubar_sni.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "click_queue.hpp"
#include "files.hpp"
#include "icon_pixmap.hpp"
#include "log.hpp"
#include "menu_model.hpp"
#include "menubar_sni_menu.hpp"
#include "os.hpp"
#include "quit_signals.hpp"
#include "text.hpp"

namespace vaultmere {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// The watcher's bus name doubles as its interface name in the registration call.
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kAppName = "Vaultmere Agent";
// The error returned for a menu item id or property that does not exist.
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// The start asks the bus one question; a bus that never answers must not
// hold the agent up for sd-bus's default 25 seconds.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

struct BusClose {
  // Flushes before closing, so signals still queued, such as the name release, reach the bus.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd-bus error (or, when it carries none, the negative errno) as text.
std::string busErrorText(int r, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    return displayText(error->message != nullptr ? error->message : error->name);
  }
  return std::strerror(-r);
}

int appendPixmaps(sd_bus_message* m, const std::optional<ArgbPixmap>& pixmap) {
  // Writes an `a(iiay)` array with one entry, or no entry when `pixmap` is absent; the overlay and
  // the tooltip use the empty form. The first failing step skips the rest, and the outer array is
  // closed only when every step succeeded.
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r >= 0 && pixmap) {
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", pixmap->width, pixmap->height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', pixmap->argb.data(), pixmap->argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

std::vector<std::string> readNames(sd_bus_message* m, int* r) {
  char** strv = nullptr;
  *r = sd_bus_message_read_strv(m, &strv);
  std::vector<std::string> names;
  if (strv != nullptr) {
    for (char** s = strv; *s != nullptr; ++s) {
      names.emplace_back(*s);
      std::free(*s);
    }
    std::free(strv);
  }
  return names;
}

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // Keeps the other flags as they are and adds only `O_NONBLOCK`.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::uint64_t monotonicUsec() {
  timespec ts{};
  // Uses the monotonic clock, which is the clock of the absolute deadline that
  // `sd_bus_get_timeout` reports in microseconds.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// ---- The facility ----

class SniMenuBar final : public ModelMenuBar {
 public:
  // Changes arrive on any thread. `exchange` returns true only for the first change since the loop
  // last cleared `dirty_`, so a burst of changes writes only one byte. The bus name is made unique
  // per process by the pid.
  SniMenuBar(BusPtr bus, Pipe wake)
      : ModelMenuBar([this] {
          // One wake-up is enough however many changes pile up: the loop
          // publishes whatever the model says when it gets there.
          if (!dirty_.exchange(true)) this->wake();
        }),
        bus_(std::move(bus)),
        wake_(std::move(wake)),
        name_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1") {}

  SniMenuBar(const SniMenuBar&) = delete;
  SniMenuBar& operator=(const SniMenuBar&) = delete;

  // Puts the item and the menu on the bus, and watches for the watcher
  // coming and going. Registers nothing.
  Status exportObjects() {
    int r =
        sd_bus_add_object_vtable(bus_.get(), nullptr, kItemPath, kItemInterface, kItemVtable, this);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus_.get(), nullptr, kMenuPath, kMenuInterface, kMenuVtable,
                                   this);
    }
    if (r < 0) return fail(Error::fromErrno("failed to put the tray icon on the session bus", -r));
    // Matches only the bus daemon's NameOwnerChanged signals whose first argument is the watcher's
    // name, so `onOwnerChanged` sees only the watcher coming and going.
    const std::string match = std::string("type='signal',sender='") + kBusName + "',path='" +
                              kBusPath + "',interface='" + kBusName +
                              "',member='NameOwnerChanged',arg0='" + kWatcherName + "'";
    r = sd_bus_add_match(bus_.get(), nullptr, match.c_str(), onOwnerChanged, this);
    if (r < 0) return fail(Error::fromErrno("failed to watch the StatusNotifierWatcher", -r));
    // Flags 0: the name is neither queued nor taken over from another owner; a failure ends the
    // start.
    r = sd_bus_request_name(bus_.get(), name_.c_str(), 0);
    if (r < 0) return fail(Error::fromErrno("failed to take the name " + name_, -r));
    return {};
  }

  void run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    // For as long as `run` lasts, SIGINT and SIGTERM turn into `quit`. If they cannot be watched,
    // the menu still runs and the failure is logged.
    QuitSignals signals([this] { quit(); });
    if (signals.failure()) {
      logLine("Menu bar: cannot watch for SIGINT and SIGTERM: " + signals.failure()->message());
    }
    std::thread ready;
    // A `quit` before `run` skips the bus work and goes straight to `on_exit`.
    if (!clicks_.stopped()) {
      // Publishes before registering, so the panel's first read after registration already sees
      // the current menu and icon.
      publish();
      registerItem();
      ready = std::thread([on_ready = std::move(on_ready)] {
        if (on_ready) on_ready();
      });
      serve();
      // The panel drops the icon as soon as the name is gone, not when the
      // process has ended.
      sd_bus_flush(bus_.get());
      sd_bus_release_name(bus_.get(), name_.c_str());
      sd_bus_flush(bus_.get());
    }
    // Joins `on_ready` before `on_exit`, so `run` never returns while `on_ready` is still running.
    if (ready.joinable()) ready.join();
    if (on_exit) on_exit();
  }

  void quit() override {
    // `stop` is true only for the first call, which makes a second `quit` do nothing. The wake
    // byte pulls the loop out of `poll` so it can see the stop.
    if (clicks_.stop()) wake();
  }

  std::optional<MenuItemId> waitClick(std::span<const MenuItemId> items) override {
    return clicks_.wait(items);
  }

 private:
  // With a non-blocking pipe, a full pipe fails the write with EAGAIN, and the result is ignored
  // because a byte is already waiting.
  void wake() const {
    const char byte = 0;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t n = write(wake_.write_end.get(), &byte, 1);
  }

  // The loop: publish what changed, answer the bus, wait for either.
  void serve() {
    char drain[256];
    while (!clicks_.stopped()) {
      // The flag is cleared before publishing, so a change made during `publish` sets it again and
      // is picked up on the next turn.
      if (dirty_.exchange(false)) publish();
      int r;
      // Handles each queued bus message until sd-bus reports no more work (0) or an error
      // (negative). It stops early when a callback has stopped the facility.
      while ((r = sd_bus_process(bus_.get(), nullptr)) > 0 && !clicks_.stopped()) {
      }
      if (clicks_.stopped()) return;
      // A negative value from `sd_bus_process` or from `sd_bus_get_events` means the connection is
      // gone.
      const int bus_events = r < 0 ? r : sd_bus_get_events(bus_.get());
      if (bus_events < 0) {
        logLine("Menu bar: lost the session bus: " + std::string(std::strerror(-bus_events)) +
                "; quitting");
        quit();
        return;
      }
      // A change arrived while the bus was being handled; the loop goes round to publish it
      // without sleeping.
      if (dirty_) continue;

      pollfd fds[2] = {{wake_.read_end.get(), POLLIN, 0},
                       {sd_bus_get_fd(bus_.get()), static_cast<short>(bus_events), 0}};
      std::uint64_t until = UINT64_MAX;
      int timeout = -1;
      // A pending call such as the registration gives an absolute deadline. It is turned into
      // milliseconds, rounded up so that `poll` does not wake just short of it and spin, and
      // capped at 60 s to stay in `int`. For example, 1500 µs ahead gives (1500+999)/1000 = 2 ms.
      if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
        const std::uint64_t now = monotonicUsec();
        timeout =
            until <= now
                ? 0
                : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
      }
      // EINTR, from a signal, counts as an ordinary wake-up.
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        logLine("Menu bar: waiting for the session bus failed: " +
                std::string(std::strerror(errno)) + "; quitting");
        quit();
        return;
      }
      // Empties the pipe completely; the non-blocking read fails once it is empty, which ends the
      // loop.
      while (read(wake_.read_end.get(), drain, sizeof drain) > 0) {
      }
    }
  }

  // Brings what the panel is told in line with the model. The state moves
  // first and the signals follow, so a panel that reads back at once sees
  // what they announce.
  void publish() {
    MenuSnapshot now = model().snapshot();
    // Nothing has changed since the last publish: no state to move and no signals to send.
    if (now.revision == shown_.revision) return;
    const bool tooltip_changed = now.tooltip != shown_.tooltip;
    bool icon_changed = now.image_revision != shown_.image_revision;
    // Items are only appended, so a different count means items were added, and the panel is told
    // to refetch the whole layout. Otherwise items are compared one by one and sent as bus ids,
    // which are the model index plus one; for example, index 0 goes out as 1.
    const bool layout_changed = now.items.size() != shown_.items.size();
    std::vector<std::int32_t> changed;
    if (!layout_changed) {
      for (size_t i = 0; i < now.items.size(); ++i) {
        if (!(now.items[i] == shown_.items[i])) changed.push_back(static_cast<std::int32_t>(i) + 1);
      }
    }
    // The image is decoded only when a new one has been set. If the decode fails, the last good
    // pixmap stays and no NewIcon goes out.
    if (icon_changed && now.image) {
      if (auto decoded = argbPixmap(*now.image)) {
        pixmap_ = std::move(*decoded);
      } else {
        logLine("Menu bar: the status image could not be read; keeping the previous one");
        icon_changed = false;
      }
    }
    shown_ = std::move(now);
    // The model's "error" icon raises the item's status to NeedsAttention; every other icon gives
    // Active.
    const std::string_view status = shown_.icon == "error" ? "NeedsAttention" : "Active";
    const bool status_changed = status != status_;
    status_ = status;

    // A signal that cannot be sent means the bus is going; the loop hears of
    // that from sd_bus_process.
    if (layout_changed) {
      ++layout_revision_;
      // Parent 0 in LayoutUpdated tells the panel that everything from the root down has changed.
      sd_bus_emit_signal(bus_.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui",
                         layout_revision_, std::int32_t{0});
    } else if (!changed.empty()) {
      emitItemsPropertiesUpdated(changed);
    }
    if (tooltip_changed) emitItemSignal("NewToolTip");
    if (icon_changed) {
      emitItemSignal("NewIcon");
      // The attention pixmap is the same pixmap, so it is announced as new as well.
      emitItemSignal("NewAttentionIcon");
    }
    if (status_changed) {
      sd_bus_emit_signal(bus_.get(), kItemPath, kItemInterface, "NewStatus", "s", status_.data());
    }
  }

  void emitItemSignal(const char* member) {
    sd_bus_emit_signal(bus_.get(), kItemPath, kItemInterface, member, "");
  }

  void emitItemsPropertiesUpdated(const std::vector<std::int32_t>& ids) {
    // The signal is dropped silently if it cannot be built; `MessagePtr` frees a partly built
    // message.
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_.get(), &raw, kMenuPath, kMenuInterface,
                                  "ItemsPropertiesUpdated") < 0) {
      return;
    }
    MessagePtr m(raw);
    int r = sd_bus_message_open_container(m.get(), 'a', "(ia{sv})");
    for (std::int32_t id : ids) {
      // An empty name list sends every property of each changed item.
      if (r >= 0) r = appendDbusmenuItem(m.get(), shown_, id, {});
    }
    if (r >= 0) r = sd_bus_message_close_container(m.get());
    // Nothing is removed: every update carries each property's value.
    if (r >= 0) r = sd_bus_message_append(m.get(), "a(ias)", 0);
    if (r >= 0) sd_bus_send(bus_.get(), m.get(), nullptr);
  }

  void registerItem() {
    // An asynchronous call, so the loop is not held up waiting for the watcher. The reply comes to
    // `onRegistered` while `serve` processes the bus. It runs at start and again whenever a
    // watcher reappears.
    const int r = sd_bus_call_method_async(bus_.get(), nullptr, kWatcherName, kWatcherPath,
                                           kWatcherName, "RegisterStatusNotifierItem", onRegistered,
                                           this, "s", name_.c_str());
    if (r < 0) {
      logLine("Menu bar: cannot register the tray icon: " + std::string(std::strerror(-r)));
    }
  }

  static int onRegistered(sd_bus_message* reply, void* /*self*/, sd_bus_error* /*error*/) {
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      // -EIO only fills in the text when the error carries no message. Returning 0 tells sd-bus
      // the reply was handled.
      logLine("Menu bar: the StatusNotifierWatcher refused the tray icon: " +
              busErrorText(-EIO, error));
    }
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error* /*error*/) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // Checks the name again even though the match already filters on it; a malformed signal is
    // ignored.
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 ||
        std::string_view(name) != kWatcherName) {
      return 0;
    }
    // An empty new owner means the watcher has left. The icon stays exported and registers again
    // when the next watcher appears.
    if (*new_owner == '\0') {
      logLine(
          "Menu bar: the StatusNotifierWatcher left the session bus; the tray icon waits for it");
    } else {
      // A panel that restarted knows nothing of the items of its last run.
      logLine("Menu bar: a StatusNotifierWatcher is on the session bus again; registering anew");
      static_cast<SniMenuBar*>(self)->registerItem();
    }
    return 0;
  }

  // ---- org.kde.StatusNotifierItem ----

  static int itemProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                          const char* property, sd_bus_message* reply, void* userdata,
                          sd_bus_error* /*error*/) {
    // One getter serves every property in `kItemVtable`, dispatching on the property name.
    const auto* self = static_cast<const SniMenuBar*>(userdata);
    const std::string_view p = property;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "vaultmere-agent");
    if (p == "Title") return sd_bus_message_append(reply, "s", kAppName);
    if (p == "Status") return sd_bus_message_append(reply, "s", self->status_.data());
    if (p == "WindowId") return sd_bus_message_append(reply, "i", std::int32_t{0});
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    // While the status says NeedsAttention the image is the error one
    // already; a panel that shows the attention image shows the same.
    if (p == "IconPixmap" || p == "AttentionIconPixmap") {
      // Before any image has decoded, `pixmap_` is empty and an empty array goes out.
      return appendPixmaps(reply, self->pixmap_);
    }
    if (p == "OverlayIconPixmap") return appendPixmaps(reply, std::nullopt);
    if (p == "ToolTip") {
      // The tooltip struct is: an empty icon name, no image, the tooltip text as its title, and an
      // empty description.
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = appendPixmaps(reply, std::nullopt);
      if (r >= 0) {
        // One line of valid UTF-8, as the bus takes no other.
        const std::string tip = displayText(self->shown_.tooltip, std::string::npos);
        r = sd_bus_message_append(reply, "ss", tip.c_str(), "");
      }
      if (r < 0) return r;
      return sd_bus_message_close_container(reply);
    }
    // IconName, AttentionIconName, OverlayIconName, AttentionMovieName,
    // IconThemePath: the images travel as pixmaps, never by name.
    return sd_bus_message_append(reply, "s", "");
  }

  // Activate, SecondaryActivate, ContextMenu and Scroll: the item is only a
  // menu (ItemIsMenu), which the panel opens itself.
  static int ignoreCall(sd_bus_message* m, void* /*self*/, sd_bus_error* /*error*/) {
    return sd_bus_reply_method_return(m, "");
  }

  // ---- com.canonical.dbusmenu ----

  static int menuProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                          const char* property, sd_bus_message* reply, void* /*userdata*/,
                          sd_bus_error* /*error*/) {
    const std::string_view p = property;
    // Declares version 3 of the dbusmenu protocol.
    if (p == "Version") return sd_bus_message_append(reply, "u", std::uint32_t{3});
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    // Every other property in `kMenuVtable` is IconThemePath, answered with an empty string array.
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }

  static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const auto* self = static_cast<const SniMenuBar*>(userdata);
    std::int32_t parent = 0;
    std::int32_t depth = -1;
    // Reads the parent id, the recursion depth and a property-name filter; an empty filter means
    // every property.
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    const std::vector<std::string> names = r >= 0 ? readNames(m, &r) : std::vector<std::string>{};
    if (r < 0) return r;
    // A parent the panel could not know gets InvalidArgs instead of a layout.
    if (!dbusmenuHas(self->shown_, parent)) {
      return sd_bus_error_setf(error, kInvalidArgs, "no menu item %d", parent);
    }
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    // The reply starts with the same revision number that `LayoutUpdated` carried, so the panel
    // can tell which layout it has.
    r = sd_bus_message_append(reply.get(), "u", self->layout_revision_);
    if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}av");
    if (r >= 0) {
      // Every negative depth means the whole subtree below the parent.
      r = appendDbusmenuLayout(reply.get(), self->shown_, parent, depth < 0 ? -1 : depth, names);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
    if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
    return r;
  }

  static int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    const auto* self = static_cast<const SniMenuBar*>(userdata);
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    const std::vector<std::string> names = r >= 0 ? readNames(m, &r) : std::vector<std::string>{};
    if (r < 0) return r;
    // The id array is copied out of the message; its byte count divided by 4 gives the number of
    // ids.
    std::vector<std::int32_t> ids(size / sizeof(std::int32_t));
    if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})");
    for (std::int32_t id : ids) {
      // Items that do not exist are left out, as the protocol asks.
      if (!dbusmenuHas(self->shown_, id)) continue;
      if (r >= 0) r = appendDbusmenuItem(reply.get(), self->shown_, id, names);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
    if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
    return r;
  }

  static int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const auto* self = static_cast<const SniMenuBar*>(userdata);
    std::int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    if ((r = appendDbusmenuProperty(reply.get(), self->shown_, id, name)) < 0) return r;
    // A zero result means the item or the property does not exist: the reply is freed unsent and
    // InvalidArgs goes back instead.
    if (r == 0) {
      return sd_bus_error_setf(error, kInvalidArgs, "no property %s on menu item %d", name, id);
    }
    return sd_bus_send(nullptr, reply.get(), nullptr);
  }

  // Carries one event out; false when the item does not exist.
  bool event(std::int32_t id, std::string_view what) {
    // Ids are checked against `shown_`, the menu the panel was told about, not the live model.
    if (!dbusmenuHas(shown_, id)) return false;
    // Panels also send "opened", "closed" and "hovered"; only a click acts.
    // Dropped, as on every facility, when nobody waits on the item.
    if (what != "clicked") return true;
    // Nothing is delivered when the bus id names no item that can be clicked.
    if (const auto item = dbusmenuClickTarget(shown_, id)) clicks_.deliver(*item);
    return true;
  }

  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<SniMenuBar*>(userdata);
    std::int32_t id = 0;
    const char* what = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &what);
    if (r < 0) return r;
    // An unknown id in a single Event becomes an InvalidArgs error, while EventGroup instead lists
    // such ids in its reply.
    if (!self->event(id, what)) {
      return sd_bus_error_setf(error, kInvalidArgs, "no menu item %d", id);
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<SniMenuBar*>(userdata);
    std::vector<std::int32_t> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Goes through the events until the array runs out; `enter_container` returns 0 at the end.
    // The value and the timestamp of each event are skipped.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      std::int32_t id = 0;
      const char* what = nullptr;
      r = sd_bus_message_read(m, "is", &id, &what);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      // Events already delivered stay delivered if a later record fails to parse; the whole call
      // then fails.
      if (r >= 0 && !self->event(id, what)) unknown.push_back(id);
    }
    if (r < 0) return r;
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    // The reply lists the ids that named no item, and an empty array when all of them were known.
    r = sd_bus_message_append_array(reply.get(), 'i', unknown.data(),
                                    unknown.size() * sizeof(std::int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
    return r;
  }

  // The menu is always whole here: nothing to fetch before it opens.
  static int aboutToShow(sd_bus_message* m, void* /*self*/, sd_bus_error* /*error*/) {
    // False: the layout needs no update before the menu opens.
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int aboutToShowGroup(sd_bus_message* m, void* /*self*/, sd_bus_error* /*error*/) {
    // Two empty arrays: no menu needs an update, and no id was unknown.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  // Icon, attention icon, status and tooltip are left out of the constant-property flag because
  // they change, and the New* signals announce each change; the other item properties never
  // change.
  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  const BusPtr bus_;  // the loop's alone once `run` has begun
  const Pipe wake_;   // both ends non-blocking; the loop waits on the read end
  const std::string name_;
  ClickQueue clicks_;               // stopped by `quit`: the facility's one "stopped" flag
  std::atomic<bool> dirty_{false};  // the model changed since the loop last looked

  // The loop's alone: what the panel has been told.
  MenuSnapshot shown_;
  // Starts at 0 and grows with each LayoutUpdated; GetLayout reports it.
  std::uint32_t layout_revision_ = 0;
  std::string_view status_ = "Active";  // always one of two literals, so null-terminated
  // The last image that decoded; absent until one has.
  std::optional<ArgbPixmap> pixmap_;
};

// clang-format off
const sd_bus_vtable SniMenuBar::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable SniMenuBar::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", onEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_VTABLE_END};
// clang-format on

}  // namespace

Result<std::unique_ptr<MenuBar>> makeSniMenuBar() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  BusPtr bus(raw);
  // Without an address, the error text names the two variables that sd-bus looks in.
  if (r == -ENOMEDIUM) {
    // sd-bus's way of saying it has no address to try.
    return fail(
        "failed to connect to the session bus: neither DBUS_SESSION_BUS_ADDRESS nor "
        "XDG_RUNTIME_DIR is set");
  }
  if (r < 0) return fail(Error::fromErrno("failed to connect to the session bus", -r));
  // Set before the first call, which is also what opens the connection, so every call during the
  // start is bounded by 5 s.
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);

  sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is not C++
  sd_bus_message* reply_raw = nullptr;
  // A bus without a watcher has no panel to show the item. The failure is returned so the caller
  // can fall back, as `main` does with the console menu.
  r = sd_bus_call_method(bus.get(), kBusName, kBusPath, kBusName, "NameHasOwner", &error,
                         &reply_raw, "s", kWatcherName);
  MessagePtr reply(reply_raw);
  int has_owner = 0;
  if (r >= 0) r = sd_bus_message_read(reply.get(), "b", &has_owner);
  if (r < 0) {
    // The connection itself is made here, on the first call.
    std::string cause = busErrorText(r, &error);
    sd_bus_error_free(&error);
    return fail("failed to connect to the session bus: " + cause);
  }
  if (has_owner == 0) return fail("no StatusNotifierWatcher on the session bus");

  auto wake = makeCloexecPipe();
  if (!wake) return fail(Error::wrap("failed to create the menu's wake pipe", wake.error()));
  // The write end must not block a thread that changes the model, and the read end must not block
  // the loop that drains it.
  if (!setNonBlocking(wake->read_end.get()) || !setNonBlocking(wake->write_end.get())) {
    return fail(Error::fromErrno("failed to set up the menu's wake pipe", errno));
  }
  auto bar = std::make_unique<SniMenuBar>(std::move(bus), std::move(*wake));
  // An export failure destroys the facility, and `BusPtr` closes the bus.
  if (auto exported = bar->exportObjects(); !exported) return fail(exported.error());
  return std::unique_ptr<MenuBar>(std::move(bar));
}

}  // namespace vaultmere
