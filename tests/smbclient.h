#pragma once

// smbclient run against a daemon's SMB server: signing required, NTLM only,
// SMB 2.1, the account in a 0600 authentication file.

#include <cstdint>
#include <memory>
#include <string>

#include "testing/child_process.h"

namespace velmorfs::e2e {

struct CompteSMB {
  std::string utilisateur;
  std::string secret;
  uint16_t port = 0;
};

struct SortieSMB {
  std::string texte;  // standard output and error together
  int statut = -1;
};

// Runs `commandes` (smbclient's -c) on //127.0.0.1/<partage>, in the folder
// `dossier` (local files of get and put are relative to it).
SortieSMB smbclient(const CompteSMB& compte, const std::string& partage,
                    const std::string& commandes, const std::string& dossier);
// The same with smbclient's own options in place of -c (such as
// "-D folder -Tx archive.tar"), passed to the shell as they are.
SortieSMB smbclientOptions(const CompteSMB& compte, const std::string& partage,
                           const std::string& options, const std::string& dossier);

// Starts smbclient running `commandes` without waiting for it, its output
// line by line (a line as soon as it is written), its errors in
// `dossier`/smbclient.err.
std::unique_ptr<testing::ChildProcess> lancerSmbclient(const CompteSMB& compte,
                                                       const std::string& partage,
                                                       const std::string& commandes,
                                                       const std::string& dossier);

}  // namespace velmorfs::e2e
