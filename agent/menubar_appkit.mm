// The AppKit menu bar. Portable Objective-C++ on purpose: manual retain and
// release, no blocks, no literals, no ivars in @implementation, so the same
// file builds on macOS with clang and against GNUstep with g++.
//
// The menu's truth lives in the shared `MenuModel`; any thread changes the
// model and asks the main thread to catch up ("flush"). The main thread alone
// touches AppKit objects, and draws the difference between the model and
// what it drew last.
#include "menubar_appkit.hpp"

#import <AppKit/AppKit.h>
#ifdef GNUSTEP
#import "appkit_gnustep_compat.h"
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "menu_model.hpp"
#include "quit_signals.hpp"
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

}  // namespace

class AppKitMenuBar final : public ModelMenuBar {
 public:
  explicit AppKitMenuBar(std::shared_ptr<ClickQueue> clicks)
      : ModelMenuBar([this] { changed(); }),
        clicks_(std::move(clicks)),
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
      {
        // SIGINT and SIGTERM end the loop as "Quit" does.
        QuitSignals signals([this] { quit(); });
        if (signals.failure()) {
          logLine("Menu bar: cannot watch for SIGINT and SIGTERM: " +
                  signals.failure()->message());
        }
        // App Nap would throttle a windowless accessory app's timers and so its
        // 2-second scans. An activity, rather than the NSAppSleepDisabled key,
        // because it is the documented way, spans exactly the loop's lifetime,
        // and still lets an idle Mac sleep.
        id activity = [[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:@"Watching the saves folder and syncing saves"];
        [activity retain];
        // The UI loop. It ends in one way only: `quit` (from any thread, a
        // signal, or whatever else asks the application to end) stops the
        // click queue and has the main thread run `stopLoop`; -[NSApplication
        // terminate:] ends the process in `terminating` instead.
        [NSApp run];
        [[NSProcessInfo processInfo] endActivity:activity];
        [activity release];
      }
      [pool drain];
    }
    if (ready_.joinable()) ready_.join();
    if (on_exit) on_exit();
  }

  void quit() override {
    if (clicks_->stop()) post(@selector(stopLoop:));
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
    flush();
    if (!clicks_->stopped()) {
      ready_ = std::thread([this] {
        if (on_ready_) on_ready_();
      });
    }
  }

  // Brings AppKit in line with the model: new items first appear here.
  void flush() {
    flush_posted_ = false;  // a change from now on posts another flush
    if (!launched_) return;  // the launch flushes everything at once
    const MenuSnapshot now = model().snapshot();

    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    for (const MenuItem& item : now.items) {
      const auto i = static_cast<size_t>(item.id);
      if (i == made_.size()) make(item);
      if (i < shown_.size() && shown_[i] == item) continue;
      apply(item);
      if (i == shown_.size()) {
        shown_.push_back(item);
      } else {
        shown_[i] = item;
      }
    }
    // On macOS 10.10 and later the button carries what the status item shows.
    NSStatusBarButton* button = status_item_ != nil ? [status_item_ button] : nil;
    if (!shown_status_ || shown_status_->first != now.title ||
        shown_status_->second != now.tooltip) {
      [button setTitle:shownString(now.title)];
      [button setToolTip:shownString(now.tooltip)];
      shown_status_.emplace(now.title, now.tooltip);
    }
    if (now.image && now.image_revision != shown_image_revision_) {
      if (NSImage* picture = imageFromPng(*now.image)) {
        [button setImage:picture];
      } else {
        logLine("Menu bar: the status image could not be read; keeping the previous one");
      }
    }
    shown_image_revision_ = now.image_revision;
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

  // The one place the UI loop ends; only `quit` brings the main thread here.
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
  // Any thread, after the model changed: has the main thread catch up unless
  // a flush is already on its way. One pending flush is enough however many
  // changes pile up, because it copies whatever the model says when it runs.
  void changed() {
    if (!flush_posted_.exchange(true)) post(@selector(flush:));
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
  void make(const MenuItem& item) {
    NSMenuItem* made = nil;
    if (item.kind == MenuItemKind::separator) {
      made = [[NSMenuItem separatorItem] retain];
    } else {
      made = [[NSMenuItem alloc] initWithTitle:@""
                                        action:@selector(itemClicked:)
                                 keyEquivalent:@""];
      [made setTarget:controller_];
      [made setTag:item.id];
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

  void apply(const MenuItem& item) {
    const auto i = static_cast<size_t>(item.id);
    NSMenuItem* made = made_[i];
    if (item.kind != MenuItemKind::separator) {
      [made setTitle:shownString(item.title)];
      [made setToolTip:item.tooltip.empty() ? nil : shownString(item.tooltip)];
      [made setState:item.checked ? NSControlStateValueOn : NSControlStateValueOff];
      if ([made hasSubmenu]) [[made submenu] setTitle:[made title]];
    }
    if ([made respondsToSelector:@selector(setHidden:)]) {
      if (!attached_[i]) attach(item.id);
      [made setHidden:item.hidden ? YES : NO];
    } else if (item.hidden && attached_[i]) {
      // No hidden items here (GNUstep): a hidden item leaves its menu and
      // comes back to the same place.
      [menuOf(item.id) removeItem:made];
      attached_[i] = false;
    } else if (!item.hidden && !attached_[i]) {
      attach(item.id);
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

  const std::shared_ptr<ClickQueue> clicks_;   // stopped by `quit`
  std::function<void()> on_exit_;              // run's, kept for `terminating`
  VaultmereMenuController* const controller_;  // owned
  std::atomic<bool> flush_posted_{false};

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
  std::vector<MenuItem> shown_;      // by id: what AppKit shows now
  std::optional<std::pair<std::string, std::string>> shown_status_;  // title, tooltip
  std::uint64_t shown_image_revision_ = 0;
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
