#include "console_menubar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quit_signals.hpp"
#include "text.hpp"

namespace vaultmere {
namespace {

constexpr char kWakeQuit = 'q';
constexpr char kWakeReady = 'r';
constexpr char kWakeWaiter = 'w';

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
  // Non-blocking, so neither `quit` nor a new waiter can ever stall on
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
  QuitSignals signals([this] { quit(); });
  if (signals.failure()) {
    errorLine("menu: cannot watch for SIGINT and SIGTERM: " + signals.failure()->message());
  }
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
      // Only a wake-up: the loop looks at the state again.
      while (read(wake_read_.get(), buf, sizeof buf) > 0) {
      }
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
    std::string block = model().block();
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
  const auto found = model().shownItem(title);
  if (!found) {
    errorLine(found.error() == TitleMiss::parent
                  ? "menu: " + quote(title) + " opens a sub-menu; click one of its items"
                  : "menu: no shown item titled " + quote(title));
    return std::nullopt;
  }
  const MenuItemId target = *found;
  // Nobody has waited on the item yet: the menu code is still starting the
  // thread that serves it, so the click waits for it instead of being lost.
  if (clicks_.waits(target) == 0) return target;
  // Nobody waiting now: the click is dropped, as the macOS menu bar drops it.
  clicks_.deliver(target);
  return std::nullopt;
}

void ConsoleMenuBar::errorLine(const std::string& text) {
  err_ << text << '\n';
  err_.flush();
}

std::optional<MenuItemId> ConsoleMenuBar::waitClick(std::span<const MenuItemId> items) {
  return clicks_.wait(items);
}

}  // namespace vaultmere
