#pragma once

// A clock on the calling thread's own CPU time, for ratios of two alternating runs: on a shared
// machine the time a thread waits for a core says nothing of either side and would blur the ratio.

#include <chrono>
#include <ctime>

namespace tessaline_bench {

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};

}  // namespace tessaline_bench
