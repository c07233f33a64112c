// The request queues: which events are ready, which one is picked, and the
// one-slot queues.
#include "request_queues.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vaultmere::testing {
namespace {

// Deadlines are given as poll, sync check, update check. A deadline equal to now already counts as
// due, as the t0 entry in the "timers" row shows. Ready events always come in one fixed order:
// poll, the requests, the two timers, then restart_poll last.
TEST(RequestQueuesTest, ReadyEventsAndThePick) {
  const auto t0 = LoopClock::now();
  const auto past = t0 - std::chrono::seconds(1);
  const auto future = t0 + std::chrono::hours(1);
  struct Case {
    const char* name;
    Deadlines deadlines;
    Slots slots;
    std::vector<Event> expected;
  };
  const Case cases[] = {
      {"nothing", {future, future, future}, {}, {}},
      {"poll tick", {past, future, future}, {}, {Event::poll}},
      {"timers", {future, past, t0}, {}, {Event::sync_check, Event::update_check}},
      {"requests",
       {future, future, future},
       {.restart_poll = true, .pull = true, .update = true, .manual_update_check = true, .change_dir = true},
       {Event::pull, Event::update, Event::manual_update_check, Event::change_dir, Event::restart_poll}},
      {"everything",
       {past, past, past},
       {.restart_poll = true, .pull = true, .update = true, .manual_update_check = true, .change_dir = true},
       {Event::poll, Event::pull, Event::update, Event::manual_update_check, Event::change_dir, Event::sync_check,
        Event::update_check, Event::restart_poll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadyEvents r = ready(t0, c.deadlines, c.slots);
    ASSERT_EQ(r.count, c.expected.size());
    // Every ready event is reachable by the draw, and nothing else is.
    for (std::size_t draw = 0; draw < r.count; ++draw) {
      EXPECT_EQ(pick(r, draw), c.expected[draw]);
      // A draw past the count picks the same event as draw modulo count, so any number a random
      // source returns lands on a ready event.
      EXPECT_EQ(pick(r, draw + r.count), c.expected[draw]);
    }
  }
}

// Repeated posts of one signal collapse into one queued request, so three rounds of clicks still
// leave exactly one of each.
TEST(RequestQueuesTest, EachQueueHoldsOneItemAndPostsNeverBlock) {
  RequestQueues q;
  for (int i = 0; i < 3; ++i) {  // e.g. clicks while a pull runs
    q.post(RequestQueues::Signal::pull);
    q.post(RequestQueues::Signal::manual_update_check);
    q.post(RequestQueues::Signal::update);
    q.post(RequestQueues::Signal::restart_poll);
  }
  q.postDir("/a");
  const auto far = LoopClock::now() + std::chrono::hours(1);
  const Deadlines waiting{far, far, far};
  std::vector<Event> taken;
  for (int i = 0; i < 5; ++i) {
    // A chooser that always answers 0 takes the first ready event each time, so five calls drain
    // the queue in the fixed order.
    auto t = q.next(waiting, [](std::size_t) { return std::size_t{0}; });
    ASSERT_TRUE(t.has_value());
    taken.push_back(t->event);
    if (t->event == Event::change_dir) {
      EXPECT_EQ(t->dir, "/a");
    }
  }
  EXPECT_EQ(taken, (std::vector<Event>{Event::pull, Event::update, Event::manual_update_check, Event::change_dir,
                                       Event::restart_poll}));
  // Nothing else is queued: with the poll tick due, it is the only choice.
  std::size_t choices = 0;
  // The chooser records how many events were ready. A count of 1 shows the five requests were
  // consumed, not merely skipped.
  auto t = q.next(Deadlines{LoopClock::now(), far, far}, [&](std::size_t n) {
    choices = n;
    return std::size_t{0};
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->event, Event::poll);
  EXPECT_EQ(choices, 1u);
  // After stop, next returns no value instead of waiting an hour for the deadlines in waiting.
  q.stop();
  EXPECT_FALSE(q.next(waiting, [](std::size_t) { return std::size_t{0}; }).has_value());
}

}  // namespace
}  // namespace vaultmere::testing
