#include "nfs/trace.h"

#include <atomic>
#include <cstdlib>

namespace velmorfs::nfs {

namespace {
std::atomic<bool>& interrupteur() {
  static std::atomic<bool> actif = [] {
    const char* v = std::getenv("VELMORFS_NFS_LOG");
    return v != nullptr && *v != '\0';
  }();
  return actif;
}
}  // namespace

bool TraceActive() { return interrupteur().load(std::memory_order_relaxed); }
void PoserTrace(bool active) { interrupteur().store(active, std::memory_order_relaxed); }

}  // namespace velmorfs::nfs
