#pragma once

// The daemon's status lines of its NFS and SMB servers, read from its
// standard output with a time limit and checked as they go.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "smbclient.h"
#include "testing/child_process.h"

namespace velmorfs::e2e {

// A line may wait for the whole start-up (key channel, format, mount),
// which took over 10 s on a loaded 2-core machine under the sanitizers.
inline constexpr testing::Millis kLineLimit = std::chrono::seconds(60);

// The NFS server's three lines; gives the port (0 when they are wrong).
uint16_t linesNFS(testing::ChildProcess& p);

// The SMB server's six lines; gives the share and the account.
std::pair<std::string, SmbAccount> linesSMB(testing::ChildProcess& p);

}  // namespace velmorfs::e2e
