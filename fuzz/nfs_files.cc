// The NFS operations on file contents (OPEN, OPEN_CONFIRM, CLOSE, READ,
// WRITE, COMMIT, SETATTR, with PUTROOTFH, LOOKUP and GETFH to reach
// files) as one COMPOUND against a fresh volume on the in-memory store,
// holding a confirmed client and a file "f" of 10 bytes. The reply must
// read back whole, result by result.

#include <memory>
#include <vector>

#include "fuzz.h"
#include "nfs/attributes.h"
#include "nfs/filehandle.h"
#include "nfs/operations.h"
#include "nfs/server.h"
#include "nfs/state.h"
#include "nfs/statuses.h"
#include "nfs/xdr.h"
#include "nfs_compound.h"
#include "testing/fixed_random.h"
#include "testing/volume/volume_fixture.h"

namespace velmorfs::fuzz {
namespace {

// A volume, service and server for one COMPOUND, prepared by calling the service's handlers
// directly. The declaration order of the members matters: the volume is mounted from volumes, and
// service takes both vol and random. The bound handlers refer to service, so a bench must stay
// where it was built.
struct FilesBench {
  FilesBench() : vol(volumes.Mount()), service(vol, random) {
    auto bind = [this](auto method) { return NfsBind(service, method); };
    const nfs::Requirements current{.Courant = true};
    server.Enregistrer(kOpPutrootfh, bind(&nfs::Service::putrootfh));
    server.Enregistrer(kOpLookup, bind(&nfs::Service::lookup), current);
    server.Enregistrer(kOpGetfh, bind(&nfs::Service::getfh), current);
    server.Enregistrer(kOpOpen, bind(&nfs::Service::open), current);
    server.Enregistrer(kOpOpenConfirm, bind(&nfs::Service::openConfirm), current);
    server.Enregistrer(kOpClose, bind(&nfs::Service::closeOp), current);
    server.Enregistrer(kOpRead, bind(&nfs::Service::read), current);
    server.Enregistrer(kOpWrite, bind(&nfs::Service::write), current);
    server.Enregistrer(kOpCommit, bind(&nfs::Service::commit), current);
    // SETATTR answers a bitmap even when it fails, hence BodyAlways; readFilesBody reads that
    // bitmap before it looks at the status. Courant is not asked for, and the
    // setattr-without-handle seed sends the operation with no handle set.
    server.Enregistrer(kOpSetattr, bind(&nfs::Service::setattr), {.BodyAlways = true});
    // A refused LOCKT may describe the conflicting lock. No operation registered here takes a
    // byte-range lock, so readFilesBody reads no body for a failed LOCKT.
    server.Enregistrer(kOpLockt, bind(&nfs::Service::lockt),
                       {.Courant = true, .BodyIfRefused = true});

    nfs::Contexte c(volumes.ctx);
    // The SETCLIENTID arguments in order: 8-byte verifier, client name, callback program, network
    // id, callback address, callback ident. The bytes are kept in a named buffer because the
    // writer is a temporary that ends with this statement, while the reader below still needs
    // them.
    const base::Bytes id = NfsArgs([](nfs::Ecrivain& e) {
                             e.Opaque(base::Bytes(8, 1));
                             e.Chaine("fuzz");
                             e.Uint32(1);
                             e.Chaine("tcp");
                             e.Chaine("127.0.0.1.8.1");
                             e.Uint32(1);
                           }).Octets();
    nfs::Lecteur l(id);
    nfs::Ecrivain r;
    VELMORFS_FUZZ_CHECK(service.setclientid(c, l, r) == nfs::NFS4_OK);
    // SETCLIENTID answers a client id and an 8-byte verifier, which is just what
    // SETCLIENTID_CONFIRM takes, so the reply is fed back as it stands.
    const base::Bytes confirmation = r.Octets();
    nfs::Lecteur lc(confirmation);
    nfs::Ecrivain empty;
    VELMORFS_FUZZ_CHECK(service.setclientidConfirm(c, lc, empty) == nfs::NFS4_OK);
    // lc has already been handed to the confirm handler, so a new reader starts again at the first
    // 8 bytes, the client id.
    nfs::Lecteur reread(confirmation);
    clientID = reread.Uint64();

    auto f = vol->Create(volumes.ctx, nfs::kRoot, "f");
    VELMORFS_FUZZ_CHECK(f.has_value());
    VELMORFS_FUZZ_CHECK(!vol->WriteAt(volumes.ctx, *f, base::Bytes(10, 0x61), 0).Err);
  }
  // The destructor body runs before members are destroyed, so the volume is closed while volumes
  // and its context still exist.
  ~FilesBench() { (void)vol->Close(volumes.ctx); }

  testing::VolumeFixture volumes;  // on the in-memory store
  std::shared_ptr<volume::Volume> vol;
  testing::FixedRandom random{1};
  nfs::Service service;
  nfs::Serveur server;
  uint64_t clientID = 0;
};

}  // namespace

std::vector<Seed> Seeds() {
  // A throwaway bench is built just to learn its client id. The seeds run later against other
  // benches, so they reach the confirmed client only as long as each new bench hands out the same
  // id.
  const uint64_t client = FilesBench().clientID;
  // The stateid is predicted, since a seed is fixed before its OPEN runs: sequence 1 of the first
  // open on a fresh service.
  const nfs::Stateid openStateid{1, nfs::otherOf(1, 0)};
  const nfs::Stateid zeros{};
  const auto root = [] { return std::pair{kOpPutrootfh, nfs::Ecrivain()}; };
  // OPEN arguments: owner sequence 1, access 3 (read and write), deny 0, the owner, then 1 for
  // create and the create mode. Mode 2 is exclusive and carries an 8-byte verifier; otherwise
  // attributes follow, here an empty bitmap and an empty value list. The last 0 claims the file by
  // name.
  const auto open = [&](uint32_t mode, std::string_view name) {
    return NfsArgs([&](nfs::Ecrivain& e) {
      e.Uint32(1);
      e.Uint32(3);
      e.Uint32(0);
      e.Uint64(client);
      e.Chaine("o");
      e.Uint32(1);
      e.Uint32(mode);
      if (mode == 2) {
        e.Opaque(base::Bytes(8, 2));
      } else {
        e.Uint32(0);
        e.Uint32(0);
      }
      e.Uint32(0);
      e.Chaine(name);
    });
  };
  const auto setattr = [](const nfs::Stateid& s) {
    return NfsArgs([&](nfs::Ecrivain& e) {
      s.Ecrire(e);
      nfs::Masque m;
      m.Poser(nfs::kSize);
      m.Poser(nfs::kMode);
      m.Ecrire(e);
      nfs::Ecrivain v;
      // Values follow the order of their bits in the bitmap, size before mode, with no tags
      // between them: 8 bytes for size 3, then 4 for the mode, so 12 in all.
      v.Uint64(3);
      v.Uint32(0644);
      e.OpaqueVariable(v.Octets());
    });
  };
  return {
      {"open-write-read", NfsCompound({root(),
                                       {kOpOpen, open(0, "g")},
                                       {kOpGetfh, {}},
                                       {kOpWrite, NfsArgs([&](nfs::Ecrivain& e) {
                                          // Writes 7 bytes at offset 5 with stability 2, so a new
                                          // file "g" ends at byte 12. The READ that follows asks
                                          // for 100 bytes, more than the file holds, and the later
                                          // SETATTR cuts it to 3.
                                          openStateid.Ecrire(e);
                                          e.Uint64(5);
                                          e.Uint32(2);
                                          e.Chaine("donnees");
                                        })},
                                       {kOpRead, NfsArgs([&](nfs::Ecrivain& e) {
                                          openStateid.Ecrire(e);
                                          e.Uint64(0);
                                          e.Uint32(100);
                                        })},
                                       {kOpCommit, NfsArgs([](nfs::Ecrivain& e) {
                                          e.Uint64(0);
                                          e.Uint32(0);
                                        })},
                                       {kOpSetattr, setattr(openStateid)},
                                       {kOpOpenConfirm, NfsArgs([&](nfs::Ecrivain& e) {
                                          openStateid.Ecrire(e);
                                          e.Uint32(2);
                                        })},
                                       {kOpClose, NfsArgs([&](nfs::Ecrivain& e) {
                                          // The owner's sequence goes up with each request: 1 in
                                          // OPEN, 2 in OPEN_CONFIRM, 3 here. The stateid is at 2
                                          // because the confirmation advances it.
                                          e.Uint32(3);
                                          nfs::Stateid{2, openStateid.other}.Ecrire(e);
                                        })}})},
      {"exclusive", NfsCompound({root(), {kOpOpen, open(2, "f")}})},
      {"read-special", NfsCompound({root(),
                                    {kOpLookup, NfsArgs([](nfs::Ecrivain& e) { e.Chaine("f"); })},
                                    {kOpRead, NfsArgs([&](nfs::Ecrivain& e) {
                                       // The all-zero stateid is the anonymous one of NFS, used
                                       // without an open. Bytes 2 to 6 lie within the 10 bytes of
                                       // "f".
                                       zeros.Ecrire(e);
                                       e.Uint64(2);
                                       e.Uint32(5);
                                     })},
                                    {kOpSetattr, setattr(zeros)}})},
      {"setattr-without-handle", NfsCompound({{kOpSetattr, setattr(zeros)}})},
      // A directory has no bytes to lock; the file has.
      {"lockt", NfsCompound({root(), {kOpLockt, NfsArgs([](nfs::Ecrivain& e) {
                                        e.Uint32(1);
                                        e.Uint64(0);
                                        e.Uint64(10);
                                        e.Uint64(1);
                                        e.Chaine("m");
                                      })}})},
      {"lockt-file", NfsCompound({root(),
                                  {kOpLookup, NfsArgs([](nfs::Ecrivain& e) { e.Chaine("f"); })},
                                  {kOpLockt, NfsArgs([](nfs::Ecrivain& e) {
                                     e.Uint32(2);
                                     e.Uint64(0);
                                     // A length of all ones means up to the end of the file,
                                     // however far it grows.
                                     e.Uint64(~uint64_t{0});
                                     e.Uint64(1);
                                     e.Chaine("m");
                                   })}})},
  };
}

}  // namespace velmorfs::fuzz

namespace {

using namespace velmorfs;
using namespace velmorfs::fuzz;

// CheckNfsReply calls this for failed results too. It must consume exactly the body of each
// result: a byte too few or too many shifts every later read and ends in a failed check.
void readFilesBody(nfs::Lecteur& l, uint32_t op, uint32_t status) {
  if (op == kOpSetattr) {
    const std::optional<nfs::Masque> m = nfs::LireMasque(l);
    VELMORFS_FUZZ_CHECK(m.has_value());
    if (status != nfs::NFS4_OK) VELMORFS_FUZZ_CHECK(m->words.empty());
    return;
  }
  if (status != nfs::NFS4_OK) return;
  switch (op) {
    case kOpGetfh:
      VELMORFS_FUZZ_CHECK(nfs::LireFilehandle(l).second == nfs::NFS4_OK);
      break;
    case kOpOpen:
      (void)nfs::Stateid::Lire(l);
      (void)l.Bool();
      (void)l.Uint64();
      (void)l.Uint64();
      // The result flags; 2 asks the client to confirm the open, and no higher value is accepted.
      VELMORFS_FUZZ_CHECK(l.Uint32() <= 2);
      VELMORFS_FUZZ_CHECK(nfs::LireMasque(l).has_value());
      // Delegation type 0 means none was granted, so no further delegation fields follow.
      VELMORFS_FUZZ_CHECK(l.Uint32() == 0);
      break;
    case kOpOpenConfirm:
    case kOpClose:
      (void)nfs::Stateid::Lire(l);
      break;
    case kOpRead:
      (void)l.Bool();
      VELMORFS_FUZZ_CHECK(l.OpaqueVariable().size() <= 65536);
      break;
    case kOpWrite:
      (void)l.Uint32();
      // The level of stability reached, from 0 (unstable) to 2 (data and metadata on stable
      // storage), between the byte count and the 8-byte write verifier.
      VELMORFS_FUZZ_CHECK(l.Uint32() <= 2);
      (void)l.Opaque(8);
      break;
    case kOpCommit:
      (void)l.Opaque(8);
      break;
    // PUTROOTFH, LOOKUP and LOCKT succeed without a body. Bytes written after them by mistake
    // would be taken for the next result or left over at the end.
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built anew for each input, because operations change files, opens and clients; a failure can
  // then be replayed from its input alone. The input is the bare COMPOUND arguments, without an
  // RPC header.
  FilesBench bench;
  const base::Bytes r = bench.server.ServirCompound(bench.volumes.ctx, base::ByteView(data, size));
  CheckNfsReply(r, readFilesBody);
  return 0;
}
