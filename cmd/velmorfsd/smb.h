#pragma once

// The SMB server of the daemon: the file service over the mounted volume,
// a share named after the display name, one account and password drawn
// afresh at each start, a listener on a loopback address and the task that
// serves it.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "crypto/suite.h"
#include "smb/listener.h"
#include "smb/server.h"
#include "smb/service/service.h"
#include "velmorfsd/line_writer.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

class SmbServer {
 public:
  // Wires change notification: the listener wakes the pending requests for
  // the changes the file service reports and, through the volume's reload
  // hook, for every change of the tree made elsewhere.
  SmbServer(std::shared_ptr<volume::Volume> vol, std::unique_ptr<smb::Service> service,
            std::unique_ptr<smb::Serveur> serveur, std::unique_ptr<smb::Ecouteur> ecouteur);
  ~SmbServer();
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  // Serves in a task of its own until Fermer or the end of `stop`; a
  // failure of serving is one line on `errors`. Fails when no thread can
  // be had for the task.
  [[nodiscard]] base::Error Servir(const base::Context& stop, LineWriter errors);
  // Closes the listener and its connections (whose files are closed on the
  // way), and waits for the serving task; later calls do nothing. The hooks
  // stay until the server goes, and only schedule nothing once closed.
  void Fermer();
  uint16_t Port() const { return ecouteur_->Port(); }

 private:
  std::shared_ptr<volume::Volume> vol_;
  std::unique_ptr<smb::Service> service_;
  std::unique_ptr<smb::Serveur> serveur_;
  std::unique_ptr<smb::Ecouteur> ecouteur_;
  base::TaskGroup task_;  // last: joined first
};

// The share name of a display name: a space becomes "-", ASCII letters,
// digits, "-" and "_" stay, everything else goes; at most 64 characters;
// "velmor" when nothing stays.
std::string assainirPartage(std::string_view nom);

// Starts the SMB server over `vol` on `adresse` ("serveur SMB: %w" when it
// cannot be built or cannot listen), serves it under `stop` in a task whose failure
// is a line on `errors`, and writes the share, the account, the port, the
// password and the mount command on `output`.
base::Result<std::unique_ptr<SmbServer>> demarrerSMB(
    const base::Context& stop, const std::string& adresse, std::shared_ptr<volume::Volume> vol,
    std::string_view nom, crypto::Random& alea, const LineWriter& output, const LineWriter& errors);

}  // namespace velmorfs::velmorfsd
