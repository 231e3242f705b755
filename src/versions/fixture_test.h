#pragma once

// A formatted container on the in-memory store, mounted with a manual
// clock and, when asked, a scripted store history; helpers that publish
// versions and write superblocks straight into the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "commit/root_ref.h"
#include "crypto/suite.h"
#include "inode/table.h"
#include "keyring/provider.h"
#include "store/store.h"
#include "testing/fixed_random.h"
#include "testing/store/mem_store.h"
#include "testing/store/scripted_history.h"
#include "testing/store/superblocks.h"
#include "versions/catalog.h"
#include "volume/published_trees.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::versions {

inline constexpr uint64_t kGeneration = 1;
inline constexpr base::Duration kThirtyDays = std::chrono::hours(24 * 30);
inline constexpr uint64_t kRoot = inode::kRootNodeID;
inline constexpr uint64_t kBlock = 65536;  // a file block's bytes
// The 3rd of February 2026 at 16:05 UTC: 17:05 in the zone one hour east
// that the tests of restored names pin.
inline const base::TimePoint kFebruaryThird = base::TimePoint(std::chrono::seconds(1'770'134'700));
// Pseudonyms: this device's, and another device's.
inline const base::Bytes kMe = base::Bytes(32, 0x11);
inline const base::Bytes kOther = base::Bytes(32, 0x22);

struct VolumeSetup {
  bool history = false;         // a scripted store history
  base::Bytes me = kMe;         // the pseudonym the history gives as Moi
  bool journal = false;         // an intent journal: changes wait for a flush
  bool signer = false;          // superblocks signed by TestSignature
  bool namesContainer = false;  // the configuration names the container (quota reads)
};

// A stand-in for the device's signature: every byte of the signed bytes,
// in turn, folded into a signature of the suite's length.
inline base::Bytes TestSignature(base::ByteView signedBytes) {
  base::Bytes s(static_cast<size_t>(crypto::DefaultSuite().SignatureLen), 0x5A);
  for (size_t i = 0; i < signedBytes.size(); ++i)
    s[i % s.size()] ^= static_cast<uint8_t>(signedBytes[i] + i);
  return s;
}

class MountedVolume {
 public:
  explicit MountedVolume(VolumeSetup s = {})
      : history(s.history ? std::make_unique<testing::ScriptedHistory>(s.me) : nullptr),
        signer(s.signer),
        namesContainer(s.namesContainer) {
    mem.SetClock(clock);
    auto k = keyring::NewProvider(crypto::DefaultSuite(), base::Bytes(32, 0x5A), salt, kGeneration);
    if (!k) base::Fatal(k.error().Text());
    keys = std::move(*k);
    ref = volume::NewRootRef(mem, container, ctx);
    if (s.journal) journal = volume::NewJournalRef(mem, container, kMe, ctx);
    if (base::Error err = volume::Format(ctx, config())) base::Fatal(err.Text());
    mount();
  }
  ~MountedVolume() { unmount(); }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  volume::Config config() {
    volume::Config c;
    c.Suite = &crypto::DefaultSuite();
    c.Random = &random;
    c.Keys = keys.get();
    c.Store = &mem;
    c.Ref = ref.get();
    c.Salt = salt;
    c.Historique = history.get();
    c.JournalRef = journal.get();
    if (namesContainer) c.Conteneur = container;
    if (signer) {
      c.SignerSuperbloc = [](base::ByteView b) -> base::Result<base::Bytes> {
        return TestSignature(b);
      };
      c.VerifierSuperbloc = [](base::ByteView b, base::ByteView sig) {
        return std::ranges::equal(TestSignature(b), sig);
      };
    }
    return c;
  }
  void mount() {
    volume::Options o;
    o.ClockSource = &clock;
    auto m = volume::Mount(ctx, config(), o);
    if (!m) base::Fatal(m.error().Text());
    v = std::move(*m);
  }
  void unmount() {
    if (v != nullptr) (void)v->Close(ctx);
    v.reset();
  }
  // A new volume object over the same store: every cache starts empty.
  void remount() {
    unmount();
    mount();
  }

  Catalog catalog(Limits l = {}) { return Catalog(*v, l); }
  base::Bytes head() { return volume::PublishedTrees(*v).etat().second; }
  commit::Superblock headSuperblock() { return *volume::PublishedTrees(*v).etat().first; }
  uint64_t sequence() { return mem.PeekRef(container)->Sequence; }
  base::Secret treeKey() {
    auto k = keys->TreeKey(kGeneration);
    if (!k) base::Fatal(k.error().Text());
    return std::move(*k);
  }

  // Changes to the served tree; each stops the test binary on failure, so a
  // test reads as the tree it builds.
  uint64_t create(uint64_t parent, std::string_view name) {
    auto n = v->Create(ctx, parent, name);
    if (!n) base::Fatal(n.error().Text());
    return *n;
  }
  uint64_t mkdir(uint64_t parent, std::string_view name) {
    auto n = v->Mkdir(ctx, parent, name);
    if (!n) base::Fatal(n.error().Text());
    return *n;
  }
  void write(uint64_t nodeID, base::ByteView data) {
    const volume::IoCount c = v->WriteAt(ctx, nodeID, data, 0);
    if (c.Err) base::Fatal(c.Err.Text());
  }
  void flush() {
    if (base::Error err = v->Flush(ctx)) base::Fatal(err.Text());
  }

  // The PrevBlock of the superblock at `addr`.
  base::Bytes prevOf(base::ByteView addr) {
    auto sb = volume::PublishedTrees(*v).readSuperblock(ctx, addr);
    if (!sb) base::Fatal(sb.error().Text());
    return sb->PrevBlock;
  }

  // One publication a minute later than the clock stood: a file created
  // and published; gives the new head. The first creation after a mount
  // first publishes a reservation of NodeIDs, a version of its own.
  base::Bytes publish(std::string_view name) {
    clock.Advance(std::chrono::minutes(1));
    create(inode::kRootNodeID, name);
    flush();
    return head();
  }
  // The history's record of the head as it stands, by `author`.
  store::RacineConsignee headRecord(base::Bytes author = kMe) {
    return store::RacineConsignee{head(), sequence(), clock.Now(), std::move(author)};
  }

  // Writes `count` superblocks over the head (copies of it with later
  // timestamps, one minute apart), moves the root reference to the last
  // and remounts. Gives the addresses, oldest first.
  std::vector<store::Address> writeChain(
      int count, const std::function<void(int, commit::Superblock&)>& edit = nullptr) {
    const commit::Superblock base = headSuperblock();
    const base::Secret k = treeKey();
    auto chain =
        testing::WriteSuperblockChain(ctx, mem, crypto::DefaultSuite(), random, k.View(), base,
                                      head(), count, [&](int i, commit::Superblock& sb) {
                                        sb.TimestampSec = base.TimestampSec + 60 * (i + 1);
                                        if (edit) edit(i, sb);
                                      });
    if (!chain) base::Fatal(chain.error().Text());
    clock.Advance(std::chrono::minutes(count));
    mem.ForceRef(container, chain->back());
    remount();
    return *chain;
  }

  base::ManualClock clock;
  base::Context ctx = base::Background(clock);
  testing::MemStore mem;
  testing::FixedRandom random;
  const base::Bytes container = base::Bytes(32, 0xC0);
  const base::Bytes salt = base::Bytes(32, 0x5E);
  std::unique_ptr<keyring::Provider> keys;
  std::unique_ptr<commit::RootRef> ref;
  std::unique_ptr<volume::JournalRef> journal;
  std::unique_ptr<testing::ScriptedHistory> history;
  const bool signer;
  const bool namesContainer;
  std::shared_ptr<volume::Volume> v;
};

// A new file `name` in `dir` holding `content`.
inline uint64_t file(MountedVolume& m, uint64_t dir, std::string_view name,
                     std::string_view content) {
  const uint64_t n = m.create(dir, name);
  m.write(n, base::ToBytes(content));
  return n;
}

}  // namespace velmorfs::versions
