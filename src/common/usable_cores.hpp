#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vornek::common {

// The cores the calling thread may run on: its affinity mask, which taskset and a container's
// cpuset narrow for the whole process. The machine's count (std::thread::hardware_concurrency,
// which thread pools of the libraries take by default) would put threads beside each other on the
// same cores, where their spinning barriers wait for one another.
inline int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace vornek::common
