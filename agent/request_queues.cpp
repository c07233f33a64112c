/*
 * Keeps the watch loop's one-slot queues behind one mutex and chooses what the loop serves next.
 * `ready` lists the timer and queue events ready now in a fixed order, and `pick` selects one of
 * them by a drawn number. `post` and `postDir` fill a slot and wake every waiter. `takeLocked`
 * empties the chosen slot, and it and `slotsLocked` expect `mu_` to be held by the caller.
 */
#include "request_queues.hpp"

#include <utility>

namespace vaultmere {

// A timer counts as ready once `now` reaches its deadline, equal included. Each of the eight
// events is added at most once, so the eight-entry array cannot overflow.
ReadyEvents ready(LoopClock::time_point now, const Deadlines& deadlines, const Slots& slots) {
  ReadyEvents r;
  auto add = [&r](bool is_ready, Event event) {
    if (is_ready) r.events[r.count++] = event;
  };
  add(now >= deadlines.poll, Event::poll);
  add(slots.pull, Event::pull);
  add(slots.update, Event::update);
  add(slots.manual_update_check, Event::manual_update_check);
  add(slots.change_dir, Event::change_dir);
  add(now >= deadlines.sync_check, Event::sync_check);
  add(now >= deadlines.update_check, Event::update_check);
  add(slots.restart_poll, Event::restart_poll);
  return r;
}

// With three ready events and a draw of 7, this serves `events[1]`.
Event pick(const ReadyEvents& ready, std::size_t draw) { return ready.events[draw % ready.count]; }

void RequestQueues::post(Signal signal) {
  {
    std::lock_guard lock(mu_);
    // `Signal` has four values, so whatever is not one of the first three is the manual update
    // check.
    bool& slot = signal == Signal::restart_poll ? restart_poll_
                 : signal == Signal::pull       ? pull_
                 : signal == Signal::update     ? update_
                                                : manual_update_check_;
    if (slot) return;  // the one already waiting absorbs this one
    slot = true;
  }
  cv_.notify_all();
}

void RequestQueues::postDir(std::string path) {
  {
    std::unique_lock lock(mu_);
    // Sleeps while a folder still waits; the wake comes from `next` taking it or from `stop`.
    cv_.wait(lock, [&] { return !dir_.has_value() || stop_; });
    if (stop_) return;
    dir_ = std::move(path);
  }
  cv_.notify_all();
}

void RequestQueues::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

Slots RequestQueues::slotsLocked() const {
  return Slots{.restart_poll = restart_poll_,
               .pull = pull_,
               .update = update_,
               .manual_update_check = manual_update_check_,
               .change_dir = dir_.has_value()};
}

// `change_dir` is only ready while `dir_` holds a value, so `*dir_` is set here. Timer events
// change no state.
std::optional<RequestQueues::Taken> RequestQueues::takeLocked(Event event) {
  Taken taken{event, {}};
  switch (event) {
    case Event::pull:
      pull_ = false;
      break;
    case Event::update:
      update_ = false;
      break;
    case Event::manual_update_check:
      manual_update_check_ = false;
      break;
    case Event::restart_poll:
      restart_poll_ = false;
      break;
    case Event::change_dir:
      taken.dir = std::move(*dir_);
      dir_.reset();
      break;
    case Event::poll:
    case Event::sync_check:
    case Event::update_check:
      break;
  }
  return taken;
}

// A notify or a spurious wake can return before `until`; the loop in `next` checks again either
// way.
void RequestQueues::wait(std::unique_lock<std::mutex>& lock, LoopClock::time_point until) {
  cv_.wait_until(lock, until);
}

}  // namespace vaultmere
