// Pruning the write queue at publication: superseded structure blocks are
// never uploaded yet stay readable for two more publications, what the
// published tree still names always reaches the store, and the pruning
// gives up on what it cannot follow.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "extent/indirect.h"
#include "inode/sections.h"
#include "testing/store/mem_store.h"
#include "testing/volume/volume_fixture.h"
#include "volume/internal.h"
#include "volume/samples_test.h"
#include "volume/trace.h"
#include "volume/tree_fixture_test.h"

namespace velmorfs::volume {
namespace {

using testing::MemStore;

// The first block under Indirect1, and the first under Indirect2.
constexpr uint64_t kBlockIndirect1 = 12;
constexpr uint64_t kBlockIndirect2 = 12 + 1364;

class PruningFixture {
 protected:
  PruningFixture() = default;
  ~PruningFixture() {
    if (v != nullptr) (void)v->Close(fixture.ctx);
  }

  uint64_t create(uint64_t parent, std::string_view name, bool directory = false) {
    auto n = directory ? v->Mkdir(fixture.ctx, parent, name) : v->Create(fixture.ctx, parent, name);
    if (!n) base::Fatal(n.error().Text());
    return *n;
  }
  // The inode block a pending change recorded for the node.
  base::Bytes addressPending(uint64_t n) {
    auto e = internals(*v).enAttente().lire(n);
    if (!e) base::Fatal("aucune entree en attente");
    return e->addr;
  }
  void mode(uint64_t n, uint32_t m) {
    ChangementsAttributs c;
    c.AvecMode = true;
    c.Mode = m;
    ASSERT_FALSE(v->Setattr(fixture.ctx, n, c));
  }
  void write(uint64_t n, uint64_t block, uint8_t byte) {
    const base::Bytes data(100, byte);
    const IoCount c = v->WriteAt(fixture.ctx, n, data, block * kBlock);
    ASSERT_FALSE(c.Err) << c.Err.Text();
  }
  base::Bytes read(uint64_t n, uint64_t block) {
    base::Bytes buf(100);
    const IoCount c = v->ReadAt(fixture.ctx, n, buf, block * kBlock);
    EXPECT_FALSE(c.Err) << c.Err.Text();
    return buf;
  }
  base::Bytes firstPointer(base::ByteView indirect) {
    auto p =
        internals(*v).tree().readNode(base::Background(), indirect, testing::kDefaultGeneration);
    if (!p) base::Fatal(p.error().Text());
    auto b = extent::UnmarshalIndirect(crypto::DefaultSuite(), **p);
    if (!b) base::Fatal(b.error().Text());
    return b->Get(0).value_or(base::Bytes{});
  }
  fileEcriture& file() { return internals(*v).fileBlocs(); }
  bool found(base::ByteView a) { return file().chercher(a).has_value(); }

  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v = fixture.Mount();
};

class PruningTest : public PruningFixture, public ::testing::Test {};
class PruningSwapTest : public PruningFixture, public ::testing::TestWithParam<bool> {};

// The first of two inode blocks is set aside, never uploaded, and found
// through the graveyard until two more publications have succeeded. With a
// swap that fails once, the second attempt first puts back what the first
// set aside, then sets it aside again. (A directory's: a file's inode waits
// in memory and is sealed once.)
TEST_P(PruningSwapTest, InodeWrittenTwice) {
  const uint64_t f = create(kRoot, "f", true);
  ASSERT_FALSE(v->Flush(fixture.ctx));
  mode(f, 0600);
  const base::Bytes a1 = addressPending(f);
  mode(f, 0640);
  const base::Bytes a2 = addressPending(f);
  if (GetParam()) {
    fixture.mem.FailCall(MemStore::Op::kCompareAndSwap,
                         fixture.mem.Calls(MemStore::Op::kCompareAndSwap) + 1,
                         base::NewError("transport: coupure"));
  }

  {
    PerfForTests perf(true);
    base::LogCapture journal;
    ASSERT_FALSE(v->Flush(fixture.ctx));
    EXPECT_NE(journal.Text().find("[perf] elagage — 1 blocs ecartes, 64 Kio\n"), std::string::npos)
        << journal.Text();
  }
  EXPECT_FALSE(fixture.mem.Has(a1));
  EXPECT_TRUE(fixture.mem.Has(a2));
  EXPECT_TRUE(file().vide());
  EXPECT_TRUE(found(a1));
  EXPECT_EQ(v->InodeOf(fixture.ctx, f)->ModePOSIX, 0640u);

  mode(f, 0644);
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_TRUE(found(a1)) << "one publication later";
  mode(f, 0600);
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_FALSE(found(a1)) << "two publications later";
  EXPECT_FALSE(fixture.mem.Has(a1));
}

INSTANTIATE_TEST_SUITE_P(Exchange, PruningSwapTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RateUneFois" : "Direct"; });

// Superseded directory blocks and indirect blocks at both levels stay out
// of the store; everything the published tree names reaches it, as a mount
// that starts with empty caches shows.
TEST_F(PruningTest, DirectoryAndIndirectVersions) {
  const uint64_t f = create(kRoot, "f");
  const uint64_t d = create(kRoot, "d", true);
  ASSERT_FALSE(v->Flush(fixture.ctx));

  // Each creation's directory sealed at once: two versions of its blocks.
  create(d, "x");
  ASSERT_FALSE(sealWaiting(*v, fixture.ctx));
  const inode::Inode d1 = *v->InodeOf(fixture.ctx, d);
  create(d, "y");
  ASSERT_FALSE(sealWaiting(*v, fixture.ctx));
  const inode::Inode d2 = *v->InodeOf(fixture.ctx, d);

  // Each pair of writes' indirect blocks sealed (they wait in memory until
  // the file's inode is): two versions of each.
  write(f, kBlockIndirect1, 1);
  write(f, kBlockIndirect2, 2);
  ASSERT_FALSE(sealWaiting(*v, fixture.ctx));
  const inode::Inode f1 = *v->InodeOf(fixture.ctx, f);
  const base::Bytes child1 = firstPointer(f1.Indirect2);
  write(f, kBlockIndirect1, 3);
  write(f, kBlockIndirect2, 4);
  ASSERT_FALSE(sealWaiting(*v, fixture.ctx));
  const inode::Inode f2 = *v->InodeOf(fixture.ctx, f);
  const base::Bytes child2 = firstPointer(f2.Indirect2);
  ASSERT_NE(f1.Indirect1, f2.Indirect1);
  ASSERT_NE(child1, child2);

  ASSERT_FALSE(v->Flush(fixture.ctx));
  const struct {
    const char* name;
    base::Bytes old, fresh;
  } versions[] = {
      {"bloc d entrees", d1.Direct[0], d2.Direct[0]},
      {"page d index", d1.DirIndex->Addr, d2.DirIndex->Addr},
      {"indirection 1", f1.Indirect1, f2.Indirect1},
      {"indirection 2, sommet", f1.Indirect2, f2.Indirect2},
      {"indirection 2, niveau 1", child1, child2},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(fixture.mem.Has(c.old));
    EXPECT_TRUE(found(c.old));
    EXPECT_TRUE(fixture.mem.Has(c.fresh));
  }

  ASSERT_FALSE(v->Close(fixture.ctx));
  v = fixture.Mount();
  EXPECT_EQ(read(f, kBlockIndirect1), base::Bytes(100, 3));
  EXPECT_EQ(read(f, kBlockIndirect2), base::Bytes(100, 4));
  auto list = v->Readdir(fixture.ctx, d);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "x");
  EXPECT_EQ((*list)[1].Name, "y");
}

// An inode whose blocks the walk cannot all see makes it give up: nothing
// is set aside and the whole queue is uploaded.
TEST_F(PruningTest, GivesUpOnWhatItCannotFollow) {
  const struct {
    const char* name;
    bool directory;
    void (*change)(inode::Inode&, uint8_t);
  } cases[] = {
      {"section gardee", false,
       [](inode::Inode& i, uint8_t k) {
         i.Unknown = {inode::Section{static_cast<inode::SectionType>(300), base::Bytes{k}}};
       }},
      {"index de profondeur 2", true,
       [](inode::Inode& i, uint8_t k) {
         i.DirIndex->Depth = 2;
         i.ModePOSIX = k;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t n = create(kRoot, c.name, c.directory);
    ASSERT_FALSE(v->Flush(fixture.ctx));
    inode::Inode ino = *v->InodeOf(fixture.ctx, n);
    c.change(ino, 1);
    ASSERT_FALSE(rewriteInode(*v, fixture.ctx, ino));
    const base::Bytes a1 = addressPending(n);
    c.change(ino, 2);
    ASSERT_FALSE(rewriteInode(*v, fixture.ctx, ino));
    const base::Bytes a2 = addressPending(n);

    base::LogCapture journal;
    ASSERT_FALSE(v->Flush(fixture.ctx));
    EXPECT_NE(
        journal.Text().find("[velmorfs] elagage abandonne (inode ou indirection) : rien n est "
                            "ecarte\n"),
        std::string::npos)
        << journal.Text();
    EXPECT_TRUE(fixture.mem.Has(a1));
    EXPECT_TRUE(fixture.mem.Has(a2));
  }
}

// A root that is not a queued page reaches nothing queued: every queued
// structure block is set aside, data blocks never are. Put back, the queue
// publishes as before.
TEST_F(PruningTest, RootThatIsNotQueuedSetsAsideEveryStructureBlock) {
  const uint64_t f = create(kRoot, "f");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  write(f, 0, 7);
  // A new directory queues its blocks (a file's inode waits in memory).
  create(kRoot, "g", true);
  const size_t structure = file().structureEnFile();
  const size_t data = file().nombreDonnees();
  ASSERT_GT(structure, 0u);
  ASSERT_EQ(data, 1u);
  const batchFile before = file().lot();

  const base::Bytes published = internals(*v).etat().first->InodeRoot;
  // Prunes the queue against the published root as a publication would.
  ASSERT_FALSE(internals(*v).withWriteLock([&](engine& e) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(formatter f, e.currentFormatter());
    e.pub().elaguerFile(fixture.ctx, f, published);
    return {};
  }));
  EXPECT_EQ(file().structureEnFile(), 0u);
  EXPECT_EQ(file().nombreDonnees(), data);
  for (const blockQueue& b : before.blocs) EXPECT_TRUE(found(b.addr)) << "set aside, still found";

  file().remettre();
  EXPECT_EQ(file().structureEnFile(), structure);
  EXPECT_EQ(file().lot().octets, before.octets);
  ASSERT_FALSE(v->Flush(fixture.ctx));
  ASSERT_FALSE(v->Close(fixture.ctx));
  v = fixture.Mount();
  EXPECT_EQ(read(f, 0), base::Bytes(100, 7));
  EXPECT_TRUE(v->Lookup(fixture.ctx, kRoot, "g").has_value());
}

}  // namespace
}  // namespace velmorfs::volume
