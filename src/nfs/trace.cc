/*
 * Holds the process-wide trace switch in a function-local static, which the first call initialises
 * from the environment, even when that call is SetTrace.
 */
#include "nfs/trace.h"

#include <atomic>
#include <cstdlib>

namespace velmorfs::nfs {

namespace {
std::atomic<bool>& traceSwitch() {
  static std::atomic<bool> active = [] {
    const char* v = std::getenv("VELMORFS_NFS_LOG");
    return v != nullptr && *v != '\0';
  }();
  return active;
}
}  // namespace

// Relaxed order is enough: the flag publishes no other data.
bool TraceActive() { return traceSwitch().load(std::memory_order_relaxed); }
void SetTrace(bool active) { traceSwitch().store(active, std::memory_order_relaxed); }

}  // namespace velmorfs::nfs
