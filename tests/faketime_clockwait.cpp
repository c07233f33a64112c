// Preloaded beside libfaketime into an agent whose clocks a test speeds up.
//
// libfaketime speeds up the clocks and the timed waits it knows, among them
// `pthread_cond_timedwait`, but not `pthread_cond_clockwait`, which is what
// `std::condition_variable` uses for a wait on `steady_clock`: handed an
// absolute deadline on the faked monotonic clock, the kernel waits for the
// real one to get there, far longer than the wait was meant to take. This
// carries such a wait over to the wall clock that libfaketime does speed up:
// the same time left, read on the faked clocks, as a `pthread_cond_timedwait`
// deadline. A spurious early wake-up is allowed to every condition-variable
// wait, and callers check their clock again.
#include <pthread.h>
#include <time.h>

namespace {

constexpr long long kNanos = 1'000'000'000LL;

long long nanos(const timespec& t) { return t.tv_sec * kNanos + t.tv_nsec; }

}  // namespace

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      clockid_t clock, const timespec* abstime) {
  timespec on_clock{};
  timespec wall{};
  // Through libfaketime: both read the faked clocks.
  clock_gettime(clock, &on_clock);
  clock_gettime(CLOCK_REALTIME, &wall);
  const long long deadline = nanos(wall) + (nanos(*abstime) - nanos(on_clock));
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline / kNanos);
  until.tv_nsec = static_cast<long>(deadline % kNanos);
  if (until.tv_nsec < 0) {
    until.tv_nsec += kNanos;
    --until.tv_sec;
  }
  // A condition variable made without attributes, as std::condition_variable
  // makes it, times its waits on the wall clock.
  return pthread_cond_timedwait(cond, mutex, &until);
}
