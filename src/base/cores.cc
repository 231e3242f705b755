/*
 * Counts the CPUs in the affinity mask, falling back to hardware_concurrency, whose possible 0 is
 * raised to 1.
 */
#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace velmorfs::base {

size_t UsableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int n = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  return std::max<size_t>(n > 0 ? static_cast<size_t>(n) : std::thread::hardware_concurrency(), 1);
}

}  // namespace velmorfs::base
