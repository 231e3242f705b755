#pragma once

// The NFS trace: "[nfs] " lines through the process logger while the
// switch is on. The switch is read once from VELMORFS_NFS_LOG (set and not
// empty); tests may set it.

#include <fmt/format.h>

#include <utility>

#include "base/log.h"

namespace velmorfs::nfs {

bool TraceActive();
void SetTrace(bool active);

template <class... Args>
void tracer(fmt::format_string<Args...> format, Args&&... args) {
  if (!TraceActive()) return;
  base::LogLine("[nfs] " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmorfs::nfs
