#include "watch_loop.hpp"

#include "log.hpp"

namespace vaultmere {

namespace {

// `from` + `delta`, held at the clock's end instead of overflowing: a poll
// interval of centuries is a valid setting.
LoopClock::time_point later(LoopClock::time_point from, std::chrono::nanoseconds delta) {
  const auto room = LoopClock::time_point::max() - from;
  if (delta >= room) return LoopClock::time_point::max();
  return from + std::chrono::duration_cast<LoopClock::duration>(delta);
}

}  // namespace

WatchLoop::WatchLoop(RequestQueues& queues, LoopJobs& jobs, Periods periods)
    : queues_(queues), jobs_(jobs), periods_(periods), rng_(std::random_device{}()) {}

void WatchLoop::run() {
  runLogged("Start", [&] { jobs_.announce(); });
  runLogged("Scan", [&] { jobs_.scanIfActive(); });
  if (jobs_.twoWay()) queues_.post(RequestQueues::Signal::pull);
  runLogged("Update check", [&] { jobs_.checkForUpdate(); });

  const auto now = LoopClock::now();
  sync_due_ = later(now, periods_.sync_check);
  update_due_ = later(now, periods_.update_check);
  while (pass()) {
  }
}

bool WatchLoop::pass() {
  // A fresh poll timer on every pass: ticks never pile up, and the next scan
  // comes one full interval after whatever event was served.
  const Deadlines deadlines{later(LoopClock::now(), jobs_.currentInterval()), sync_due_,
                            update_due_};
  auto taken = queues_.next(deadlines, [this](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  });
  if (!taken) return false;
  serve(*taken);
  // A steady scan runs the same code every time, so giving memory back now
  // and then is enough to keep an idle agent small.
  if (LoopClock::now() - last_idle_ >= std::chrono::seconds(20)) {
    runLogged("Idle", [&] { jobs_.idle(); });
    last_idle_ = LoopClock::now();
  }
  return true;
}

void WatchLoop::serve(const RequestQueues::Taken& taken) {
  switch (taken.event) {
    case Event::poll:
      runLogged("Scan", [&] { jobs_.scanIfActive(); });
      break;
    case Event::pull:
      runLogged("Pull", [&] { jobs_.runPull(); });
      break;
    case Event::update:
      runLogged("Update", [&] { jobs_.runUpdate(); });
      break;
    case Event::manual_update_check:
      runLogged("Update check", [&] { jobs_.runManualCheck(); });
      break;
    case Event::change_dir:
      runLogged("Folder change", [&] {
        if (jobs_.applyDirChange(taken.dir)) jobs_.scanIfActive();
      });
      break;
    case Event::sync_check:
      runLogged("Sync check", [&] { jobs_.periodicSyncCheck(); });
      // Counted from the end of the run, so a slow check never queues another.
      sync_due_ = later(LoopClock::now(), periods_.sync_check);
      break;
    case Event::update_check:
      runLogged("Update check", [&] { jobs_.checkForUpdate(); });
      update_due_ = later(LoopClock::now(), periods_.update_check);
      break;
    case Event::restart_poll:
      // Nothing to run: the next pass starts its poll timer from now, with
      // the interval as it is now.
      break;
  }
}

}  // namespace vaultmere
