// The AppKit menu bar. Portable Objective-C++ on purpose: manual retain and
// release, no blocks, no literals, no ivars in @implementation, so the same
// file builds on macOS with clang and against GNUstep with g++.
//
// The menu's truth lives in a C++ model under one mutex; any thread changes
// the model and asks the main thread to catch up ("flush"). The main thread
// alone touches AppKit objects. One pending flush is enough however many
// changes pile up, because it copies whatever the model says when it runs.
#include "menubar_appkit.hpp"

#import <AppKit/AppKit.h>
#ifdef GNUSTEP
#import "appkit_gnustep_compat.h"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "log.hpp"
#include "os.hpp"
#include "text.hpp"

namespace vaultmere {
class AppKitMenuBar;
}

// The main thread's side of the facility: the target of every item's click,
// the observer of the launch, and the receiver of the work carried over from
// other threads.
//
// The owner travels as `void*`: GCC's Objective-C type encoding of a pointer
// to the whole C++ class chokes on its members (std::function), and the
// encoding is made for every ivar and method.
@interface VaultmereMenuController : NSObject {
  void* owner_;  // the AppKitMenuBar; null once the facility is gone
}
- (id)initWithOwner:(void*)owner;
- (void)detach;
- (void)launched:(NSNotification*)note;
- (void)willTerminate:(NSNotification*)note;
- (void)flush:(id)unused;
- (void)stopLoop:(id)unused;
- (void)itemClicked:(id)sender;
@end

namespace vaultmere {
namespace {

// The status image's size in the menu bar, in points.
constexpr CGFloat kStatusImagePoints = 16;

// What a title or tooltip shows: escaped to one line of valid UTF-8, so a
// version text from a hostile update manifest can neither break a line nor
// come out empty (NSString refuses bytes that are not UTF-8).
NSString* shownString(const std::string& text) {
  const std::string shown = displayText(text, std::string::npos);
  NSString* s = [[NSString alloc] initWithBytes:shown.data()
                                         length:shown.size()
                                       encoding:NSUTF8StringEncoding];
  return s != nil ? [s autorelease] : @"";
}

// The write end of the running loop's signal pipe, or -1. A signal handler
// reaches nothing but globals.
std::atomic<int> g_signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

extern "C" void onQuitSignal(int /*signo*/) {
  const int saved_errno = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

class AppKitMenuBar final : public MenuBar {
 public:
  explicit AppKitMenuBar(std::shared_ptr<ClickQueue> clicks)
      : clicks_(std::move(clicks)),
        controller_([[VaultmereMenuController alloc] initWithOwner:this]) {}

  ~AppKitMenuBar() override {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    // Work already queued for the main thread may still reach the
    // controller; it must find nobody home rather than a freed facility.
    [controller_ detach];
    [[NSNotificationCenter defaultCenter] removeObserver:controller_];
    [controller_ release];
    if (status_item_ != nil) {
      [[NSStatusBar systemStatusBar] removeStatusItem:status_item_];
      [status_item_ release];
    }
    for (NSMenuItem* item : made_) [item release];
    [menu_ release];
    [pool drain];
  }

  AppKitMenuBar(const AppKitMenuBar&) = delete;
  AppKitMenuBar& operator=(const AppKitMenuBar&) = delete;

  void run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    if (!clicks_->stopped()) {
      NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
      on_ready_ = std::move(on_ready);
      [NSApplication sharedApplication];
      // The bundle's LSUIElement already keeps the Dock icon away; this
      // covers the bare executable run from a terminal too.
      if ([NSApp respondsToSelector:@selector(setActivationPolicy:)]) {
        [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
      }
      [[NSNotificationCenter defaultCenter] addObserver:controller_
                                               selector:@selector(launched:)
                                                   name:NSApplicationDidFinishLaunchingNotification
                                                 object:NSApp];
      on_exit_ = on_exit;
      [[NSNotificationCenter defaultCenter] addObserver:controller_
                                               selector:@selector(willTerminate:)
                                                   name:NSApplicationWillTerminateNotification
                                                 object:NSApp];
      routeSignals();
      // App Nap would throttle a windowless accessory app's timers and so its
      // 2-second scans. An activity, rather than the NSAppSleepDisabled key,
      // because it is the documented way, spans exactly the loop's lifetime,
      // and still lets an idle Mac sleep.
      id activity = [[NSProcessInfo processInfo]
          beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                            reason:@"Watching the saves folder and syncing saves"];
      [activity retain];
      [NSApp run];
      [[NSProcessInfo processInfo] endActivity:activity];
      [activity release];
      unrouteSignals();
      [pool drain];
    }
    if (ready_.joinable()) ready_.join();
    if (on_exit) on_exit();
  }

  void quit() override {
    if (clicks_->stop()) post(@selector(stopLoop:));
  }

  void setTitle(std::string title) override {
    change([&] {
      title_ = std::move(title);
      status_dirty_ = true;
    });
  }

  void setTooltip(std::string tooltip) override {
    change([&] {
      tooltip_ = std::move(tooltip);
      status_dirty_ = true;
    });
  }

  void setImage(std::string_view png) override {
    std::string copy(png);  // a few kilobytes: copied outside the lock
    change([&] {
      image_ = std::move(copy);
      ++image_version_;
    });
  }

  MenuItemId addItem(std::string title, std::string tooltip) override {
    return add(-1, Kind::plain, std::move(title), std::move(tooltip), false);
  }
  MenuItemId addCheckbox(std::string title, std::string tooltip, bool checked) override {
    return add(-1, Kind::checkbox, std::move(title), std::move(tooltip), checked);
  }
  MenuItemId addSubItem(MenuItemId parent, std::string title, std::string tooltip) override {
    if (parent < 0) return -1;
    return add(parent, Kind::plain, std::move(title), std::move(tooltip), false);
  }
  MenuItemId addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                            bool checked) override {
    if (parent < 0) return -1;
    return add(parent, Kind::checkbox, std::move(title), std::move(tooltip), checked);
  }
  void addSeparator() override { add(-1, Kind::separator, {}, {}, false); }

  void setItemTitle(MenuItemId item, std::string title) override {
    changeItem(item, [&](Item& it) { it.title = std::move(title); });
  }
  void check(MenuItemId item) override {
    changeItem(item, [](Item& it) { it.checked = true; });
  }
  void uncheck(MenuItemId item) override {
    changeItem(item, [](Item& it) { it.checked = false; });
  }
  bool checked(MenuItemId item) const override {
    std::lock_guard lock(mu_);
    if (item < 0 || static_cast<size_t>(item) >= items_.size()) return false;
    return items_[static_cast<size_t>(item)].checked;
  }
  void hide(MenuItemId item) override {
    changeItem(item, [](Item& it) { it.hidden = true; });
  }
  void show(MenuItemId item) override {
    changeItem(item, [](Item& it) { it.hidden = false; });
  }

  std::optional<MenuItemId> waitClick(std::span<const MenuItemId> items) override {
    return clicks_->wait(items);
  }

  // ---- Main thread only, called by the controller ----

  // Puts the status item and the menu up, then hands `on_ready` a thread.
  void launched() {
    NSStatusBar* bar = [NSStatusBar systemStatusBar];
    if (bar != nil) status_item_ = [[bar statusItemWithLength:NSVariableStatusItemLength] retain];
    menu_ = [[NSMenu alloc] initWithTitle:@"Vaultmere Agent"];
    // Every item is always enabled; AppKit's automatic enabling would only
    // second-guess that.
    [menu_ setAutoenablesItems:NO];
    if (status_item_ != nil) {
      [status_item_ setMenu:menu_];
    } else {
      // Without a system status bar (GNUstep) the menu would be out of
      // reach; as the application's main menu it can still be seen and used.
      logLine("Menu bar: no system status bar here; showing the menu as the main menu");
      [NSApp setMainMenu:menu_];
    }
    launched_ = true;
    {
      std::lock_guard lock(mu_);
      status_dirty_ = true;
    }
    flush();
    if (!clicks_->stopped()) {
      ready_ = std::thread([this] {
        if (on_ready_) on_ready_();
      });
    }
  }

  // Brings AppKit in line with the model: new items first appear here.
  void flush() {
    struct Change {
      MenuItemId item_id;
      Item item;
    };
    std::vector<Change> changes;
    std::optional<std::pair<std::string, std::string>> status;  // title, tooltip
    std::optional<std::string> image;
    {
      std::lock_guard lock(mu_);
      flush_posted_ = false;
      if (!launched_) return;  // the launch flushes everything at once
      for (size_t i = 0; i < items_.size(); ++i) {
        Item& item = items_[i];
        if (i < made_.size() && !item.dirty) continue;
        item.dirty = false;
        changes.push_back({static_cast<MenuItemId>(i), item});
      }
      if (status_dirty_) status.emplace(title_, tooltip_);
      status_dirty_ = false;
      if (image_version_ != shown_image_version_) image = image_;
      shown_image_version_ = image_version_;
    }

    // AppKit is called with the lock released: an item's action may come
    // back into this object on this very thread.
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    for (const Change& change : changes) {
      if (static_cast<size_t>(change.item_id) == made_.size()) make(change.item_id, change.item);
      apply(change.item_id, change.item);
    }
    if (status || image) {
      // On macOS 10.10 and later the button carries what the status item shows.
      NSStatusBarButton* button = status_item_ != nil ? [status_item_ button] : nil;
      if (status) {
        [button setTitle:shownString(status->first)];
        [button setToolTip:shownString(status->second)];
      }
      if (image) {
        if (NSImage* picture = imageFromPng(*image)) {
          [button setImage:picture];
        } else {
          logLine("Menu bar: the status image could not be read; keeping the previous one");
        }
      }
    }
    [pool drain];
  }

  // Logout, restart, Activity Monitor's Quit and `quit app` go through
  // -[NSApplication terminate:], which posts this and then calls exit(): the
  // static destructors would run while the agent's threads still do. The
  // process ends here instead, the way "Quit" ends it: the clicks stop, the
  // exit hook runs, the log and every stream are flushed, nothing is torn
  // down. Termination is never refused, so a logout is never held up.
  void terminating() {
    clicks_->stop();
    if (on_exit_) on_exit_();
    std::fflush(nullptr);
    std::_Exit(0);
  }

  void stopLoop() {
    [NSApp stop:nil];
    // `stop:` takes effect only after the loop handles an event; this one
    // makes sure there is one.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
  }

  void clicked(NSInteger tag) {
    // Dropped when nobody waits on the item, as the interface says.
    clicks_->deliver(static_cast<MenuItemId>(tag));
  }

 private:
  enum class Kind { plain, checkbox, separator };
  struct Item {
    Kind kind = Kind::plain;
    std::string title;
    std::string tooltip;
    bool checked = false;
    bool hidden = false;
    MenuItemId parent = -1;
    bool dirty = true;  // changed since the main thread last looked
  };

  // Runs `edit` on the model under the lock, then has the main thread
  // catch up unless a flush is already on its way.
  template <typename Edit>
  void change(Edit&& edit) {
    bool need_post = false;
    {
      std::lock_guard lock(mu_);
      edit();
      need_post = !flush_posted_;
      flush_posted_ = true;
    }
    if (need_post) post(@selector(flush:));
  }

  template <typename Edit>
  void changeItem(MenuItemId item_id, Edit&& edit) {
    change([&] {
      if (item_id < 0 || static_cast<size_t>(item_id) >= items_.size()) return;
      Item& item = items_[static_cast<size_t>(item_id)];
      if (item.kind == Kind::separator) return;
      edit(item);
      item.dirty = true;
    });
  }

  MenuItemId add(MenuItemId parent, Kind kind, std::string title, std::string tooltip,
                 bool checked) {
    MenuItemId added = -1;
    change([&] {
      if (parent >= 0 && (static_cast<size_t>(parent) >= items_.size() ||
                          items_[static_cast<size_t>(parent)].kind == Kind::separator)) {
        return;
      }
      added = static_cast<MenuItemId>(items_.size());
      items_.push_back({kind, std::move(title), std::move(tooltip), checked, false, parent, true});
    });
    return added;
  }

  // Sends `selector` to the controller on the main thread, without waiting.
  void post(SEL selector) {
#ifdef GNUSTEP
    // GNUstep must know a thread it did not start before it carries
    // messages for it; macOS knows every thread.
    GSRegisterCurrentThread();
#endif
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    [controller_ performSelectorOnMainThread:selector withObject:nil waitUntilDone:NO];
    [pool drain];
  }

  // ---- Main thread only ----

  // Items are made in id order, so a parent always exists before its
  // children, and each is placed by `apply`.
  void make(MenuItemId item_id, const Item& item) {
    NSMenuItem* made = nil;
    if (item.kind == Kind::separator) {
      made = [[NSMenuItem separatorItem] retain];
    } else {
      made = [[NSMenuItem alloc] initWithTitle:@""
                                        action:@selector(itemClicked:)
                                 keyEquivalent:@""];
      [made setTarget:controller_];
      [made setTag:item_id];
      [made setEnabled:YES];
    }
    made_.push_back(made);
    parents_.push_back(item.parent);
    attached_.push_back(false);
    if (item.parent >= 0) {
      NSMenuItem* parent = made_[static_cast<size_t>(item.parent)];
      if (![parent hasSubmenu]) {
        NSMenu* sub = [[NSMenu alloc] initWithTitle:[parent title]];
        [sub setAutoenablesItems:NO];
        [parent setSubmenu:sub];
        [sub release];
      }
    }
  }

  void apply(MenuItemId item_id, const Item& item) {
    NSMenuItem* made = made_[static_cast<size_t>(item_id)];
    if (item.kind != Kind::separator) {
      [made setTitle:shownString(item.title)];
      [made setToolTip:item.tooltip.empty() ? nil : shownString(item.tooltip)];
      [made setState:item.checked ? NSControlStateValueOn : NSControlStateValueOff];
      if ([made hasSubmenu]) [[made submenu] setTitle:[made title]];
    }
    if ([made respondsToSelector:@selector(setHidden:)]) {
      if (!attached_[static_cast<size_t>(item_id)]) attach(item_id);
      [made setHidden:item.hidden ? YES : NO];
    } else if (item.hidden && attached_[static_cast<size_t>(item_id)]) {
      // No hidden items here (GNUstep): a hidden item leaves its menu and
      // comes back to the same place.
      [menuOf(item_id) removeItem:made];
      attached_[static_cast<size_t>(item_id)] = false;
    } else if (!item.hidden && !attached_[static_cast<size_t>(item_id)]) {
      attach(item_id);
    }
  }

  NSMenu* menuOf(MenuItemId item_id) const {
    const MenuItemId parent = parents_[static_cast<size_t>(item_id)];
    return parent < 0 ? menu_ : [made_[static_cast<size_t>(parent)] submenu];
  }

  // Inserts the item after its earlier siblings that are in the menu now.
  void attach(MenuItemId item_id) {
    const MenuItemId parent = parents_[static_cast<size_t>(item_id)];
    NSInteger index = 0;
    for (MenuItemId i = 0; i < item_id; ++i) {
      if (parents_[static_cast<size_t>(i)] == parent && attached_[static_cast<size_t>(i)]) ++index;
    }
    [menuOf(item_id) insertItem:made_[static_cast<size_t>(item_id)] atIndex:index];
    attached_[static_cast<size_t>(item_id)] = true;
  }

  static NSImage* imageFromPng(const std::string& png) {
    NSData* data = [NSData dataWithBytes:png.data() length:png.size()];
    NSImage* image = [[[NSImage alloc] initWithData:data] autorelease];
    // GNUstep gives an image without representations for bytes it cannot
    // read where macOS gives nil.
    if (image == nil || [[image representations] count] == 0) return nil;
    // 64 pixels drawn in 16 points: sharp on Retina screens too. The images
    // carry their own colours, so they must not be tinted as templates.
    [image setSize:NSMakeSize(kStatusImagePoints, kStatusImagePoints)];
    if ([image respondsToSelector:@selector(setTemplate:)]) [image setTemplate:NO];
    return image;
  }

  // SIGINT and SIGTERM end the loop as "Quit" does; a thread of ours turns
  // the handler's byte into `quit`, which a handler may not call itself.
  void routeSignals() {
    auto made = makeCloexecPipe();
    if (!made) {
      logLine("Menu bar: cannot watch for SIGINT and SIGTERM: " + made.error().message());
      return;
    }
    signal_read_ = std::move(made->read_end);
    signal_write_ = std::move(made->write_end);
    // The handler must never block on a full pipe; one byte is enough.
    fcntl(signal_write_.get(), F_SETFL, fcntl(signal_write_.get(), F_GETFL) | O_NONBLOCK);
    int expected = -1;
    if (!g_signal_fd.compare_exchange_strong(expected, signal_write_.get()))
      return;  // another loop has them
    signals_owned_ = true;
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    signal_thread_ = std::thread([this] {
      char byte = 0;
      ssize_t n;
      while ((n = read(signal_read_.get(), &byte, 1)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || byte == 'x') return;
        quit();
      }
    });
  }

  void unrouteSignals() {
    if (signals_owned_) {
      sigaction(SIGINT, &old_int_, nullptr);
      sigaction(SIGTERM, &old_term_, nullptr);
      g_signal_fd.store(-1);
      const char stop = 'x';
      [[maybe_unused]] ssize_t n = write(signal_write_.get(), &stop, 1);
      signal_thread_.join();
      signals_owned_ = false;
    }
    signal_read_ = Fd();
    signal_write_ = Fd();
  }

  const std::shared_ptr<ClickQueue> clicks_;   // stopped by `quit`
  std::function<void()> on_exit_;              // run's, kept for `terminating`
  VaultmereMenuController* const controller_;  // owned

  mutable std::mutex mu_;    // guards everything down to the next blank line
  std::vector<Item> items_;  // by id
  std::string title_;
  std::string tooltip_;
  bool status_dirty_ = false;
  std::string image_;
  std::uint64_t image_version_ = 0;        // bumped by every `setImage`
  std::uint64_t shown_image_version_ = 0;  // the version the main thread has
  bool flush_posted_ = false;

  // The main thread's alone, apart from `on_ready_` (read once by `ready_`
  // after the main thread is done with it).
  std::function<void()> on_ready_;
  std::thread ready_;
  bool launched_ = false;
  NSStatusItem* status_item_ = nil;  // nil where there is no status bar
  NSMenu* menu_ = nil;
  std::vector<NSMenuItem*> made_;    // by id, retained
  std::vector<MenuItemId> parents_;  // by id
  std::vector<bool> attached_;       // by id: in its menu now

  Fd signal_read_;
  Fd signal_write_;
  bool signals_owned_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread signal_thread_;
};

std::unique_ptr<MenuBar> makeAppKitMenuBar(std::shared_ptr<ClickQueue> clicks) {
  if (!clicks) clicks = std::make_shared<ClickQueue>();
  return std::make_unique<AppKitMenuBar>(std::move(clicks));
}

}  // namespace vaultmere

static vaultmere::AppKitMenuBar* ownerOf(void* owner) {
  return static_cast<vaultmere::AppKitMenuBar*>(owner);
}

@implementation VaultmereMenuController

- (id)initWithOwner:(void*)owner {
  self = [super init];
  if (self != nil) owner_ = owner;
  return self;
}

- (void)detach {
  owner_ = nullptr;
}

- (void)launched:(NSNotification*)note {
  (void)note;
  if (owner_ != nullptr) ownerOf(owner_)->launched();
}

- (void)willTerminate:(NSNotification*)note {
  (void)note;
  if (owner_ != nullptr) ownerOf(owner_)->terminating();
}

- (void)flush:(id)unused {
  (void)unused;
  if (owner_ != nullptr) ownerOf(owner_)->flush();
}

- (void)stopLoop:(id)unused {
  (void)unused;
  if (owner_ != nullptr) ownerOf(owner_)->stopLoop();
}

- (void)itemClicked:(id)sender {
  if (owner_ != nullptr) ownerOf(owner_)->clicked([sender tag]);
}

@end
