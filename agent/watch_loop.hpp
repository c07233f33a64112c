// The watch loop: its start-up steps, then for ever one event at a time, each
// served to its end before the next wait. The thread only waits and
// dispatches; the work is done by a `LoopJobs`, so a test can drive the loop
// with recording jobs, or call one job directly while no loop runs.
#pragma once

#include <chrono>
#include <random>
#include <string>

#include "loop_periods.hpp"
#include "request_queues.hpp"

namespace vaultmere {

// The work the loop dispatches. Every call comes from the loop's thread (or
// from a test standing in for it while no loop runs).
class LoopJobs {
 public:
  virtual ~LoopJobs() = default;
  // The start log line and the first status.
  virtual void announce() = 0;
  virtual void scanIfActive() = 0;
  [[nodiscard]] virtual bool twoWay() const = 0;
  virtual void runPull() = 0;
  virtual void runUpdate() = 0;
  virtual void runManualCheck() = 0;
  virtual void periodicSyncCheck() = 0;
  virtual void checkForUpdate() = 0;
  // Switches the saves folder; whether it did.
  virtual bool applyDirChange(const std::string& path) = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds currentInterval() const = 0;
  // Between jobs, when nothing runs.
  virtual void idle() = 0;
};

class WatchLoop {
 public:
  using Periods = LoopPeriods;

  // Both must outlive the loop.
  WatchLoop(RequestQueues& queues, LoopJobs& jobs, Periods periods);

  // The start-up steps, then passes until the queues are stopped.
  void run();

 private:
  // One pass: a fresh poll timer, the wait, the job. False once stopped.
  bool pass();
  void serve(const RequestQueues::Taken& taken);

  RequestQueues& queues_;
  LoopJobs& jobs_;
  const Periods periods_;
  std::minstd_rand rng_;
  LoopClock::time_point sync_due_{};
  LoopClock::time_point update_due_{};
  LoopClock::time_point last_idle_{};
};

}  // namespace vaultmere
