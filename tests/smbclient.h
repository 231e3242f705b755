#pragma once

// smbclient run against a daemon's SMB server: signing required, NTLM only,
// SMB 2.1, the account in a 0600 authentication file.

#include <cstdint>
#include <memory>
#include <string>

#include "testing/child_process.h"

namespace velmorfs::e2e {

struct SmbAccount {
  std::string user;
  std::string secret;
  uint16_t port = 0;
};

struct SmbOutput {
  std::string text;  // standard output and error together
  int status = -1;
};

// Runs `commands` (smbclient's -c) on //127.0.0.1/<share>, in the folder
// `dossier` (local files of get and put are relative to it).
SmbOutput smbclient(const SmbAccount& count, const std::string& share, const std::string& commands,
                    const std::string& folder);
// The same with smbclient's own options in place of -c (such as
// "-D folder -Tx archive.tar"), passed to the shell as they are.
SmbOutput smbclientOptions(const SmbAccount& count, const std::string& share,
                           const std::string& options, const std::string& folder);

// Starts smbclient running `commands` without waiting for it, its output
// line by line (a line as soon as it is written), its errors in
// `dossier`/smbclient.err.
std::unique_ptr<testing::ChildProcess> launchSmbclient(const SmbAccount& count,
                                                       const std::string& share,
                                                       const std::string& commands,
                                                       const std::string& folder);

}  // namespace velmorfs::e2e
