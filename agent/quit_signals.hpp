// SIGINT and SIGTERM as "Quit": the one route every menu-bar facility's run
// loop takes them by. A signal handler may do nothing but async-signal-safe
// work, so the handler only writes a byte to a pipe, and a thread of the
// route's own turns it into a call of `on_signal` (the facility's `quit`).
#pragma once

#include <signal.h>
#include <functional>
#include <optional>
#include <thread>

#include "error.hpp"
#include "files.hpp"

namespace vaultmere {

class QuitSignals {
 public:
  // Routes the two signals to `on_signal` for as long as the object lives.
  // Only one route in a process has them at a time: the first made; a later
  // one routes nothing until that one is gone.
  explicit QuitSignals(std::function<void()> on_signal);
  // Puts back the handlers that were there before and ends the thread.
  ~QuitSignals();

  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Why the signals could not be routed at all (no pipe); absent when they
  // are, or when another route has them.
  [[nodiscard]] const std::optional<Error>& failure() const { return failure_; }

 private:
  const std::function<void()> on_signal_;
  std::optional<Error> failure_;
  Fd read_end_;
  Fd write_end_;
  bool owner_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

}  // namespace vaultmere
