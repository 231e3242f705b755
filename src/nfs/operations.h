#pragma once

// The NFS file service over the mounted volume, and the one table of
// NFSv4.0 operations: number, trace name, handler (none: not served) and
// what the engine checks before the handler runs.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/suite.h"
#include "nfs/attributes.h"
#include "nfs/client_table.h"
#include "nfs/server.h"
#include "nfs/state.h"
#include "nfs/xdr.h"
#include "volume/volume.h"

namespace velmorfs::nfs {

inline constexpr uint64_t kRoot = 3;
// The longest name an operation takes, in bytes.
inline constexpr size_t kMaxName2 = 255;

// INVAL for an empty name, NAMETOOLONG above 255 bytes, BADNAME for "."
// and "..", else 0.
uint32_t checkName(std::string_view nom);

class Service {
 public:
  Service(std::shared_ptr<volume::Volume> vol, crypto::Random& alea);

  // Puts every served operation of the table into the server, bound to
  // this service (which must outlive the server's use).
  void Enregistrer(Serveur& serveur);

  // The operations, as the table binds them.
  uint32_t putrootfh(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t putfh(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t getfh(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t savefh(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t restorefh(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t lookup(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t lookupp(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t access(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t getattr(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t secinfo(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t readdir(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t create(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t remove(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t rename(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t setclientid(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t setclientidConfirm(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t renew(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t open(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t openConfirm(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t closeOp(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t read(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t write(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t commit(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t setattr(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t lock(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t lockt(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t locku(Contexte& c, Lecteur& l, Ecrivain& e);
  uint32_t releaseLockowner(Contexte& c, Lecteur& l, Ecrivain& e);

  // The state, for tests that look at it (take its mu).
  registreEtat& Etat() { return etat_; }

 private:
  // Writes the entry's attributes, its NodeID as its handle; a failed
  // inode read gives its status and writes nothing.
  uint32_t attributsEntree(Contexte& c, uint64_t nodeID, const Masque& request, Ecrivain& e);
  // change_info4 of a directory: false, the counter read before the
  // change, the counter read now (or the first plus 1 when unreadable).
  void ecrireChangeInfoDe(Contexte& c, uint64_t dir, const inode::Inode& avant, Ecrivain& e);

  // 8 random bytes, big-endian; never 0.
  uint64_t nouveauClientID();

  struct resolution {
    uint64_t nodeID = 0;
    bool created = false;
    uint32_t status = 0;
  };
  // The name in the directory, created when asked and absent.
  resolution resoudreOuCreer(Contexte& c, uint64_t dir, const std::string& nom, bool creation,
                             uint32_t mode);
  // 0 when the stateid allows this access (bit 1 read, 2 write) to the file.
  uint32_t verifierAcces(uint64_t nodeID, uint32_t bit, const Stateid& s);
  // The context carrying the write epoch of the stateid's open of the file.
  base::Context avecEpoque(const base::Context& ctx, uint64_t nodeID, const Stateid& s);
  // OPEN's creation attributes: all of them on a file it created, only a
  // size of 0 on one that was there; those applied go into `poses`.
  uint32_t applyCreation(Contexte& c, uint64_t id, bool created, const GivenAttributes& a,
                         Masque& poses);
  // The status of a failed WRITE: ISDIR for a directory.
  uint32_t writeStatus(Contexte& c, const base::Error& err);
  // SETATTR's work: the attributes set go into `poses`.
  uint32_t applyAttributes(Contexte& c, Lecteur& l, Masque& poses);

  std::shared_ptr<volume::Volume> vol_;
  crypto::Random& alea_;
  ClientTable clients_;
  registreEtat etat_;
  std::array<uint8_t, 8> verificateurEcriture_{};
};

std::unique_ptr<Service> NouveauService(std::shared_ptr<volume::Volume> vol, crypto::Random& alea);

// The trace name of an operation: "ACCESS", ... or "opN".
std::string DescriptionOperation(uint32_t number);

}  // namespace velmorfs::nfs
