// The NFS state operations that never reach a volume (client records,
// OPEN_CONFIRM, CLOSE, LOCK, LOCKU and RELEASE_LOCKOWNER; LOCKT reads the
// file's type and runs in the harness of files) run as one COMPOUND
// against a fresh service holding one open of the root and one lock. The
// reply must read back whole, result by result, and the registry must keep
// its invariants.

#include <vector>

#include "base/context.h"
#include "fuzz.h"
#include "nfs/operations.h"
#include "nfs/server.h"
#include "nfs/state.h"
#include "nfs/statuses.h"
#include "nfs/xdr.h"
#include "nfs_compound.h"
#include "testing/fixed_random.h"

namespace velmorfs::fuzz {
namespace {

// StateBench files its owners under this id and the seeds send the same one, so both lead to the
// same owner keys.
constexpr uint64_t kClient = 0x0102030405060708;
// The file on which the bench plants its open and its lock. The seeds reach it through PUTROOTFH,
// so it has to stay the id of the root.
constexpr uint64_t kRoot = 3;

// The stateids of the open and the lock that StateBench plants, the first of each kind in a fresh
// registry. The second argument of otherOf is 0 for an open and 1 for a lock.
const nfs::Stateid kOpenStateid{1, nfs::otherOf(1, 0)};
const nfs::Stateid kLockStateid{1, nfs::otherOf(1, 1)};

// A service without a volume whose registry is filled by hand, so that a single COMPOUND can
// confirm, close, lock or unlock at once. random must be declared before service, which receives
// it, and the bound handlers refer to service, so a bench must not move.
struct StateBench {
  StateBench() : service(nullptr, random) {
    auto bind = [this](auto method) { return NfsBind(service, method); };
    const nfs::Requirements current{.Courant = true};
    // A refused LOCK describes the lock in its way, so its result has a body despite the error;
    // readStateBody reads it under NFS4ERR_DENIED.
    const nfs::Requirements described{.Courant = true, .BodyIfRefused = true};
    server.Enregistrer(kOpPutrootfh, bind(&nfs::Service::putrootfh));
    server.Enregistrer(kOpSetclientid, bind(&nfs::Service::setclientid));
    server.Enregistrer(kOpSetclientidConfirm, bind(&nfs::Service::setclientidConfirm));
    server.Enregistrer(kOpRenew, bind(&nfs::Service::renew));
    server.Enregistrer(kOpOpenConfirm, bind(&nfs::Service::openConfirm), current);
    server.Enregistrer(kOpClose, bind(&nfs::Service::closeOp), current);
    server.Enregistrer(kOpLock, bind(&nfs::Service::lock), described);
    server.Enregistrer(kOpLocku, bind(&nfs::Service::locku), current);
    server.Enregistrer(kOpReleaseLockowner, bind(&nfs::Service::releaseLockowner));

    nfs::registreEtat& r = service.Etat();
    // An owner is keyed by client id and name together, so "o" of another client would be another
    // owner.
    const std::string opener = nfs::clePropriétaire(kClient, base::AsBytes(std::string_view("o")));
    r.proprietaires[opener] = {};
    r.nouvelleOuverture(kRoot, opener, 3, 0, 0);
    const std::string other = nfs::clePropriétaire(kClient, base::AsBytes(std::string_view("x")));
    // The final check wants the owner of each lock to be present in proprietairesVerrous, so the
    // owner is entered along with its lock.
    r.proprietairesVerrous[other] = {};
    // Owner "x" holds bytes 0 to 10 exclusively. The denied seed runs into this range, while the
    // locks and existing-owner seeds stay clear of it.
    r.verrouiller(kRoot, other, 0, 10, true);
  }
  testing::FixedRandom random{1};
  nfs::Service service;
  nfs::Serveur server;
};

void writeStateid(nfs::Ecrivain& e, const nfs::Stateid& s) { s.Ecrire(e); }

}  // namespace

std::vector<Seed> Seeds() {
  const auto root = [] { return std::pair{kOpPutrootfh, nfs::Ecrivain()}; };
  const auto owner = [](nfs::Ecrivain& e, std::string_view name) {
    e.Uint64(kClient);
    e.Chaine(name);
  };
  return {
      {"locks",
       NfsCompound({root(),
                    {kOpLock, NfsArgs([&](nfs::Ecrivain& e) {
                       // A write lock (2), not a reclaim, on 10 bytes from 100. The true that
                       // follows announces a new lock owner, so the request also carries the
                       // open's sequence and stateid, then the lock sequence and the owner.
                       e.Uint32(2);
                       e.Bool(false);
                       e.Uint64(100);
                       e.Uint64(10);
                       e.Bool(true);
                       e.Uint32(1);
                       writeStateid(e, kOpenStateid);
                       e.Uint32(1);
                       owner(e, "l");
                     })},
                    {kOpLocku, NfsArgs([&](nfs::Ecrivain& e) {
                       e.Uint32(2);
                       e.Uint32(2);
                       // The bench already holds the first lock state, so the LOCK just before
                       // creates the second, hence otherOf(2, 1).
                       writeStateid(e, nfs::Stateid{1, nfs::otherOf(2, 1)});
                       e.Uint64(100);
                       e.Uint64(10);
                     })},
                    {kOpReleaseLockowner, NfsArgs([&](nfs::Ecrivain& e) { owner(e, "l"); })}})},
      {"denied", NfsCompound({root(), {kOpLock, NfsArgs([&](nfs::Ecrivain& e) {
                                         // Even a read lock (1) on byte 5 conflicts, since "x"
                                         // holds 0 to 10 exclusively.
                                         e.Uint32(1);
                                         e.Bool(false);
                                         e.Uint64(5);
                                         e.Uint64(1);
                                         e.Bool(true);
                                         e.Uint32(1);
                                         writeStateid(e, kOpenStateid);
                                         e.Uint32(1);
                                         owner(e, "l");
                                       })}})},
      {"existing-owner", NfsCompound({root(), {kOpLock, NfsArgs([&](nfs::Ecrivain& e) {
                                                 e.Uint32(2);
                                                 e.Bool(false);
                                                 e.Uint64(20);
                                                 e.Uint64(1);
                                                 // False means an existing lock owner: only the lock
                                                 // stateid and its sequence follow, with no open
                                                 // stateid or owner name. Byte 20 lies apart from 0
                                                 // to 10, so "x" would then hold two separate ranges
                                                 // on one file.
                                                 e.Bool(false);
                                                 writeStateid(e, kLockStateid);
                                                 e.Uint32(1);
                                               })}})},
      {"open", NfsCompound({root(),
                            {kOpOpenConfirm, NfsArgs([&](nfs::Ecrivain& e) {
                               writeStateid(e, kOpenStateid);
                               e.Uint32(1);
                             })},
                            {kOpClose, NfsArgs([&](nfs::Ecrivain& e) {
                               e.Uint32(2);
                               // Confirming the open moves its stateid from 1 to 2, and the
                               // owner's sequence likewise goes from 1 to 2.
                               writeStateid(e, nfs::Stateid{2, kOpenStateid.other});
                             })}})},
      {"clients", NfsCompound({{kOpSetclientid, NfsArgs([&](nfs::Ecrivain& e) {
                                  e.Opaque(base::Bytes(8, 1));
                                  e.Chaine("c");
                                  e.Uint32(1);
                                  e.Chaine("tcp");
                                  e.Chaine("127.0.0.1.8.1");
                                  e.Uint32(1);
                                })},
                               {kOpSetclientidConfirm, NfsArgs([&](nfs::Ecrivain& e) {
                                  // This client id and verifier are constants, not taken from the
                                  // SETCLIENTID reply, which is unknown when the seed is written.
                                  e.Uint64(kClient);
                                  e.Opaque(base::Bytes(8, 1));
                                })},
                               {kOpRenew, NfsArgs([&](nfs::Ecrivain& e) { e.Uint64(kClient); })}})},
  };
}

}  // namespace velmorfs::fuzz

namespace {

using namespace velmorfs;
using namespace velmorfs::fuzz;

// One result's body, as RFC 7530 lays it out.
void readStateBody(nfs::Lecteur& l, uint32_t op, uint32_t status) {
  // This comes before the general failure test because it is the one error with a body here:
  // offset, length, lock type, then the holder's client id and name.
  if (status == nfs::NFS4ERR_DENIED) {
    VELMORFS_FUZZ_CHECK(op == kOpLock);
    (void)l.Uint64();
    (void)l.Uint64();
    // The type is read first, then the client id, which must be 0 whoever holds the lock.
    VELMORFS_FUZZ_CHECK(l.Uint32() <= 2 && l.Uint64() == 0);
    // The planted holder's name "x" is a single byte, so a bare name would fail here: the owner
    // must be reported in a form of at least 8 bytes.
    VELMORFS_FUZZ_CHECK(l.OpaqueVariable().size() >= 8);
    return;
  }
  if (status != nfs::NFS4_OK) return;
  switch (op) {
    case kOpSetclientid:
      (void)l.Uint64();
      (void)l.Opaque(8);
      break;
    case kOpOpenConfirm:
    case kOpClose:
    case kOpLock:
    case kOpLocku:
      (void)nfs::Stateid::Lire(l);
      break;
    // The other operations succeed with a status alone. An unexpected body would be misread as the
    // next result or left over at the end.
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh registry for each input, so that locks and owners left by one input cannot affect the
  // next.
  StateBench bench;
  const base::Bytes r = bench.server.ServirCompound(base::Background(), base::ByteView(data, size));
  CheckNfsReply(r, readStateBody);

  nfs::registreEtat& state = bench.service.Etat();
  // The registry's maps are read directly here, not through a service operation, so its mutex is
  // held until the checks are done.
  std::scoped_lock lock(state.mu);
  for (const auto& [other, v] : state.verrous) {
    // Each lock state must carry the key it is filed under, and its owner must still exist:
    // releasing an owner may not leave a lock state pointing to it.
    VELMORFS_FUZZ_CHECK(v.cle == other && state.proprietairesVerrous.contains(v.proprietaire));
    // An owner's ranges on a file: non-empty, ascending, disjoint.
    for (size_t i = 0; i < v.lockRanges.size(); ++i) {
      VELMORFS_FUZZ_CHECK(v.lockRanges[i].debut < v.lockRanges[i].fin);
      // Ranges are half-open, so they may touch: 0 to 10 then 10 to 20 passes, but 0 to 10 then 5
      // to 15 fails because 10 is past 5.
      if (i > 0) VELMORFS_FUZZ_CHECK(v.lockRanges[i - 1].fin <= v.lockRanges[i].debut);
    }
  }
  // The limit holds for open owners and lock owners separately, and the one of each kind planted
  // by the bench counts towards it.
  VELMORFS_FUZZ_CHECK(state.proprietaires.size() <= nfs::registreEtat::kMaxOwners &&
                      state.proprietairesVerrous.size() <= nfs::registreEtat::kMaxOwners);
  return 0;
}
