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
  // Non-blocking, so neither `quit` nor the signal handler can ever stall on
  // a full pipe: a full pipe already holds a wake-up.
  if (!setFlags(fds[0]) || !setFlags(fds[1])) {
    int saved = errno;
    close(fds[0]);
    close(fds[1]);
    return fail(Error::fromErrno("failed to set up the menu's wake pipe", saved));
  }
  return std::unique_ptr<ConsoleMenuBar>(new ConsoleMenuBar(in_fd, fds[0], fds[1], out, err));
}

ConsoleMenuBar::ConsoleMenuBar(int in_fd, int wake_read, int wake_write, std::ostream& out,
                               std::ostream& err)
    : in_fd_(in_fd), wake_read_(wake_read), wake_write_(wake_write), out_(out), err_(err) {}

ConsoleMenuBar::~ConsoleMenuBar() {
  close(wake_read_);
  close(wake_write_);
}

bool ConsoleMenuBar::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ConsoleMenuBar::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  SignalRoute signals(wake_write_);
  std::thread ready;
  if (on_ready && !stopped()) ready = std::thread(std::move(on_ready));

  std::string pending;  // input after the last complete line
  bool reading = in_fd_ >= 0;
  char buf[4096];
  while (!stopped()) {
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {in_fd_, POLLIN, 0}};
    if (poll(fds, reading ? 2 : 1, -1) < 0) {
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
      while ((n = read(wake_read_, buf, sizeof buf)) > 0) {
        signalled = signalled || std::find(buf, buf + n, kWakeSignal) != buf + n;
      }
      if (signalled) quit();
      continue;
    }
    if (!reading || fds[1].revents == 0) continue;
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
      // A last line without its newline still counts.
      if (!pending.empty()) command(pending);
      pending.clear();
      reading = false;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (stopped()) break;
      command(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }

  if (ready.joinable()) ready.join();
  if (on_exit) on_exit();
}

void ConsoleMenuBar::quit() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  clicked_cv_.notify_all();
  char byte = kWakeQuit;
  [[maybe_unused]] ssize_t n = write(wake_write_, &byte, 1);
}

void ConsoleMenuBar::command(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kClick = "click ";
  if (line == "menu") {
    std::string block = menuBlock();
    out_.write(block.data(), static_cast<std::streamsize>(block.size()));
    out_.flush();
  } else if (line == "quit") {
    click("Quit");
  } else if (line.starts_with(kClick)) {
    click(line.substr(kClick.size()));
  } else {
    errorLine("menu: unknown command " + quote(line) + "; use click TITLE, menu or quit");
  }
}

void ConsoleMenuBar::click(std::string_view title) {
  std::string problem;
  {
    std::lock_guard lock(mu_);
    // Walk the shown part of the menu in order, looking for a clickable item.
    std::optional<MenuItemId> target;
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
    if (target) {
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        Waiter* waiter = *it;
        if (std::find(waiter->items.begin(), waiter->items.end(), *target) != waiter->items.end()) {
          waiter->clicked = *target;
          waiters_.erase(it);
          clicked_cv_.notify_all();
          break;
        }
      }
      // Nobody waiting: the click is dropped, as the macOS menu bar drops it.
      return;
    }
    problem = parent_matched ? "menu: " + quote(title) + " opens a sub-menu; click one of its items"
                             : "menu: no shown item titled " + quote(title);
  }
  errorLine(problem);
}

std::string ConsoleMenuBar::menuBlock() const {
  std::lock_guard lock(mu_);
  std::string block = "icon: " + std::string(icon_) + "\ntooltip: " + tooltip_ + "\n";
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
        block += (item.checked ? "[x] " : "[ ] ") + item.title;
        break;
      case Kind::plain:
        block += "- " + item.title;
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
  std::unique_lock lock(mu_);
  if (stopped_) return std::nullopt;
  Waiter waiter{items, std::nullopt};
  waiters_.push_back(&waiter);
  clicked_cv_.wait(lock, [&] { return waiter.clicked.has_value() || stopped_; });
  // A click handed over just before the stop still counts; otherwise leave
  // the queue so no later click is handed to a waiter that has gone.
  if (!waiter.clicked) waiters_.remove(&waiter);
  return waiter.clicked;
}

}  // namespace vaultmere
