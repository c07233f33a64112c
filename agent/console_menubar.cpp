#include "console_menubar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "icon.hpp"
#include "text.hpp"

namespace vaultmere {
namespace {

constexpr char kWakeQuit = 'q';
constexpr char kWakeSignal = 's';
constexpr char kWakeReady = 'r';
constexpr char kWakeWaiter = 'w';

// The write end of the running loop's self-pipe, or -1. A signal handler can
// reach nothing but globals, so this one stays global; only `SignalRoute`
// changes it.
std::atomic<int> g_signal_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

extern "C" void onTerminationSignal(int /*signo*/) {
  // Only async-signal-safe work here: one write(2); the loop does the rest.
  int saved_errno = errno;
  int fd = g_signal_wake_fd.load();
  if (fd >= 0) {
    char byte = kWakeSignal;
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// Sends SIGINT and SIGTERM to one loop's self-pipe for as long as it lives,
// then puts back what was there before.
class SignalRoute {
 public:
  explicit SignalRoute(int wake_fd) {
    int expected = -1;
    if (!g_signal_wake_fd.compare_exchange_strong(expected, wake_fd)) return;  // taken
    owner_ = true;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~SignalRoute() {
    if (!owner_) return;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_wake_fd.store(-1);
  }
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

 private:
  bool owner_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// A title or tooltip as the menu block shows it: escaped so that one item
// stays one line, but never cut, since the block is the whole truth about
// the menu (texts from outside are cut where they enter).
std::string shown(std::string_view text) { return displayText(text, std::string::npos); }

bool setFlags(int fd) {
  int fl = fcntl(fd, F_GETFL);
  int fdfl = fcntl(fd, F_GETFD);
  return fl >= 0 && fdfl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

}  // namespace

Result<std::unique_ptr<ConsoleMenuBar>> ConsoleMenuBar::create(int in_fd, std::ostream& out,
                                                               std::ostream& err) {
  int fds[2];
  if (pipe(fds) != 0) return fail(Error::fromErrno("failed to create the menu's wake pipe", errno));
  Fd wake_read(fds[0]);
  Fd wake_write(fds[1]);
  // Non-blocking, so neither `quit` nor the signal handler can ever stall on
  // a full pipe: a full pipe already holds a wake-up.
  if (!setFlags(wake_read.get()) || !setFlags(wake_write.get())) {
    return fail(Error::fromErrno("failed to set up the menu's wake pipe", errno));
  }
  return std::unique_ptr<ConsoleMenuBar>(
      new ConsoleMenuBar(in_fd, std::move(wake_read), std::move(wake_write), out, err));
}

ConsoleMenuBar::ConsoleMenuBar(int in_fd, Fd wake_read, Fd wake_write, std::ostream& out,
                               std::ostream& err)
    : in_fd_(in_fd),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      out_(out),
      err_(err),
      // A thread waiting for clicks means the menu is in use, even while
      // `on_ready` itself serves clicks and so never returns before one; and
      // a click held for an item's first waiter goes out as soon as the loop
      // hears of the waiter.
      clicks_([this] {
        menu_ready_ = true;
        wake(kWakeWaiter);
      }) {}

ConsoleMenuBar::~ConsoleMenuBar() = default;

void ConsoleMenuBar::wake(char what) const {
  [[maybe_unused]] ssize_t n = write(wake_write_.get(), &what, 1);
}

void ConsoleMenuBar::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  SignalRoute signals(wake_write_.get());
  std::thread ready;
  if (!clicks_.stopped()) {
    ready = std::thread([this, on_ready = std::move(on_ready)] {
      if (on_ready) on_ready();
      menu_ready_ = true;
      wake(kWakeReady);
    });
  }

  std::string pending;  // input not yet carried out
  bool reading = in_fd_ >= 0;
  // The item of a click that waits for the item's first waiter. Lines after
  // it wait too: a script's commands are carried out in order.
  std::optional<MenuItemId> held;
  char buf[4096];
  while (!clicks_.stopped()) {
    if (menu_ready_) {
      if (held && clicks_.waits(*held) > 0) {
        // Dropped only if that waiter left already, which takes a stop.
        clicks_.deliver(*held);
        held.reset();
      }
      size_t start = 0;
      while (!held && !clicks_.stopped()) {
        size_t nl = pending.find('\n', start);
        if (nl != std::string::npos) {
          held = command(std::string_view(pending).substr(start, nl - start));
          start = nl + 1;
        } else {
          // A last line without its newline still counts.
          if (!reading && start < pending.size()) {
            held = command(std::string_view(pending).substr(start));
            start = pending.size();
          }
          break;
        }
      }
      pending.erase(0, start);
      if (clicks_.stopped()) break;
    }

    // Input that cannot be carried out yet stays unread in the pipe.
    const bool want_input = reading && menu_ready_ && !held;
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {in_fd_, POLLIN, 0}};
    if (poll(fds, want_input ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on; spinning would be worse than
      // ending the loop, which is also what quit does.
      errorLine("menu: waiting for input failed: " + std::string(std::strerror(errno)));
      quit();
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n;
      bool signalled = false;
      while ((n = read(wake_read_.get(), buf, sizeof buf)) > 0) {
        signalled = signalled || std::find(buf, buf + n, kWakeSignal) != buf + n;
      }
      if (signalled) quit();
      continue;
    }
    if (!want_input || fds[1].revents == 0) continue;
    if ((fds[1].revents & POLLNVAL) != 0) {
      reading = false;  // no standard input at all reads as empty input
      continue;
    }
    ssize_t n = read(in_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      errorLine("menu: reading commands failed: " + std::string(std::strerror(errno)));
      reading = false;
      continue;
    }
    if (n == 0) {
      reading = false;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
  }

  if (ready.joinable()) ready.join();
  if (on_exit) on_exit();
}

void ConsoleMenuBar::quit() {
  if (clicks_.stop()) wake(kWakeQuit);
}

std::optional<MenuItemId> ConsoleMenuBar::command(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kClick = "click ";
  if (line == "menu") {
    std::string block = menuBlock();
    out_.write(block.data(), static_cast<std::streamsize>(block.size()));
    out_.flush();
  } else if (line == "quit") {
    return click("Quit");
  } else if (line.starts_with(kClick)) {
    return click(line.substr(kClick.size()));
  } else {
    errorLine("menu: unknown command " + quote(line) + "; use click TITLE, menu or quit");
  }
  return std::nullopt;
}

std::optional<MenuItemId> ConsoleMenuBar::click(std::string_view title) {
  std::optional<MenuItemId> target;
  std::string problem;
  {
    std::lock_guard lock(mu_);
    // Walk the shown part of the menu in order, looking for a clickable item.
    bool parent_matched = false;
    std::vector<MenuItemId> stack(top_.rbegin(), top_.rend());
    while (!stack.empty() && !target) {
      MenuItemId id = stack.back();
      stack.pop_back();
      const Item& item = items_[static_cast<size_t>(id)];
      if (item.kind == Kind::separator || item.hidden) continue;
      if (item.title == title) {
        if (item.children.empty()) {
          target = id;
        } else {
          parent_matched = true;
        }
      }
      stack.insert(stack.end(), item.children.rbegin(), item.children.rend());
    }
    if (!target) {
      problem = parent_matched
                    ? "menu: " + quote(title) + " opens a sub-menu; click one of its items"
                    : "menu: no shown item titled " + quote(title);
    }
  }
  if (!target) {
    errorLine(problem);
    return std::nullopt;
  }
  // Nobody has waited on the item yet: the menu code is still starting the
  // thread that serves it, so the click waits for it instead of being lost.
  if (clicks_.waits(*target) == 0) return target;
  // Nobody waiting now: the click is dropped, as the macOS menu bar drops it.
  clicks_.deliver(*target);
  return std::nullopt;
}

std::string ConsoleMenuBar::menuBlock() const {
  std::lock_guard lock(mu_);
  std::string block = "icon: " + std::string(icon_) + "\ntooltip: " + shown(tooltip_) + "\n";
  // (id, depth), in menu order.
  std::vector<std::pair<MenuItemId, size_t>> stack;
  for (auto it = top_.rbegin(); it != top_.rend(); ++it) stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    const Item& item = items_[static_cast<size_t>(id)];
    block.append(2 * depth, ' ');
    switch (item.kind) {
      case Kind::separator:
        block += "---";
        break;
      case Kind::checkbox:
        block += (item.checked ? "[x] " : "[ ] ") + shown(item.title);
        break;
      case Kind::plain:
        block += "- " + shown(item.title);
        break;
    }
    if (item.hidden) block += " (hidden)";
    block += '\n';
    for (auto it = item.children.rbegin(); it != item.children.rend(); ++it) {
      stack.emplace_back(*it, depth + 1);
    }
  }
  block += "end\n";
  return block;
}

void ConsoleMenuBar::errorLine(const std::string& text) {
  err_ << text << '\n';
  err_.flush();
}

void ConsoleMenuBar::setTitle(std::string title) {
  std::lock_guard lock(mu_);
  title_ = std::move(title);
}

void ConsoleMenuBar::setTooltip(std::string tooltip) {
  std::lock_guard lock(mu_);
  tooltip_ = std::move(tooltip);
}

void ConsoleMenuBar::setImage(std::string_view png) {
  std::string_view name = iconName(png);  // compares a few kilobytes: outside the lock
  std::lock_guard lock(mu_);
  icon_ = name;
}

MenuItemId ConsoleMenuBar::add(MenuItemId parent, Kind kind, std::string title, std::string tooltip,
                               bool checked) {
  std::lock_guard lock(mu_);
  if (parent >= 0 && find(parent) == nullptr) return -1;
  auto id = static_cast<MenuItemId>(items_.size());
  items_.push_back({kind, std::move(title), std::move(tooltip), checked, false, parent, {}});
  if (parent >= 0) {
    items_[static_cast<size_t>(parent)].children.push_back(id);
  } else {
    top_.push_back(id);
  }
  return id;
}

MenuItemId ConsoleMenuBar::addItem(std::string title, std::string tooltip) {
  return add(-1, Kind::plain, std::move(title), std::move(tooltip), false);
}

MenuItemId ConsoleMenuBar::addCheckbox(std::string title, std::string tooltip, bool checked) {
  return add(-1, Kind::checkbox, std::move(title), std::move(tooltip), checked);
}

MenuItemId ConsoleMenuBar::addSubItem(MenuItemId parent, std::string title, std::string tooltip) {
  if (parent < 0) return -1;
  return add(parent, Kind::plain, std::move(title), std::move(tooltip), false);
}

MenuItemId ConsoleMenuBar::addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                                          bool checked) {
  if (parent < 0) return -1;
  return add(parent, Kind::checkbox, std::move(title), std::move(tooltip), checked);
}

void ConsoleMenuBar::addSeparator() { add(-1, Kind::separator, {}, {}, false); }

ConsoleMenuBar::Item* ConsoleMenuBar::find(MenuItemId item) {
  if (item < 0 || static_cast<size_t>(item) >= items_.size()) return nullptr;
  Item& found = items_[static_cast<size_t>(item)];
  return found.kind == Kind::separator ? nullptr : &found;
}

void ConsoleMenuBar::setItemTitle(MenuItemId item, std::string title) {
  std::lock_guard lock(mu_);
  if (Item* found = find(item)) found->title = std::move(title);
}

void ConsoleMenuBar::check(MenuItemId item) {
  std::lock_guard lock(mu_);
  if (Item* found = find(item)) found->checked = true;
}

void ConsoleMenuBar::uncheck(MenuItemId item) {
  std::lock_guard lock(mu_);
  if (Item* found = find(item)) found->checked = false;
}

bool ConsoleMenuBar::checked(MenuItemId item) const {
  std::lock_guard lock(mu_);
  if (item < 0 || static_cast<size_t>(item) >= items_.size()) return false;
  return items_[static_cast<size_t>(item)].checked;
}

void ConsoleMenuBar::hide(MenuItemId item) {
  std::lock_guard lock(mu_);
  if (Item* found = find(item)) found->hidden = true;
}

void ConsoleMenuBar::show(MenuItemId item) {
  std::lock_guard lock(mu_);
  if (Item* found = find(item)) found->hidden = false;
}

std::optional<MenuItemId> ConsoleMenuBar::waitClick(std::span<const MenuItemId> items) {
  return clicks_.wait(items);
}

}  // namespace vaultmere
