#include "quit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "os.hpp"

namespace vaultmere {
namespace {

constexpr char kSignalled = 's';
constexpr char kStop = 'x';

// The write end of the routing pipe, or -1. A signal handler can reach
// nothing but globals, so this one stays global; only `QuitSignals` changes it.
std::atomic<int> g_quit_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

extern "C" void onQuitSignal(int /*signo*/) {
  // Only async-signal-safe work here: one write(2); the route's thread does the rest.
  const int saved_errno = errno;
  const int fd = g_quit_fd.load();
  if (fd >= 0) {
    const char byte = kSignalled;
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  auto made = makeCloexecPipe();
  if (!made) {
    failure_ = std::move(made.error());
    return;
  }
  read_end_ = std::move(made->read_end);
  write_end_ = std::move(made->write_end);
  // The handler must never block on a full pipe: a full pipe already holds a wake-up.
  fcntl(write_end_.get(), F_SETFL, fcntl(write_end_.get(), F_GETFL) | O_NONBLOCK);
  int expected = -1;
  if (!g_quit_fd.compare_exchange_strong(expected, write_end_.get())) return;  // taken
  owner_ = true;
  thread_ = std::thread([this] {
    char byte = 0;
    ssize_t n;
    while ((n = read(read_end_.get(), &byte, 1)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || byte == kStop) return;
      if (on_signal_) on_signal_();
    }
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
}

QuitSignals::~QuitSignals() {
  if (!owner_) return;
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  g_quit_fd.store(-1);
  // Blocking is fine here: the thread drains the pipe, so the stop gets in.
  const int fd = write_end_.get();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const char stop = kStop;
  while (write(fd, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

}  // namespace vaultmere
