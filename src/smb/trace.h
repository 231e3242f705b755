#pragma once

// The SMB server's two trace switches, read once from the environment:
// VELMORFS_SMB_LOG (protocol) and VELMORFS_SMB_DETAIL (file service).

#include <fmt/format.h>

#include "base/log.h"

namespace velmorfs::smb {

bool TraceProtocol();
bool TraceDetail();
// For tests: sets both switches.
void ForceTraces(bool protocol, bool detail);

template <class... Args>
void tracer(fmt::format_string<Args...> format, Args&&... args) {
  if (TraceProtocol()) base::LogLine("[smb] " + fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void tracerDetail(fmt::format_string<Args...> format, Args&&... args) {
  if (TraceDetail()) base::LogLine("[smb] " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmorfs::smb
