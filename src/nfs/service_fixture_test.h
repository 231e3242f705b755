#pragma once

// A mounted volume served by the NFS file service, and a test client that
// reaches it through RPC records in the same process: the client's own XDR
// in, the server's dispatch, the client's own decoder out.

#include <memory>

#include "nfs/client.h"
#include "nfs/operations.h"
#include "nfs/rpc.h"
#include "nfs/server.h"
#include "testing/fixed_random.h"
#include "testing/volume/volume_fixture.h"

namespace velmorfs::nfs {

class nfsFixture {
 public:
  explicit nfsFixture(testing::StoreKind m = testing::StoreKind::kLocal)
      : fixture({.store = m}), vol(fixture.Mount()), service(vol, random) {
    service.Enregistrer(server);
  }
  ~nfsFixture() { (void)vol->Close(fixture.ctx); }

  // Serves calls under `ctx` (the serving context) from now on.
  client::Client client(base::Context ctx) {
    return client::Client(
        [this, ctx](const base::Context&, base::ByteView rec) -> base::Result<base::Bytes> {
          VELMORFS_ASSIGN_OR_RETURN(Call a, DecoderAppel(rec));
          return server.ServirAppel(ctx, a);
        });
  }
  client::Client client() { return client(fixture.ctx); }

  testing::VolumeFixture fixture;
  std::shared_ptr<volume::Volume> vol;
  testing::FixedRandom random{5};
  Service service;
  Serveur server;
};

}  // namespace velmorfs::nfs
