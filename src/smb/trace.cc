/*
 * Keeps two independent switches, each set from its environment variable when first asked for and
 * held in an atomic, so that threads read it without a lock; later changes to the environment have
 * no effect.
 */
#include "smb/trace.h"

#include <atomic>
#include <cstdlib>

namespace velmorfs::smb {

namespace {

// A variable set to an empty text counts as not set.
bool notEmpty(const char* nom) {
  const char* v = std::getenv(nom);
  return v != nullptr && *v != '\0';
}

std::atomic<bool>& protocol() {
  static std::atomic<bool> on{notEmpty("VELMORFS_SMB_LOG")};
  return on;
}

std::atomic<bool>& detail() {
  static std::atomic<bool> on{notEmpty("VELMORFS_SMB_DETAIL")};
  return on;
}

}  // namespace

bool TraceProtocol() { return protocol().load(std::memory_order_relaxed); }
bool TraceDetail() { return detail().load(std::memory_order_relaxed); }

void ForceTraces(bool p, bool d) {
  protocol().store(p, std::memory_order_relaxed);
  detail().store(d, std::memory_order_relaxed);
}

}  // namespace velmorfs::smb
