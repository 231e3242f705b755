#include "smb/trace.h"

#include <atomic>
#include <cstdlib>

namespace velmorfs::smb {

namespace {

bool nonVide(const char* nom) {
  const char* v = std::getenv(nom);
  return v != nullptr && *v != '\0';
}

std::atomic<bool>& protocole() {
  static std::atomic<bool> on{nonVide("VELMORFS_SMB_LOG")};
  return on;
}

std::atomic<bool>& detail() {
  static std::atomic<bool> on{nonVide("VELMORFS_SMB_DETAIL")};
  return on;
}

}  // namespace

bool TraceProtocole() { return protocole().load(std::memory_order_relaxed); }
bool TraceDetail() { return detail().load(std::memory_order_relaxed); }

void ForcerTraces(bool p, bool d) {
  protocole().store(p, std::memory_order_relaxed);
  detail().store(d, std::memory_order_relaxed);
}

}  // namespace velmorfs::smb
