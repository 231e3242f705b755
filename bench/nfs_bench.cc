// What the NFS server costs over the volume it serves: a 1 GiB file
// written in 64 KiB WRITE calls (UNSTABLE, then one COMMIT) and read back
// in 64 KiB READ calls, through the test client on one TCP connection to a
// listener in this process, beside the same calls made to the volume's own
// WriteAt and ReadAt on one thread (then one durability point). The two
// alternate, each pass on a new container on the local directory store.
// Goal: NFS adds under 15% to the volume's time.
//
//   velmorfs_bench_nfs [passes=3] [MiB=1024]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "common.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"
#include "inode/inode.h"
#include "nfs/client.h"
#include "nfs/listener.h"
#include "nfs/operations.h"
#include "testing/volume/volume_fixture.h"
#include "volume/volume.h"
#include "volume/write_epochs.h"

namespace {

namespace base = velmorfs::base;
namespace bench = velmorfs::bench;
namespace client = velmorfs::nfs::client;
namespace crypto = velmorfs::crypto;
namespace nfs = velmorfs::nfs;
namespace volume = velmorfs::volume;
using base::Bytes;
using bench::Check;
using SteadyClock = std::chrono::steady_clock;

// Each pass builds a fresh mounted container, moves the same random content through one of two
// paths, and returns its write and read times in seconds. One path calls the volume directly; the
// other starts a server, a listener and a client around the volume and tears them down before
// returning. Both keep setup outside the timers, count the durability step as writing, and compare
// the data read with the content inside the read timer, so that cost falls on both sides. The main
// function gathers the times per side and compares their medians.
constexpr size_t kCallSize = 64 << 10;

// The tests' formatted container on the local store, on the system clock,
// mounted, with one empty file.
class MountedContainer {
 public:
  MountedContainer() : vol(fixture_.Mount()) {
    auto n = vol->Create(ctx, velmorfs::inode::kRootNodeID, "fichier");
    Check(n.has_value(), "Create");
    file = *n;
    // Settles the file's creation here, before a caller starts its timer.
    Check(vol->RendreDurable(ctx), "RendreDurable");
  }
  ~MountedContainer() { (void)vol->Close(ctx); }

 private:
  // Declared ahead of vol because members are initialised in declaration order and vol is mounted
  // from it; it is also destroyed after vol.
  velmorfs::testing::VolumeFixture fixture_{
      {.store = velmorfs::testing::StoreKind::kLocal, .manualClock = false}};

 public:
  const base::Context ctx = base::Background();
  crypto::sysrand::Source random;
  std::shared_ptr<volume::Volume> vol;
  uint64_t file = 0;
};

struct Time {
  double writeTime = 0, readTime = 0;
};

double since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

Time direct(const Bytes& content) {
  MountedContainer c;
  Time t;
  // The writes and the durability point carry the file's write epoch in this context; the reads
  // below use the plain one.
  const base::Context d = volume::AvecEpoque(c.ctx, c.file, c.vol->EpoqueEcriture(c.file));
  auto start = SteadyClock::now();
  // The content is a whole number of MiB, so every slice is a full 64 KiB: 1024 MiB makes 16,384
  // calls.
  for (size_t o = 0; o < content.size(); o += kCallSize) {
    const volume::IoCount w =
        c.vol->WriteAt(d, c.file, base::ByteView(content).subspan(o, kCallSize), o);
    Check(w.Err, "WriteAt");
  }
  Check(c.vol->RendreDurable(d), "RendreDurable");
  t.writeTime = since(start);
  Bytes buffer(kCallSize);
  start = SteadyClock::now();
  for (size_t o = 0; o < content.size(); o += kCallSize) {
    const volume::IoCount r = c.vol->ReadAt(c.ctx, c.file, buffer, o);
    Check(r.Err, "ReadAt");
    // The length is tested before the bytes, so a short read fails the check.
    Check(r.N == kCallSize && std::memcmp(buffer.data(), content.data() + o, kCallSize) == 0,
          "contenu relu");
  }
  t.readTime = since(start);
  return t;
}

Time perNFS(const Bytes& content) {
  MountedContainer c;
  nfs::Service service(c.vol, c.random);
  auto server = std::make_shared<nfs::Serveur>();
  service.Enregistrer(*server);
  // Port 0 lets the system pick a free port, which the client then learns from Port().
  auto listen = nfs::Ecouteur::Ecouter("127.0.0.1:0", server,
                                       [](const nfs::PeerEndpoint&) { return base::Error(); });
  Check(listen ? base::Error() : listen.error(), "Ecouter");
  base::TaskGroup tasks;
  // Serving runs as a task so this thread can act as the client. The stop token is ignored, and
  // the lambda holds references to locals, so the task must end before they go out of scope.
  Check(tasks.Go([&](std::stop_token) { (void)(*listen)->Servir(c.ctx); }), "Go");
  auto cli = client::Client::Dial(c.ctx, fmt::format("127.0.0.1:{}", (*listen)->Port()), false);
  Check(cli ? base::Error() : cli.error(), "Dial");
  auto id = (*cli)->EstablishClient(c.ctx, "bench", {1, 2, 3, 4, 5, 6, 7, 8});
  Check(id ? base::Error() : id.error(), "EtablirClient");
  client::OpenOwner p{*id, "bench", 1};
  auto o = (*cli)->OpenFile(c.ctx, p, velmorfs::inode::kRootNodeID, "fichier", 3);
  Check(o ? base::Error() : o.error(), "OPEN");

  Time t;
  auto start = SteadyClock::now();
  auto w = (*cli)->Ecrire(c.ctx, *o, 0, content, 0, kCallSize);
  Check(w ? base::Error() : w.error(), "WRITE");
  // The commit stays inside the write timer, matching RendreDurable in the direct path.
  auto v = (*cli)->Validate(c.ctx, o->nodeID);
  Check(v ? base::Error() : v.error(), "COMMIT");
  t.writeTime = since(start);
  start = SteadyClock::now();
  for (size_t off = 0; off < content.size(); off += kCallSize) {
    auto r = (*cli)->Execute(c.ctx,
                             client::Compound().PutFH(o->nodeID).Read(o->stateid, off, kCallSize));
    Check(r ? base::Error() : r.error(), "READ");
    // READ is the last operation of the compound, so its result is the last one.
    const client::OpResult& readBack = r->results.back();
    Check(r->status == 0 && readBack.donnees.size() == kCallSize &&
              std::memcmp(readBack.donnees.data(), content.data() + off, kCallSize) == 0,
          "contenu relu");
  }
  t.readTime = since(start);
  // The client goes first, then the listener is closed, and only then does Wait join the serving
  // task.
  cli->reset();
  (*listen)->Fermer();
  tasks.Wait();
  return t;
}

void summarise(const char* what, std::vector<double> v, double bytes) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper middle value: four passes give index 2, the third
  // smallest.
  const double median = v[v.size() / 2];
  fmt::print(
      "  {:<18} min {:7.2f} s  mediane {:7.2f} s  max {:7.2f} s  ({:.0f} MB/s a la mediane)\n",
      what, v.front(), median, v.back(), bytes / median / 1e6);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t mio = argc > 2 ? size_t(std::atoll(argv[2])) : 1024;
  // At least one pass is needed, since the summaries index into the vectors; text that atoi reads
  // as 0 stops here too.
  Check(passes > 0 && mio > 0, "arguments");
  const Bytes content = bench::RandomBytes(mio << 20);
  std::vector<double> volumeWrite, volumeRead, nfsWrite, nfsRead;
  for (int i = 0; i < passes; ++i) {
    // Alternate which side goes first, so that neither always finds the
    // disk's caches warm.
    for (int side = 0; side < 2; ++side) {
      // Pass 0 runs the volume then NFS, pass 1 NFS then the volume, and so on.
      if ((side + i) % 2 == 0) {
        const Time t = direct(content);
        volumeWrite.push_back(t.writeTime);
        volumeRead.push_back(t.readTime);
      } else {
        const Time t = perNFS(content);
        nfsWrite.push_back(t.writeTime);
        nfsRead.push_back(t.readTime);
      }
    }
  }
  const double bytes = double(content.size());
  fmt::print("{} MiB en appels de 64 KiB, {} passes\n", mio, passes);
  summarise("ecriture volume", volumeWrite, bytes);
  summarise("ecriture NFS", nfsWrite, bytes);
  summarise("lecture volume", volumeRead, bytes);
  summarise("lecture NFS", nfsRead, bytes);
  // Write and read medians are added per side before dividing: 3.2 s over NFS against 2.8 s direct
  // gives 0.143, printed as +14.3 %.
  const double overhead =
      (median(nfsWrite) + median(nfsRead)) / (median(volumeWrite) + median(volumeRead)) - 1;
  fmt::print("surcout NFS (medianes, ecriture + lecture): {:+.1f} % (objectif < 15 %)\n",
             overhead * 100);
  return 0;
}
