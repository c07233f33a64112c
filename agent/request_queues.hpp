// The watch loop's one-slot request queues, and the choice of the next event.
//
// Posting never waits, except a folder change while another one still waits.
// Which events are ready and which one is served are pure functions, so the
// rule "no kind of event is preferred" is tested without threads.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace vaultmere {

// `manual_update_check` is "Check for updates" from the menu; `update_check`
// the scheduled one. `restart_poll` wakes the loop so that its next pass starts
// a fresh poll timer (a changed interval, a pause) and serves nothing else.
enum class Event {
  poll,
  pull,
  update,
  manual_update_check,
  change_dir,
  sync_check,
  update_check,
  restart_poll
};

using LoopClock = std::chrono::steady_clock;

// When the three timers fire.
struct Deadlines {
  LoopClock::time_point poll;
  LoopClock::time_point sync_check;
  LoopClock::time_point update_check;
};

// Which queues hold an item.
struct Slots {
  bool restart_poll = false;
  bool pull = false;
  bool update = false;
  bool manual_update_check = false;
  bool change_dir = false;
};

// The events ready at `now`, in a fixed order.
struct ReadyEvents {
  std::array<Event, 8> events{};
  std::size_t count = 0;
  [[nodiscard]] bool empty() const { return count == 0; }
};
[[nodiscard]] ReadyEvents ready(LoopClock::time_point now, const Deadlines& deadlines,
                                const Slots& slots);
// The ready event that a uniformly drawn number selects; `ready` must not be
// empty. Whatever is not picked stays ready for a later pass.
[[nodiscard]] Event pick(const ReadyEvents& ready, std::size_t draw);

class RequestQueues {
 public:
  enum class Signal { restart_poll, pull, update, manual_update_check };

  // Puts a signal in its queue unless one already waits there.
  void post(Signal signal);
  // Puts a folder in its queue; blocks while another folder still waits.
  // Returns at once after `stop`.
  void postDir(std::string path);
  // Makes `next` give nothing from now on and releases a blocked `postDir`.
  void stop();

  struct Taken {
    Event event;
    std::string dir;  // with change_dir
  };
  // Waits until an event is ready and takes it out of its queue (a timer
  // event is only reported: the caller restarts its timer). `draw` is called
  // once per choice, with the number of ready events. Nothing once stopped.
  template <typename Draw>
  std::optional<Taken> next(const Deadlines& deadlines, Draw&& draw);

 private:
  std::optional<Taken> takeLocked(Event event);
  Slots slotsLocked() const;
  void wait(std::unique_lock<std::mutex>& lock, LoopClock::time_point until);

  // Guards everything below; never held together with another lock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool restart_poll_ = false;
  bool pull_ = false;
  bool update_ = false;
  bool manual_update_check_ = false;
  std::optional<std::string> dir_;
};

template <typename Draw>
std::optional<RequestQueues::Taken> RequestQueues::next(const Deadlines& deadlines, Draw&& draw) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_) return std::nullopt;
    const ReadyEvents now_ready = ready(LoopClock::now(), deadlines, slotsLocked());
    if (!now_ready.empty()) {
      std::optional<Taken> taken = takeLocked(pick(now_ready, draw(now_ready.count)));
      lock.unlock();
      if (taken->event == Event::change_dir) cv_.notify_all();  // a blocked postDir may go on
      return taken;
    }
    wait(lock, std::min({deadlines.poll, deadlines.sync_check, deadlines.update_check}));
  }
}

}  // namespace vaultmere
